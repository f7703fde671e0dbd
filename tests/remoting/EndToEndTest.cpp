// The whole path: real proxy -> HTTP channel -> endpoint -> class factory ->
// invoker -> test service, and back; events through the event receiver.
#include "TestService.h"
#include "tests/support/EventReceiver.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Probes.h"
#include "tests/support/Wait.h"

#include <httplib.h>

#include <thread>
#include <utility>

using namespace remoting;
using namespace testsvc;

namespace {

// A binary request made by hand, for what the proxy would never send.
QByteArray rawRequest(const QString &op, const std::function<void(BinMessage &)> &write = {},
                      const QString &iface = kHTTPChatServiceName) {
    BinMessage m;
    m.InitializeRequestMessage(kHTTPChatLibraryName, iface, op);
    if (write) write(m);
    return m.WriteToStream();
}

BinMessage process(const QByteArray &request, TROResponseOptions *options = nullptr) {
    BinMessage m;
    m.ReadFromStream(request);
    const TROResponseOptions o = ProcessMessage(m);
    if (options) *options = o;
    BinMessage r;
    r.ReadFromStream(m.WriteToStream());
    return r;
}

using testsupport::errorOf;

struct Receiver : IHTTPChatEvents, IHTTPChatServerEvents {
    std::mutex m;
    QStringList log_;
    QStringList snapshot() {
        std::lock_guard l(m);
        return log_;
    }
    struct Log {
        Receiver *r;
        Log &operator<<(const QString &s) {
            std::lock_guard l(r->m);
            r->log_ << s;
            return *this;
        }
    } log{this};
    void OnLogin(const TUserInfo *u) override { log << QStringLiteral("login:") + (u ? u->UserID() : QString()); }
    void OnLogout(const QString &u) override { log << QStringLiteral("logout:") + u; }
    void OnSendMessage(const QString &from, const QString &text, bool priv) override {
        log << QStringLiteral("msg:%1:%2:%3").arg(from, text).arg(priv);
    }
    void OnNewFileAvailable(const QString &f, qint64 size, const QString &) override {
        log << QStringLiteral("file:%1:%2").arg(f).arg(size);
    }
    void OnSystemShutdown(qint32 delay, const QString &reason) override {
        log << QStringLiteral("shutdown:%1:%2").arg(delay).arg(reason);
    }
    void OnMandatoryClose(const QString &client, const QString &reason) override {
        log << QStringLiteral("close:%1:%2").arg(client, reason);
    }
};

} // namespace

class EndToEnd : public ServiceFixture {};

TEST_F(EndToEnd, EveryKindOfValueTravelsThroughProxyAndInvoker) {
    auto svc = proxy();
    EXPECT_EQ(svc->Sum(2, 3), 5);
    EXPECT_EQ(svc->Sum(2147483647, 1), -2147483647 - 1);
    EXPECT_EQ(svc->GetServerTime(), QDateTime(QDate(2024, 5, 17), QTime(13, 45, 30, 250)));
    EXPECT_EQ(svc->Getrecdir(), QString::fromUtf8("rec/录音"));
    EXPECT_EQ(svc->MobileCall("138", "8", "1"), QByteArray("13881"));
    EXPECT_EQ(svc->Getfilesizess("f"), -1);
    EXPECT_TRUE(svc->CheckConnect("x"));
    EXPECT_FALSE(svc->CheckLoginUser("nobody"));

    QByteArray lineid = "junk", out, in, ip, mob, type;
    EXPECT_TRUE(svc->Userlogin("agent", "pw", lineid, out, in, ip, mob, type));
    EXPECT_EQ(QList<QByteArray>({lineid, out, in, ip, mob, type}),
              QList<QByteArray>({"801", "9", "0", "10.0.0.8", "138", "admin"}));

    auto users = svc->GetLoggedUsers();
    ASSERT_TRUE(users);
    ASSERT_EQ(users->Count(), 2);
    EXPECT_EQ(users->ItemAt(1)->UserID(), QString::fromUtf8("坐席2"));

    qint32 rows = 0, pages = 0;
    auto page = svc->SelectData(10, 3, "fd", "sel", "from", "where", "order", rows, pages);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->bytes(), QByteArray("fd|sel"));
    EXPECT_EQ(rows, 30);
    EXPECT_EQ(pages, 7);

    EXPECT_EQ(svc->GetCityinfo("q"), nullptr); // no stream travels as none
    auto part = svc->DownloadFilePart("f", 0, 1000);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 1000);

    Binary chunk(QByteArray("\x00\x01\x02", 3));
    svc->uploadchunk(true, QStringLiteral("d"), QStringLiteral("f.wav"), &chunk);
    EXPECT_EQ(seen().uploadData, chunk.bytes());
    EXPECT_EQ(chunk.size(), 3); // still the caller's, untouched
}

TEST_F(EndToEnd, AbsentBinaryReachesTheOperationAsNull) {
    auto svc = proxy();
    svc->UpdateData(nullptr);
    EXPECT_TRUE(seen().deltaWasNull);
    Binary empty;
    svc->UpdateData(&empty);
    EXPECT_FALSE(seen().deltaWasNull);
    EXPECT_EQ(seen().deltaSize, 0);
}

TEST_F(EndToEnd, ApplyUpdatessGivesTheCallerANewArray) {
    auto svc = proxy();
    DeltaApply mine;
    DeltatoApply *e = mine.Add();
    e->setProviderName("prov");
    e->Delta()->write("delta");
    DeltaApply *var = &mine;
    svc->ApplyUpdatess(var);
    std::unique_ptr<DeltaApply> got(var);
    ASSERT_NE(var, &mine);
    ASSERT_EQ(got->Count(), 1);
    EXPECT_EQ(got->ItemAt(0)->ProviderName(), QByteArray("prov"));
    EXPECT_EQ(got->ItemAt(0)->Delta()->bytes(), QByteArray("delta"));
    EXPECT_EQ(mine.Count(), 1); // the array passed stays the caller's

    mine.ItemAt(0)->setProviderName("replace");
    var = &mine;
    svc->ApplyUpdatess(var);
    std::unique_ptr<DeltaApply> replaced(var);
    EXPECT_EQ(replaced->ItemAt(0)->ProviderName(), QByteArray("replaced"));

    DeltaApply *none = nullptr;
    svc->ApplyUpdatess(none);
    EXPECT_EQ(none, nullptr);
}

TEST_F(EndToEnd, ServerErrorsReachTheCallerWithTheirTexts) {
    auto svc = proxy();
    EXPECT_EQ(errorOf([&] { svc->Updata("fail"); }),
              QStringLiteral("An exception of type EDatabaseError was raised on the server: no such table: x"));
    QByteArray a = "x", b = "x", c = "x", d = "x", e = "x", f = "x";
    EXPECT_EQ(errorOf([&] { svc->Userlogin("boom", "", a, b, c, d, e, f); }),
              QStringLiteral("An exception of type EDatabaseError was raised on the server: login table missing"));
    EXPECT_TRUE(a.isEmpty() && f.isEmpty());

    RegisterExceptionClass(QStringLiteral("EDatabaseError"));
    try {
        svc->Updata("fail");
        FAIL();
    } catch (const kesta::Exception &ex) {
        EXPECT_EQ(ex.className(), QStringLiteral("EDatabaseError"));
        EXPECT_EQ(ex.message(), QStringLiteral("An exception was raised on the server: no such table: x"));
    }
    EXPECT_EQ(svc->Sum(1, 1), 2); // the connection is still usable
}

TEST_F(EndToEnd, OutParametersAreEmptiedEvenWhenNothingIsSent) {
    server.setActive(false);
    auto svc = proxy();
    QByteArray rec = "old", dir = "old";
    EXPECT_THROW(svc->GetRecFile("e", "p", "d", rec, dir), kesta::Exception);
    EXPECT_TRUE(rec.isEmpty());
    EXPECT_TRUE(dir.isEmpty());
    EXPECT_THROW(svc->Logout(), kesta::Exception); // waits for a response that cannot come
}

TEST_F(EndToEnd, RemoteServiceComponentChecksAndSharesItsMessage) {
    TRORemoteService bare(QStringLiteral("svcChatService"));
    EXPECT_EQ(errorOf([&] { bare.As<IHTTPChatService>(); }),
              QStringLiteral("svcChatService.Channel must be assigned."));
    bare.Channel = std::make_shared<TROHTTPClientChannel>(url());
    EXPECT_EQ(errorOf([&] { bare.As<IHTTPChatService>(); }),
              QStringLiteral("svcChatService.Message must be assigned."));

    auto rs = remoteService();
    auto p1 = rs->As<IHTTPChatService>(), p2 = rs->As<IHTTPChatService>();
    EXPECT_NE(p1.get(), p2.get());
    p1->Sum(1, 2);
    EXPECT_EQ(rs->Message->messageName(), QStringLiteral("SumResponse")); // the shared message did the call
    p2->Getrecdir();
    EXPECT_EQ(rs->Message->messageName(), QStringLiteral("GetrecdirResponse"));

    auto cloning = remoteService();
    cloning->CloneMessage = true;
    EXPECT_EQ(cloning->As<IHTTPChatService>()->Sum(4, 4), 8);
    EXPECT_TRUE(cloning->Message->messageName().isEmpty()); // each call worked on its own copy

    auto other = remoteService();
    other->ServiceName = QStringLiteral("OtherService");
    EXPECT_EQ(errorOf([&] { other->As<IHTTPChatService>()->Sum(1, 1); }),
              QStringLiteral("An exception was raised on the server: Class factory for OtherService not found"));
}

TEST_F(EndToEnd, InvokerRefusalsAndResponseMarks) {
    struct Case {
        QByteArray request;
        QString error;
    } cases[] = {
        {rawRequest(QStringLiteral("Nope")), QStringLiteral("Unknown method Nope for interface HTTPChatService")},
        {rawRequest(QStringLiteral("Sum"),
                    [](BinMessage &m) { m.WriteUnicodeString(QStringLiteral("A"), QStringLiteral("2")); }),
         QStringLiteral("Error reading parameter A: Value of type 1 found where type 3 was expected")},
        {rawRequest(QStringLiteral("Sum"), [](BinMessage &m) { m.WriteInteger(QStringLiteral("A"), 2); }),
         QStringLiteral("Error reading parameter B: Unexpected end of message")},
        {rawRequest(
             QStringLiteral("GetEventsData"),
             [](BinMessage &m) { m.WriteUnicodeString(QStringLiteral("ClientID"), guidText(QUuid::createUuid())); }),
         QStringLiteral("A client may act only on its own session")},
    };
    for (const Case &c : cases) {
        BinMessage r = process(c.request);
        EXPECT_EQ(r.kind(), MessageKind::Exception);
        EXPECT_EQ(r.exceptionText(), c.error);
        EXPECT_EQ(r.exceptionClass(), QStringLiteral("EROException"));
    }
    struct Mark {
        const char *op;
        TROResponseOptions options;
    } marks[] = {{"UpdateData", roNoResponse},
                 {"uploadchunk", roNoResponse},
                 {"uploadfinished", roNoResponse},
                 {"Logout", 0},
                 {"SendMessage", 0},
                 {"Login", 0}};
    for (const Mark &mk : marks) {
        const QString op = QString::fromLatin1(mk.op);
        BinMessage req;
        req.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, op);
        Binary chunk;
        if (op == QLatin1String("UpdateData")) req.WriteBinary(QStringLiteral("Delta"), &chunk);
        if (op == QLatin1String("uploadchunk")) {
            req.WriteBoolean(QStringLiteral("isfirst"), true);
            req.WriteUnicodeString(QStringLiteral("filedir"), {});
            req.WriteUnicodeString(QStringLiteral("filename"), {});
            req.WriteBinary(QStringLiteral("filedata"), nullptr);
        }
        if (op == QLatin1String("uploadfinished")) {
            req.WriteUnicodeString(QStringLiteral("filename"), {});
            req.WriteInt64(QStringLiteral("filesize"), 1);
            req.WriteUnicodeString(QStringLiteral("filedir"), {});
        }
        if (op == QLatin1String("SendMessage")) {
            req.WriteUnicodeString(QStringLiteral("aMessageText"), {});
            req.WriteUnicodeString(QStringLiteral("aDestination"), {});
        }
        if (op == QLatin1String("Login")) req.WriteUnicodeString(QStringLiteral("aUserID"), QStringLiteral("u"));
        TROResponseOptions o = 99;
        BinMessage r = process(req.WriteToStream(), &o);
        EXPECT_EQ(r.kind(), MessageKind::Response) << mk.op << " " << r.exceptionText().toStdString();
        EXPECT_EQ(r.messageName(), op + QStringLiteral("Response"));
        EXPECT_EQ(o, mk.options) << mk.op;
    }
    // The Logout response is an empty "LogoutResponse" message: the header alone.
    BinMessage logout = process(rawRequest(QStringLiteral("Logout")));
    BinMessage emptyResponse;
    emptyResponse.ClientID = logout.ClientID;
    emptyResponse.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                            QStringLiteral("LogoutResponse"));
    EXPECT_EQ(logout.WriteToStream(), emptyResponse.WriteToStream());
}

TEST_F(EndToEnd, SessionsFollowTheClientIdentifier) {
    auto rs = remoteService();
    rs->Message->ClientID = QUuid(); // no identifier yet: the server makes one
    auto svc = rs->As<IHTTPChatService>();
    const QString sid = svc->Login(QStringLiteral("agent"));
    EXPECT_FALSE(rs->Message->ClientID.isNull());
    // Login names the session by its address, not by the identifier that is its key.
    const auto session = sessions->FindSession(rs->Message->ClientID);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(sid, guidText(session->Address()));
    EXPECT_NE(session->Address(), rs->Message->ClientID);
    EXPECT_EQ(sid, sid.toUpper());
    EXPECT_TRUE(events->IsRegistered(session->Address(), kHTTPChatEventsSink));
    svc->Logout(); // destroys the session at the end of the request
    EXPECT_EQ(sessions->FindSession(rs->Message->ClientID), nullptr);
    EXPECT_FALSE(events->IsRegistered(session->Address(), kHTTPChatEventsSink));
}

TEST_F(EndToEnd, EventsReachReceiversExactlyOnceInOrder) {
    auto rsA = remoteService(), rsB = remoteService();
    auto a = rsA->As<IHTTPChatService>(), b = rsB->As<IHTTPChatService>();
    const QString sidA = a->Login(QStringLiteral("alice"));
    const QString sidB = b->Login(QStringLiteral("bob"));

    Receiver targetA, targetB;
    TROEventReceiver recvA(kHTTPChatLibraryName, kHTTPChatServiceName),
        recvB(kHTTPChatLibraryName, kHTTPChatServiceName);
    recvA.Channel = rsA->Channel;
    recvA.Message = std::make_shared<BinMessage>();
    recvA.Message->ClientID = rsA->Message->ClientID;
    recvB.Channel = std::make_shared<TROHTTPClientChannel>(url());
    recvB.Message = std::make_shared<BinMessage>();
    recvB.Message->ClientID = rsB->Message->ClientID;
    recvA.RegisterEventHandler(kHTTPChatEventsSink, &targetA);
    recvA.RegisterEventHandler(kHTTPChatServerEventsSink, &targetA);
    recvB.RegisterEventHandler(kHTTPChatEventsSink, &targetB);

    a->SendMessage(QStringLiteral("hi all"), QString());
    a->SendMessage(QStringLiteral("just bob"), sidB);
    a->uploadfinished(QStringLiteral("big.wav"), Q_INT64_C(6000000000), QStringLiteral("d"));
    events->Writer<IHTTPChatServerEvents_Writer>()->OnSystemShutdown(QUuid(), 5, QStringLiteral("maintenance"));

    EXPECT_EQ(recvA.CheckEvents(), 4);
    EXPECT_EQ(recvA.CheckEvents(), 0);
    recvB.CheckEvents();
    EXPECT_EQ(targetA.snapshot(),
              (QStringList{"login:alice", "login:bob", "msg:alice:hi all:0", "shutdown:5:maintenance"}));
    EXPECT_EQ(targetB.snapshot(),
              (QStringList{"login:bob", "msg:alice:hi all:0", "msg:alice:just bob:1", "file:big.wav:6000000000"}));
    Q_UNUSED(sidA);

    // The polling thread delivers too.
    recvA.Interval = std::chrono::milliseconds(20);
    recvA.Activate();
    b->Logout();
    a->SendMessage(QStringLiteral("after"), QString());
    EXPECT_TRUE(testsupport::waitFor([&] { return targetA.snapshot().size() >= 6; }));
    recvA.Deactivate();
    EXPECT_EQ(targetA.snapshot().mid(4), (QStringList{"logout:bob", "msg:alice:after:0"}));
}

TEST_F(EndToEnd, EndpointPathsPoliciesAndLimits) {
    httplib::Client c("127.0.0.1", port);
    c.set_tcp_nodelay(true);
    for (const char *path : {"/Bin", "/BIN", "/bin/"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/xml; charset=utf-8");
        EXPECT_EQ(QByteArray::fromStdString(r->body), HTTPChatLibraryRodl());
    }
    for (const char *path : {"/clientaccesspolicy.xml", "/crossdomain.xml"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_NE(r->body.find("*"), std::string::npos);
    }
    auto missing = c.Post("/nothing", "x", "text/plain");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    auto garbage = c.Post("/Bin", "not a message", "application/octet-stream");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 500);
    BinMessage ex;
    ex.ReadFromStream(QByteArray::fromStdString(garbage->body));
    EXPECT_EQ(ex.exceptionText(), QStringLiteral("Not a binary message"));

    server.setActive(false);
    server.Http().setMaxRequestBody(1000);
    server.setActive(true);
    auto big = c.Post("/Bin", std::string(5000, 'x'), "application/octet-stream");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_NE(big->body.find("1000 bytes"), std::string::npos) << big->body;
}

TEST_F(EndToEnd, PoolMakesObjectsOnDemandAndKeepsAtMost25) {
    EXPECT_EQ(factory->CreatedCount(), 0); // none in advance
    proxy()->Sum(1, 1);
    EXPECT_EQ(factory->CreatedCount(), 1);
    std::vector<std::thread> threads;
    // More clients at once than pooled objects, connecting together.
    const int kThreads = 40;
    std::atomic<int> ok{0};
    std::mutex em;
    QStringList errors;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            auto svc = proxy();
            for (int i = 0; i < 20; ++i) {
                try {
                    if (svc->Sum(i, 1) == i + 1) ++ok;
                } catch (const std::exception &e) {
                    std::lock_guard l(em);
                    errors << QStringLiteral("call %1: %2").arg(i).arg(kesta::messageOf(e));
                }
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(ok.load(), kThreads * 20);
    EXPECT_LE(factory->IdleCount(), 25);
    EXPECT_EQ(factory->CreatedCount(), factory->IdleCount());
}

TEST_F(EndToEnd, ASlowClientIsCutOffAndTheWorkerFreed) {
    server.setActive(false);
    server.Http().setWorkerCount(1);
    server.Http().setTimeouts(1, 1, 3600);
    // A second for a request, an hour for an idle connection: only the read's
    // deadline can end the slow client. It runs on a clock the test moves, so
    // it passes when the test says and never while a call is on its way,
    // however slow the machine.
    HttpServer::Limits l = server.Http().limits();
    l.clock = &testsupport::ManualClock::now;
    server.Http().setLimits(l);
    server.setActive(true);
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(slow.waitForConnected(testsupport::kHangGuardMs));
    slow.write("POST /Bin HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly a part");
    slow.flush();
    ASSERT_TRUE(testsupport::waitFor([&] { return server.Http().connectionCount() == 1; })); // its time runs
    // The only worker is busy with the slow client until its read times out.
    testsupport::ManualClock::advance(std::chrono::seconds(2));
    EXPECT_TRUE(slow.waitForDisconnected(testsupport::kHangGuardMs));
    EXPECT_EQ(proxy()->Sum(1, 2), 3);
}

TEST_F(EndToEnd, OperationsDeclaredNeverBlockingAnswerWhileEveryWorkerIsBusy) {
    server.setActive(false);
    server.Http().setWorkerCount(1);
    server.setActive(true);
    {
        std::lock_guard l(seen().m);
        seen().holding = seen().released = false;
    }
    // The only worker waits inside an operation that is not declared so.
    std::thread holder([this] { EXPECT_TRUE(proxy()->Updata("hold")); });
    {
        std::unique_lock l(seen().m);
        ASSERT_TRUE(seen().gate.wait_for(l, std::chrono::minutes(1), [] { return seen().holding; }));
    }
    // Sum and GetServerTime are declared never-blocks: the I/O thread answers them.
    auto svc = proxy();
    EXPECT_EQ(svc->Sum(20, 22), 42);
    EXPECT_EQ(svc->GetServerTime(), QDateTime(QDate(2024, 5, 17), QTime(13, 45, 30, 250)));
    {
        std::lock_guard l(seen().m);
        EXPECT_TRUE(seen().holding); // still held: the answers did not come from a worker
        seen().released = true;
    }
    seen().gate.notify_all();
    holder.join();
}

TEST_F(EndToEnd, WhatMayBlockAfterAllIsHandedToAWorkerBeforeItRuns) {
    std::mutex m;
    std::vector<ThreadRole> done;
    server.setActive(false);
    server.setRequestDone([&] {
        std::lock_guard l(m);
        done.push_back(threadRole());
    });
    port = testsupport::activateOnFreePort(server);
    auto ranOn = [&] {
        std::lock_guard l(seen().m);
        return std::exchange(seen().blockRanOn, {});
    };
    auto handled = [&] {
        std::lock_guard l(m);
        return std::exchange(done, {});
    };
    auto soap = [&] {
        httplib::Client c("127.0.0.1", port);
        const std::string body =
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
            "<s:Body><CheckConnect><Userid>block</Userid></CheckConnect></s:Body></s:Envelope>";
        auto r = c.Post("/SOAP", body, "text/xml; charset=utf-8");
        return r ? r->status : 0;
    };
    // Declared never blocking, and not blocking now: answered where it arrives.
    EXPECT_TRUE(proxy()->CheckConnect("block"));
    EXPECT_EQ(ranOn(), std::vector<ThreadRole>{ThreadRole::Io});
    EXPECT_EQ(soap(), 200);
    EXPECT_EQ(ranOn(), std::vector<ThreadRole>{ThreadRole::Io});
    handled();
    {
        std::lock_guard l(seen().m);
        seen().blocksAfterAll = true;
    }
    // A binary request names its operation up front: straight to a worker.
    EXPECT_TRUE(proxy()->CheckConnect("block"));
    EXPECT_EQ(ranOn(), std::vector<ThreadRole>{ThreadRole::Worker});
    EXPECT_EQ(handled(), std::vector<ThreadRole>{ThreadRole::Worker});
    // A SOAP request is known only once read, on the I/O thread: the message
    // as read goes on on a worker, and the operation runs once, there.
    EXPECT_EQ(soap(), 200);
    EXPECT_EQ(ranOn(), std::vector<ThreadRole>{ThreadRole::Worker});
    EXPECT_EQ(handled(), (std::vector<ThreadRole>{ThreadRole::Io, ThreadRole::Worker}));
    std::lock_guard l(seen().m);
    seen().blocksAfterAll = false;
}

TEST_F(EndToEnd, StopAndStartWithAnIdleKeptAliveClient) {
    // Stopping ends idle kept-alive connections instead of waiting out their
    // timeout; the client's next call connects again.
    auto svc = proxy();
    EXPECT_EQ(svc->Sum(1, 2), 3);
    server.setActive(false);
    EXPECT_FALSE(server.Active());
    EXPECT_THROW(svc->Sum(1, 1), kesta::Exception);
    server.setActive(true);
    EXPECT_EQ(svc->Sum(2, 2), 4);
}

TEST_F(EndToEnd, ATakenPortRaisesAtOnce) {
    TROServer second;
    second.addBinDispatcher();
    second.setPort(port);
    EXPECT_THROW(second.setActive(true), kesta::Exception);
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(proxy()->Sum(1, 1), 2);
}

TEST_F(EndToEnd, AFailingHandlerCostsOnlyItsOwnEvent) {
    // A client's handler that throws on one event: the events queued behind it
    // in the same collection still arrive.
    struct Picky : Receiver {
        void OnSendMessage(const QString &from, const QString &text, bool priv) override {
            if (text == QStringLiteral("bad")) throw kesta::Exception(QStringLiteral("handler failed"));
            Receiver::OnSendMessage(from, text, priv);
        }
    } target;
    auto rs = remoteService();
    auto svc = rs->As<IHTTPChatService>();
    svc->Login(QStringLiteral("carol"));
    TROEventReceiver recv(kHTTPChatLibraryName, kHTTPChatServiceName);
    recv.Channel = rs->Channel;
    recv.Message = std::make_shared<BinMessage>();
    recv.Message->ClientID = rs->Message->ClientID;
    QStringList errors;
    recv.OnPollError = [&](const QString &e) { errors << e; };
    recv.RegisterEventHandler(kHTTPChatEventsSink, &target);
    events->Writer<IHTTPChatEvents_Writer>()->OnSendMessage(QUuid(), QStringLiteral("x"), QStringLiteral("bad"), false);
    events->Writer<IHTTPChatEvents_Writer>()->OnSendMessage(QUuid(), QStringLiteral("x"), QStringLiteral("good"),
                                                            false);
    EXPECT_EQ(recv.CheckEvents(), 2); // the login notice and the good message
    EXPECT_EQ(target.snapshot(), (QStringList{"login:carol", "msg:x:good:0"}));
    EXPECT_EQ(errors, QStringList{QStringLiteral("handler failed")});
}

// Every row of the table in docs/binary-message.md, section 6, through the endpoint.
TEST_F(EndToEnd, MalformedMessagesAreAnsweredAsTheFormatDocumentSays) {
    const QUuid sent = QUuid::createUuid();
    auto header = [&](quint8 version, quint8 kind, quint8 flags, const QList<QByteArray> &names) {
        QByteArray b("NVXB");
        b.append(char(version)).append(char(kind)).append(char(flags)).append('\0');
        b.append(sent.toRfc4122());
        for (const QByteArray &n : names) b.append(char(n.size())).append(n);
        return b;
    };
    const QList<QByteArray> good{"HTTPChatLibrary", "HTTPChatService", "Sum"};
    enum Id { Zero, AsSent };
    const struct {
        QByteArray request;
        Id id;
        QList<QByteArray> names; // as the answer carries them
        QString text;
    } cases[] = {
        {"NVXB", Zero, {"", "", ""}, QStringLiteral("Not a binary message")},
        {header(2, 1, 0, good), Zero, {"", "", ""}, QStringLiteral("Unsupported binary message version 2")},
        {header(1, 7, 0, good), Zero, {"", "", ""}, QStringLiteral("Unknown message kind 7")},
        {header(1, 1, 1, good), Zero, {"", "", ""}, QStringLiteral("Unknown message flags")},
        {header(1, 1, 0, {"HTTPChatLibrary", "\xFF\xFE"}) + "\x03Sum",
         AsSent,
         {"", "", ""},
         QStringLiteral("Invalid UTF-8 in a name")},
        {header(1, 1, 0, {"HTTPChatLibrary"}) + "\x40",
         AsSent,
         {"", "", ""},
         QStringLiteral("Length 64 exceeds the 0 bytes left in the message")},
        {header(1, 1, 0, {"HTTPChatLibrary"}), AsSent, {"", "", ""}, QStringLiteral("Unexpected end of message")},
        {header(1, 2, 0, good), AsSent, good, QStringLiteral("The message is not a request")},
        {header(1, 1, 0, {"HTTPChatLibrary", "NoSuchService", "Sum"}),
         AsSent,
         {"HTTPChatLibrary", "NoSuchService", "Sum"},
         QStringLiteral("Class factory for NoSuchService not found")},
        {header(1, 1, 0, {"HTTPChatLibrary", "HTTPChatService", "Nope"}),
         AsSent,
         {"HTTPChatLibrary", "HTTPChatService", "Nope"},
         QStringLiteral("Unknown method Nope for interface HTTPChatService")},
    };
    httplib::Client c("127.0.0.1", port);
    c.set_tcp_nodelay(true);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text.toStdString());
        auto r = c.Post("/Bin", k.request.toStdString(), "application/octet-stream");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        BinMessage ex;
        ex.ReadFromStream(QByteArray::fromStdString(r->body));
        EXPECT_EQ(ex.kind(), MessageKind::Exception);
        EXPECT_EQ(ex.ClientID, k.id == Zero ? QUuid() : sent);
        EXPECT_EQ(
            (QList<QByteArray>{ex.libraryName().toUtf8(), ex.interfaceName().toUtf8(), ex.messageName().toUtf8()}),
            k.names);
        EXPECT_EQ(ex.exceptionClass(), QStringLiteral("EROException"));
        EXPECT_EQ(ex.exceptionText(), k.text);
    }

    // The library name is not checked; the response names the service's own.
    BinMessage sum;
    sum.ClientID = sent;
    sum.InitializeRequestMessage(QStringLiteral("AnyLibrary"), kHTTPChatServiceName, QStringLiteral("Sum"));
    sum.WriteInteger(QStringLiteral("A"), 2);
    sum.WriteInteger(QStringLiteral("B"), 3);
    auto r = c.Post("/Bin", sum.WriteToStream().toStdString(), "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    BinMessage answer;
    answer.ReadFromStream(QByteArray::fromStdString(r->body));
    EXPECT_EQ(answer.libraryName(), kHTTPChatLibraryName);
    EXPECT_EQ(answer.messageName(), QStringLiteral("SumResponse"));
    qint32 result = 0;
    answer.ReadInteger(QStringLiteral("Result"), result);
    EXPECT_EQ(result, 5);
}

TEST_F(EndToEnd, RegisterEventClientWantsTheBracedIdAndTakesAnySinkName) {
    const QUuid id = QUuid::createUuid();
    auto registering = [&](const QString &clientId, const QString &sinks) {
        BinMessage m;
        m.ClientID = id;
        m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("RegisterEventClient"));
        m.WriteUnicodeString(QStringLiteral("ClientID"), clientId);
        m.WriteUnicodeString(QStringLiteral("EventTypes"), sinks);
        const BinMessage r = process(m.WriteToStream());
        return r.kind() == MessageKind::Exception ? r.exceptionText() : QStringLiteral("ok");
    };
    const QString events = QStringLiteral("HTTPChatEvents");
    EXPECT_EQ(registering(id.toString(QUuid::WithoutBraces), events),
              QStringLiteral("A client may act only on its own session"));
    EXPECT_EQ(registering(id.toString(QUuid::WithBraces).toLower(), events), QStringLiteral("ok"));
    EXPECT_EQ(registering(QString(), events), QStringLiteral("ok"));
    EXPECT_EQ(registering(QString(), QStringLiteral("HTTPChatEvent")), QStringLiteral("ok")); // a typing error passes
    EXPECT_EQ(registering(QString(), QStringLiteral(" , ")), QStringLiteral("No event types given"));
}
