/*
 * Sets up the data-service tests. A gtest environment creates the Qt application object under a
 * scratch HOME. DataConsole implements ServerConsole, keeping its settings, upload folder and log
 * lines behind one mutex. DataModuleTest creates a SQLite database in a temporary folder, points
 * the console and a separate seed connection at it, and creates the global data module.
 * DataEndpointTest also puts a TROServer with binary and SOAP dispatchers on a free port and
 * reaches it through HTTP client proxies. Teardown reverses this: clients, server, factories,
 * module, and then the connection pool.
 */
#pragma once
// The data module on a real SQLite database made from the schema in a fresh
// folder, with a stand-in console that hands out the connection settings and
// keeps the log lines; the endpoint fixture adds the real server on a free port.
#include "platform/db/Connection.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "platform/provider/VariantBinary.h"
#include "platform/remoting/Access.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Client.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/LoginThrottle.h"
#include "platform/remoting/Rodl.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Session.h"
#include "platform/remoting/SoapMessage.h"
#include "server/database/Database.h"
#include "server/service/AppServerLibrary_Intf.h"
#include "server/service/AppServerService.h"
#include "server/service/DataModule.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "server/service/HTTPChatService_Impl.h"
#include "server/service/ServerConsole.h"
#include "tests/support/ClientDataSet.h"
#include "tests/support/FreePort.h"
#include "tests/support/Probes.h"
#include "tests/support/SqlGate.h"
#include "tests/support/SqliteSettings.h"
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTemporaryDir>
#include <httplib.h>

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>

// gtest finds this overload for QString values, so failed expectations print the text as quoted
// UTF-8 instead of raw bytes.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace dstest {

// Qt Sql loads its drivers through the application object; HOME points at a
// scratch folder so nothing lands in the real profile.
class QtApp : public ::testing::Environment {
public:
    // HOME is changed before norvex::InstallDatabase and the application object are created, so
    // anything they derive from HOME during setup sees the scratch folder.
    void SetUp() override {
        qputenv("HOME", home.path().toLocal8Bit());
        norvex::InstallDatabase();
        // argc and argv are static because QCoreApplication keeps references to them for its whole
        // life; locals would dangle once SetUp returns.
        static int argc = 1;
        static char name[] = "dataservice_tests";
        static char *argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
    }
    // The pointer is reset after the delete so a second TearDown deletes nothing.
    void TearDown() override {
        delete app;
        app = nullptr;
    }
    // A member, so the scratch folder lasts as long as the environment and is removed with it.
    QTemporaryDir home;
    QCoreApplication *app = nullptr;
};

// Every value the test changes sits behind m, because the data module and the test threads read
// the console at the same time. The three pointers are plain public members, set by the fixture
// before the module is created.
class DataConsole : public norvex::ServerConsole {
public:
    void WriteLog(const QString &text) override {
        std::lock_guard l(m);
        lines << text;
    }
    // Messages are dropped. recfileDir answers an empty path.
    void sendmsg(const QString &, const QString &) override {}
    void SendMobilemsg(const QString &, const QString &, const QString &) override {}
    QString updatedir() const override {
        std::lock_guard l(m);
        return upload;
    }
    QString recfileDir() const override { return {}; }
    // Returns a copy under the lock, so a concurrent setSettings cannot tear the value being read.
    db::ConnectionSettings consoleConnectionSettings() const override {
        std::lock_guard l(m);
        return settings;
    }
    remoting::EventRepository *EventRepository() const override { return repository; }
    remoting::SessionManager *SessionManager() const override { return sessions; }
    remoting::LoginThrottle *LoginThrottle() const override { return logins; }

    // Returns a copy; tests compare its size before and after a call to count new lines.
    QStringList log() const {
        std::lock_guard l(m);
        return lines;
    }
    void setSettings(const db::ConnectionSettings &s) {
        std::lock_guard l(m);
        settings = s;
    }
    void setUploadDir(const QString &d) {
        std::lock_guard l(m);
        upload = d;
    }

    // Not owned and null until DataModuleTest::SetUp points them at the fixture's own members.
    remoting::EventRepository *repository = nullptr;
    remoting::SessionManager *sessions = nullptr;
    remoting::LoginThrottle *logins = nullptr;

private:
    // Mutable so the const getters can lock it.
    mutable std::mutex m;
    QStringList lines;
    db::ConnectionSettings settings;
    QString upload;
};

// Wraps the support helper and adds a known password, so tests can check that the password never
// appears in a log line.
inline db::ConnectionSettings sqliteIn(const QString &folder, const QString &name = QStringLiteral("phonecall")) {
    db::ConnectionSettings s = testsupport::sqliteIn(folder, name);
    s.password = QStringLiteral("Secr3t-pw"); // not used by SQLite; must never reach a log line
    return s;
}

// Member order matters. sessions comes before events, which takes its address. svc is built last
// from console. Destruction runs in reverse, so the service and the seed connection go before the
// console, and the temporary folder goes last, after every object that might use its files.
class DataModuleTest : public ::testing::Test {
protected:
    // The gate is installed first, then the settings are set and the database file is created,
    // then the console pointers are filled. The module is created last, when the console already
    // answers every query. A failed ASSERT returns early and skips creating the module.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Before this test's database is first opened.
        testsupport::SqlGate::install();
        console.setSettings(sqliteIn(dir.path()));
        ASSERT_TRUE(db::Connection::createSqliteDatabase(console.consoleConnectionSettings()));
        console.sessions = &sessions;
        console.repository = &events;
        console.logins = &logins;
        seedDb.setSettings(sqliteIn(dir.path()));
        norvex::CreateRODataSnapModule1(console);
    }
    // Releases this thread's pooled connection and closes the idle ones, so no connection keeps
    // the temporary folder's files open after the folder is removed.
    void TearDown() override {
        norvex::DestroyRODataSnapModule1();
        // The pool outlives a test: its connections to this test's files close with it.
        db::ConnectionPool::releaseThread();
        db::ConnectionPool::closeIdle();
    }

    // Runs on seedDb, the test's own connection named "seed", never on the module's connections.
    // Values are passed separately from the statement text.
    QSqlQuery sql(const QString &text, const QVariantList &values = {}) { return db::exec(seedDb, text, values); }
    // Answers the first column of the first row, or an invalid QVariant when the query yields no
    // row.
    QVariant scalar(const QString &text, const QVariantList &values = {}) {
        QSqlQuery q = sql(text, values);
        return q.next() ? q.value(0) : QVariant();
    }
    // outadd, inadd, callip and usertype are fixed, because the login tests compare them.
    // mobileadd is a QVariant so a test can store a null.
    void addUser(const QString &name, const QString &password, const QVariant &mobileadd,
                 const QString &lineid = QStringLiteral("8001")) {
        sql(QStringLiteral("INSERT INTO tuser (aname, apassword, lineid, outadd, inadd, callip, mobileadd, usertype) "
                           "VALUES (?, ?, ?, 'out-1', 'in-1', '10.0.0.7', ?, 'admin')"),
            {name, password, lineid, mobileadd});
    }
    // Every insert runs in one transaction on seedDb's connection for this thread. For example, i
    // = 3 gives name3, 13800000003, line L0 and calljg 8, while i = 2 gives calljg 1. So odd ids
    // get 8 and even ids get 1.
    void addTasks(int n) {
        QSqlDatabase d = seedDb.forThisThread();
        d.transaction();
        for (int i = 1; i <= n; ++i)
            sql(QStringLiteral("INSERT INTO calltask (callname, callnumber, lineid, calljg) VALUES (?, ?, ?, ?)"),
                {QStringLiteral("name%1").arg(i), QStringLiteral("1380000%1").arg(i, 4, 10, QLatin1Char('0')),
                 QStringLiteral("L%1").arg(i % 3), i % 2 ? 8 : 1});
        d.commit();
    }

    QTemporaryDir dir;
    remoting::SessionManager sessions;
    remoting::EventRepository events{&sessions};
    remoting::LoginThrottle logins;
    DataConsole console;
    db::Connection seedDb{QStringLiteral("seed")};
    // Built after console, whose reference it takes.
    norvex::THTTPChatService svc{console};
};

using testsupport::freePort;

// Both services on a real endpoint, reached through real client proxies.
class DataEndpointTest : public DataModuleTest {
protected:
    // The base SetUp runs first so the database and module exist before any request can arrive.
    void SetUp() override {
        DataModuleTest::SetUp();
        // Open by default here; AccessTest turns the login gate on.
        remoting::setLoginRequired(false);
        // Both factories get this test's console, so instances the server creates per request use
        // the same settings and log.
        norvex::RegisterHTTPChatServiceFactory(console);
        norvex::RegisterRODataSnapModuleFactory(console);
        server.setServiceDefinition(HTTPChatLibraryRodl());
        server.addBinDispatcher();
        norvex::AddAppServerSoapDispatcher(server);
        // After each request, the handling thread hands its pooled connection back.
        server.setRequestDone(&db::ConnectionPool::releaseThread);
        port = testsupport::activateOnFreePort(server);
        // One channel is shared by both proxies: the chat service through remote, and the
        // application server through app.
        channel = std::make_shared<remoting::TROHTTPClientChannel>(url());
        remote.Channel = channel;
        remote.Message = std::make_shared<remoting::BinMessage>();
        chat = remote.As<IHTTPChatService>();
        app = std::make_unique<TpelixIAppServer_Proxy>(std::make_shared<remoting::BinMessage>(), channel);
    }
    // The order mirrors SetUp: proxies and channel, then the server, then the factory
    // registrations, then the base teardown.
    void TearDown() override {
        // Clients first: the server would otherwise wait for their kept-alive connections.
        app.reset();
        chat.reset();
        remote.Channel.reset();
        channel.reset();
        server.setActive(false);
        // Both names are unregistered, so the next test's SetUp registers factories bound to its
        // own console.
        remoting::UnregisterClassFactory(kHTTPChatServiceName);
        remoting::UnregisterClassFactory(kpelixIAppServerName);
        // Turns the login gate back on after SetUp turned it off.
        remoting::setLoginRequired(true);
        DataModuleTest::TearDown();
    }
    // Built from the port chosen at activation; the binary dispatcher answers on /BIN.
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/BIN").arg(port); }

    remoting::TROServer server;
    int port = 0;
    std::shared_ptr<remoting::TROHTTPClientChannel> channel;
    remoting::TRORemoteService remote{QStringLiteral("DataService")};
    std::shared_ptr<IHTTPChatService> chat;
    std::unique_ptr<TpelixIAppServer_Proxy> app;
};

using testsupport::errorOf;

} // namespace dstest
