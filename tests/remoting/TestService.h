/*
 * Runs the real remoting stack in-process against a service whose answers are fixed or derived
 * from its arguments. The fixture's SetUp builds a session manager and an event repository,
 * registers a pooled class factory that creates TestChatService objects wired to both, and
 * activates a TROServer with binary and SOAP dispatchers; TearDown undoes this. The service writes
 * what it received into the process-wide Seen under that struct's mutex, and tests read it back
 * through seen(). Clients reach the server through remoteService or proxy, which default to the
 * binary message on the BIN path.
 */
#pragma once
// A test implementation of IHTTPChatService behind the real invoker and class
// factory, served by the real endpoint on a free port, and a fixture that hands
// out real proxies.
#include "platform/remoting/Access.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Blocking.h"
#include "platform/remoting/Client.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Service.h"
#include "platform/remoting/Session.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "server/service/HTTPChatLibrary_Invk.h"

#include "tests/support/FreePort.h"
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// These PrintTo overloads live in Qt's namespace, where gtest finds them by argument-dependent
// lookup and prints QString and QByteArray values as quoted text in failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace testsvc {

using namespace remoting;

// What the operations saw, for the tests to inspect.
struct Seen {
    // Guards every field below, and gate waits on it as well.
    std::mutex m;
    bool deltaWasNull = false;
    // Both fields start at -1, so a 0 shows the operation ran with an empty or omitted input.
    // UpdateData also stores -1 for a null Delta.
    qint64 deltaSize = -1;
    qint32 partSize = -1;
    QString uploadName;
    QByteArray uploadData;
    // Incremented by each service constructor and decremented by each destructor, so it counts the
    // service objects alive at that moment.
    int liveObjects = 0;
    // Where CheckConnect("block") ran, and whether the factory says it blocks.
    std::vector<ThreadRole> blockRanOn;
    // Read by the factory's blocksAfterAll callback each time it is consulted.
    bool blocksAfterAll = false;
    QUuid lastClient;
    // Updata("hold") holds its worker until released.
    std::condition_variable gate;
    // Updata("hold") sets holding and notifies gate. A test sets released to let that worker
    // return.
    bool holding = false;
    bool released = false;
};
// One function-local static, so every test and every server thread in the process shares the same
// instance.
inline Seen &seen() {
    static Seen s;
    return s;
}

class TestChatService : public TRORemoteDataModule, public IHTTPChatService {
public:
    TestChatService() {
        std::lock_guard l(seen().m);
        ++seen().liveObjects;
    }
    ~TestChatService() override {
        std::lock_guard l(seen().m);
        --seen().liveObjects;
    }

    // As the real service does: the session is named by its address, never
    // by its client identifier.
    QString Login(const QString &aUserID) override {
        // Registers the session address with both event sinks before writing OnLogin with
        // exclude-sender off, so the event is written without excluding the caller's own session.
        const QString sid = guidText(SessionAddress());
        Session()->SetValue(QStringLiteral("UserID"), aUserID);
        RegisterEventClient(sid, kHTTPChatEventsSink);
        RegisterEventClient(sid, kHTTPChatServerEventsSink);
        auto w = EventRepository->Writer<IHTTPChatEvents_Writer>();
        w->setExcludeSender(false);
        TUserInfo info;
        info.setUserID(aUserID);
        info.setSessionID(sid);
        info.setlogintime(QStringLiteral("2024-01-01 08:00:00"));
        w->OnLogin(SessionAddress(), &info);
        return sid;
    }
    // The user name is read before DestroySession, and OnLogout is written after it with that
    // saved name.
    void Logout() override {
        const QString user = Session()->Value(QStringLiteral("UserID")).toString();
        const QString sid = guidText(SessionAddress());
        UnregisterEventClient(sid, kHTTPChatEventsSink);
        UnregisterEventClient(sid, kHTTPChatServerEventsSink);
        DestroySession();
        EventRepository->Writer<IHTTPChatEvents_Writer>()->OnLogout(SessionAddress(), user);
    }
    bool CheckLoginUser(const QByteArray &LoginID) override { return LoginID == "agent"; }
    bool DeleteLoguser(const QByteArray &LoginID) override { return !LoginID.isEmpty(); }
    // With a destination, the writer gets the comma text as its session list with exclusion off.
    // The final flag passes whether a destination was given.
    void SendMessage(const QString &aMessageText, const QString &aDestination) override {
        auto w = EventRepository->Writer<IHTTPChatEvents_Writer>();
        if (!aDestination.isEmpty()) {
            w->setSessionListCommaText(aDestination);
            w->setExcludeSessionList(false);
        }
        w->setExcludeSender(false);
        w->OnSendMessage(SessionAddress(), Session()->Value(QStringLiteral("UserID")).toString(), aMessageText,
                         !aDestination.isEmpty());
    }
    // Returns two users, both carrying the caller's session address. logintime is left unset.
    std::unique_ptr<TUserInfoArray> GetLoggedUsers() override {
        auto a = std::make_unique<TUserInfoArray>();
        for (const char *id : {"agent1", "坐席2"}) {
            TUserInfo *u = a->Add();
            u->setUserID(QString::fromUtf8(id));
            u->setSessionID(guidText(SessionAddress()));
        }
        return a;
    }
    QDateTime GetServerTime() override { return QDateTime(QDate(2024, 5, 17), QTime(13, 45, 30, 250)); }
    // Adds as unsigned, so the sum wraps modulo 2^32 instead of overflowing a signed int;
    // Sum(2147483647, 1) yields -2147483648.
    qint32 Sum(qint32 A, qint32 B) override { return qint32(quint32(A) + quint32(B)); }
    bool Userlogin(const QByteArray &username, const QByteArray &, QByteArray &lineid, QByteArray &Calloutadd,
                   QByteArray &Callinadd, QByteArray &IPadd, QByteArray &Mobileadd, QByteArray &UserType) override {
        // The name "boom" throws DatabaseError. Any name other than "agent" returns false and
        // leaves every out parameter untouched.
        if (username == "boom") throw kesta::DatabaseError(QStringLiteral("login table missing"));
        if (username != "agent") return false;
        lineid = "801";
        Calloutadd = "9";
        Callinadd = "0";
        IPadd = "10.0.0.8";
        Mobileadd = "138";
        UserType = "admin";
        return true;
    }
    // "block" records the role of the thread it ran on, so a test can tell a worker call from an
    // inline one.
    bool CheckConnect(const QByteArray &Userid) override {
        if (Userid == "block") {
            std::lock_guard l(seen().m);
            seen().blockRanOn.push_back(threadRole());
            return true;
        }
        return Userid == "x";
    }
    // Swaps in a new array only when the first item's ProviderName is "replace". Otherwise the
    // pointer passed in is left as it is, and the invoker echoes those items back.
    void ApplyUpdatess(DeltaApply *&ADeltaArray) override {
        if (ADeltaArray && ADeltaArray->Count() > 0 && ADeltaArray->ItemAt(0)->ProviderName() == "replace") {
            auto *fresh = new DeltaApply;
            fresh->Add()->setProviderName("replaced");
            ADeltaArray = fresh;
        }
    }
    void UpdateData(const Binary *Delta) override {
        std::lock_guard l(seen().m);
        seen().deltaWasNull = Delta == nullptr;
        seen().deltaSize = Delta ? Delta->size() : -1;
    }
    std::unique_ptr<Binary> SelectData(qint32 PageSize, qint32 PageCurren, const QByteArray &FdName,
                                       const QByteArray &SelectStr, const QByteArray &, const QByteArray &,
                                       const QByteArray &, qint32 &CountRows, qint32 &CountPage) override {
        // Example: PageSize 10 and PageCurren 2 give 20 rows; the page count is always 7.
        CountRows = PageSize * PageCurren;
        CountPage = 7;
        return std::make_unique<Binary>(FdName + "|" + SelectStr);
    }
    bool Updata(const QByteArray &Updatasql) override {
        if (Updatasql == "fail") throw kesta::DatabaseError(QStringLiteral("no such table: x"));
        // Sets holding and wakes a waiting test, then returns true once released is set, or false
        // if two minutes pass first.
        if (Updatasql == "hold") {
            std::unique_lock l(seen().m);
            seen().holding = true;
            seen().gate.notify_all();
            // A guard against a hang, not a wait for time.
            return seen().gate.wait_for(l, std::chrono::minutes(2), [] { return seen().released; });
        }
        return true;
    }
    std::unique_ptr<Binary> DownloadFilePart(const QByteArray &, qint32, qint32 PartSize) override {
        std::lock_guard l(seen().m);
        seen().partSize = PartSize;
        // Clamps the requested size to 0..1 MiB, so a negative or omitted PartSize gives an empty
        // result and 5 gives five bytes of 'x'.
        return std::make_unique<Binary>(QByteArray(std::clamp(PartSize, 0, 1 << 20), 'x'));
    }
    qint32 Getfilesizess(const QByteArray &) override { return -1; }
    std::unique_ptr<Binary> GetCityinfo(const QByteArray &) override { return nullptr; }
    bool GetRecFile(const QByteArray &, const QByteArray &, const QByteArray &, QByteArray &, QByteArray &) override {
        return false;
    }
    QByteArray MobileCall(const QByteArray &a, const QByteArray &b, const QByteArray &c) override { return a + b + c; }
    void uploadchunk(bool, const QString &, const QString &filename, const Binary *filedata) override {
        std::lock_guard l(seen().m);
        seen().uploadName = filename;
        // A null filedata is recorded as empty bytes.
        seen().uploadData = filedata ? filedata->bytes() : QByteArray();
    }
    void uploadfinished(const QString &filename, qint64 filesize, const QString &filedir) override {
        EventRepository->Writer<IHTTPChatEvents_Writer>()->OnNewFileAvailable(SessionAddress(), filename, filesize,
                                                                              filedir);
    }
    QString Getrecdir() override { return QString::fromUtf8("rec/录音"); }
};

using testsupport::freePort;

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The transport and the invoker are under test here, not the login gate.
        setLoginRequired(false);
        sessions = std::make_unique<SessionManager>();
        events = std::make_unique<EventRepository>(sessions.get());
        // Each service the factory creates gets the fixture's repository and session manager, and
        // the invoker comes from the second callback.
        factory = std::make_shared<TROPooledClassFactory>(
            kHTTPChatServiceName,
            [this] {
                auto s = std::make_unique<TestChatService>();
                s->EventRepository = events.get();
                s->SessionManager = sessions.get();
                return std::unique_ptr<TRORemoteDataModule>(std::move(s));
            },
            [] { return std::make_unique<THTTPChatService_Invoker>(); });
        // CheckConnect is declared never blocking; a test makes it block after all.
        factory->setBlocksAfterAll([](std::string_view operation) {
            std::lock_guard l(seen().m);
            return operation == "CheckConnect" && seen().blocksAfterAll;
        });
        // Registers the factory under the service name, which TearDown unregisters.
        RegisterClassFactory(factory);
        server.setServiceDefinition(HTTPChatLibraryRodl());
        server.addBinDispatcher();
        server.addSoapDispatcher();
        // The port is known only after the server is active on it.
        port = testsupport::activateOnFreePort(server);
    }
    // Stops the server first, then removes the factory registration and turns the login
    // requirement back on after SetUp turned it off.
    void TearDown() override {
        server.setActive(false);
        UnregisterClassFactory(kHTTPChatServiceName);
        setLoginRequired(true);
    }

    QString url(const QString &path = QStringLiteral("Bin")) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(path);
    }
    // Every call creates a new remote service with its own HTTP channel and a BinMessage. Callers
    // can replace Message to use another format on the same channel.
    std::shared_ptr<TRORemoteService> remoteService(const QString &path = QStringLiteral("BIN")) {
        auto rs = std::make_shared<TRORemoteService>(QStringLiteral("svcChatService"));
        rs->Channel = std::make_shared<TROHTTPClientChannel>(url(path));
        rs->Message = std::make_shared<BinMessage>();
        return rs;
    }
    std::shared_ptr<IHTTPChatService> proxy() { return remoteService()->As<IHTTPChatService>(); }

    // Members are destroyed in reverse order, so events, which holds a pointer to sessions, is
    // destroyed before sessions.
    std::unique_ptr<SessionManager> sessions;
    std::unique_ptr<EventRepository> events;
    std::shared_ptr<TROPooledClassFactory> factory;
    TROServer server;
    int port = 0;
};

} // namespace testsvc
