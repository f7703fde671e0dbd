#pragma once
// The real service with the login check on, two agents' accounts, and the
// statements' time standing still: waits end on what they wait for, or when
// the test moves the clock, whatever the speed of the machine.
#include "tests/dataservice/DataFixture.h"

#include "platform/db/ClientStatement.h"
#include "tests/support/ManualClock.h"

#include <memory>
#include <vector>

namespace dstest {

class ProvedAgentsTest : public DataEndpointTest {
protected:
    void SetUp() override {
        DataEndpointTest::SetUp();
        remoting::setLoginRequired(true);
        db::setStatementClock(&testsupport::ManualClock::now);
        addUser(QStringLiteral("agent7"), QStringLiteral("pw7"), 0);
        addUser(QStringLiteral("agent8"), QStringLiteral("pw8"), 0);
    }
    void TearDown() override {
        db::setStatementClock(nullptr);
        remotes.clear(); // clients before the server
        DataEndpointTest::TearDown();
    }
    QString dbFile() const { return dir.path() + QStringLiteral("/phonecall.db"); }
    // An agent's own client, proved.
    std::shared_ptr<IHTTPChatService> agent(const QByteArray &name, const QByteArray &password) {
        auto r = std::make_unique<remoting::TRORemoteService>(QStringLiteral("Agent"));
        r->Channel = std::make_shared<remoting::TROHTTPClientChannel>(url());
        r->Message = std::make_shared<remoting::BinMessage>();
        auto s = r->As<IHTTPChatService>();
        remotes.push_back(std::move(r));
        EXPECT_TRUE(userlogin(*s, name, password));
        return s;
    }
    static bool userlogin(IHTTPChatService &s, const QByteArray &name, const QByteArray &password) {
        QByteArray lineid, out, in, ip, mobile, type;
        return s.Userlogin(name, password, lineid, out, in, ip, mobile, type);
    }
    // After an attack or a fault: the file whole, and an agent logs in.
    void expectWholeAndServing() {
        EXPECT_EQ(scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
        auto later = agent("agent8", "pw8");
        EXPECT_TRUE(userlogin(*later, "agent8", "pw8"));
    }

    std::vector<std::unique_ptr<remoting::TRORemoteService>> remotes;
};

} // namespace dstest
