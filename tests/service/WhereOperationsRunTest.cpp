// Where each operation of the real service runs, as the endpoint really runs
// it: on the I/O thread that read the request when it touches only memory, on
// a worker when it may block (database, files). Each request's handler is
// seen from inside: the request-done hook notes the role of its thread.
#include "ServiceFixture.h"

#include "platform/remoting/Blocking.h"
#include "platform/remoting/SoapMessage.h"

#include <QTemporaryDir>

using namespace svctest;

namespace {

const char *roleName(ThreadRole r) {
    switch (r) {
    case ThreadRole::Io:
        return "I/O thread";
    case ThreadRole::Worker:
        return "worker";
    case ThreadRole::Other:
        break;
    }
    return "other";
}

} // namespace

class WhereOperationsRun : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        server.setActive(false);
        server.addSoapDispatcher();
        server.setRequestDone([this] {
            {
                std::lock_guard l(m);
                roles.push_back(threadRole());
            }
            db::ConnectionPool::releaseThread();
        });
        port = testsupport::activateOnFreePort(server);
        upload.setAutoRemove(true);
        console.setUploadDir(upload.path());
    }

    // The roles of the threads that ran the handler of one call, in order.
    std::vector<ThreadRole> rolesOf(const std::function<void()> &call) {
        {
            std::lock_guard l(m);
            roles.clear();
        }
        try {
            call();
        } catch (const kesta::Exception &) {
            // Refusals run somewhere too: where is what is asked here.
        }
        std::lock_guard l(m);
        return roles;
    }

    // A platform operation of the service, sent as a client's receiver sends it.
    static void platformCall(Agent &a, const QString &url, const char *operation, bool withSinks) {
        BinMessage msg;
        msg.ClientID = a.id;
        msg.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QString::fromLatin1(operation));
        msg.WriteUnicodeString(QStringLiteral("ClientID"), a.sid());
        if (withSinks) msg.WriteUnicodeString(QStringLiteral("EventTypes"), kHTTPChatEventsSink);
        msg.Finalize();
        TROHTTPClientChannel(url).Dispatch(msg);
    }

    std::shared_ptr<IHTTPChatService> soapProxy() {
        auto rs = std::make_shared<TRORemoteService>(QStringLiteral("svcChatService"));
        rs->Channel = std::make_shared<TROHTTPClientChannel>(QStringLiteral("http://127.0.0.1:%1/SOAP").arg(port));
        rs->Message = std::make_shared<SoapMessage>(kHTTPChatLibraryName, kHTTPChatServiceName);
        soapServices.push_back(rs);
        return rs->As<IHTTPChatService>();
    }

    std::mutex m;
    std::vector<ThreadRole> roles;
    QTemporaryDir upload;
    std::vector<std::shared_ptr<TRORemoteService>> soapServices;
};

TEST_F(WhereOperationsRun, MemoryOnTheIoThreadAndWhatMayBlockOnAWorker) {
    auto a = agent(), b = agent();
    b->login(QStringLiteral("bob"));
    auto soap = soapProxy();
    const QString u = url();
    const ThreadRole io = ThreadRole::Io, worker = ThreadRole::Worker;
    QByteArray s1, s2, s3, s4, s5, s6;
    struct Case {
        const char *operation;
        ThreadRole where;
        std::function<void()> call;
    } cases[] = {
        // Memory only.
        {"Sum", io, [&] { a->svc->Sum(1, 2); }},
        {"GetServerTime", io, [&] { a->svc->GetServerTime(); }},
        {"Login", io, [&] { a->login(QStringLiteral("alice")); }},
        {"GetLoggedUsers", io, [&] { a->svc->GetLoggedUsers(); }},
        {"CheckConnect", io, [&] { a->svc->CheckConnect("alice"); }},
        {"CheckLoginUser", io, [&] { a->svc->CheckLoginUser("bob"); }},
        {"SendMessage", io, [&] { a->svc->SendMessage(QStringLiteral("hello"), QString()); }},
        {"SendMessage to one", io, [&] { a->svc->SendMessage(QStringLiteral("psst"), b->addr()); }},
        {"DeleteLoguser", io, [&] { a->svc->DeleteLoguser("nobody"); }},
        {"ApplyUpdatess", io,
         [&] {
             DeltaApply *d = nullptr;
             a->svc->ApplyUpdatess(d);
             delete d;
         }},
        {"GetRecFile", io, [&] { a->svc->GetRecFile("801", "138", "2024-01-01", s1, s2); }},
        {"MobileCall", io, [&] { a->svc->MobileCall("138", "801", "out"); }},
        {"Getrecdir", io, [&] { a->svc->Getrecdir(); }},
        {"RegisterEventClient", io, [&] { platformCall(*a, u, "RegisterEventClient", true); }},
        {"GetEventsData", io, [&] { a->collect(); }},
        {"UnregisterEventClient", io, [&] { platformCall(*a, u, "UnregisterEventClient", true); }},
        {"RegisterClient", io, [&] { platformCall(*a, u, "RegisterClient", false); }},
        {"SOAP Sum", io, [&] { soap->Sum(2, 3); }},
        {"SOAP CheckConnect", io, [&] { soap->CheckConnect("alice"); }},
        // Database, files.
        {"Userlogin", worker, [&] { a->svc->Userlogin("alice", "secret", s1, s2, s3, s4, s5, s6); }},
        {"SelectData", worker,
         [&] {
             qint32 rows = 0, pages = 0;
             a->svc->SelectData(10, 1, "id", "id", "calltask", "", "id", rows, pages);
         }},
        {"Updata", worker, [&] { a->svc->Updata("update calltask set id = id where 0"); }},
        {"GetCityinfo", worker, [&] { a->svc->GetCityinfo("select 1"); }},
        {"UpdateData", worker, [&] { a->svc->UpdateData(nullptr); }},
        {"Getfilesizess", worker, [&] { a->svc->Getfilesizess("missing.wav"); }},
        {"DownloadFilePart", worker, [&] { a->svc->DownloadFilePart("missing.wav", 1, 1024); }},
        {"uploadchunk", worker,
         [&] {
             const Binary part(QByteArray("data"));
             a->svc->uploadchunk(true, QStringLiteral("d"), QStringLiteral("f.wav"), &part);
         }},
        {"uploadfinished", worker, [&] { a->svc->uploadfinished(QStringLiteral("f.wav"), 4, QStringLiteral("d")); }},
        // Too large to be looked into on the I/O thread: a worker reads it.
        {"SOAP SendMessage of 5,000 characters", worker,
         [&] { soap->SendMessage(QString(5000, QLatin1Char('m')), {}); }},
        // Last: they end the sessions.
        {"Logout", io, [&] { b->svc->Logout(); }},
        {"UnregisterClient", io, [&] { platformCall(*a, u, "UnregisterClient", false); }},
    };
    for (const Case &c : cases) {
        const std::vector<ThreadRole> ran = rolesOf(c.call);
        ASSERT_EQ(ran.size(), 1u) << c.operation;
        EXPECT_STREQ(roleName(ran[0]), roleName(c.where)) << c.operation;
    }
    // A small SOAP request is known for what it is only once read, on the I/O
    // thread: one that may block then goes on on a worker, as read.
    for (const auto &[operation, call] : std::vector<std::pair<const char *, std::function<void()>>>{
             {"SOAP Getfilesizess", [&] { soap->Getfilesizess("missing.wav"); }},
             {"SOAP Updata", [&] { soap->Updata("update calltask set id = id where 0"); }}}) {
        const std::vector<ThreadRole> ran = rolesOf(call);
        ASSERT_EQ(ran.size(), 2u) << operation;
        EXPECT_STREQ(roleName(ran[0]), roleName(io)) << operation;
        EXPECT_STREQ(roleName(ran[1]), roleName(worker)) << operation;
    }
}
