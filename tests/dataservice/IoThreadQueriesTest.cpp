// A client's query of the embedded database is tried on the I/O thread that
// read it, and run again from the start on a worker where it would wait
// there: no free connection, a statement that would write, one that runs past
// the I/O thread's slice, a failure to log. Whichever thread answers, the
// answer is the one a worker alone would give, and nothing happens twice.
#include "DataFixture.h"

#include "platform/db/ClientStatement.h"
#include "platform/remoting/Blocking.h"
#include "tests/support/ManualClock.h"

namespace dstest {

namespace {

const char *roleName(remoting::ThreadRole r) {
    switch (r) {
    case remoting::ThreadRole::Io: return "io";
    case remoting::ThreadRole::Worker: return "worker";
    case remoting::ThreadRole::Other: break;
    }
    return "other";
}

} // namespace

class IoThreadQueries : public DataEndpointTest {
protected:
    void SetUp() override {
        DataEndpointTest::SetUp();
        // The pool's connections close with the previous test: none is free yet.
        server.setActive(false);
        server.setRequestDone([this] {
            {
                std::lock_guard l(m);
                roles += roleName(remoting::threadRole());
                roles += ' ';
            }
            db::ConnectionPool::releaseThread();
        });
        server.setActive(true);
        // A statement's time is the work it does, whatever the machine's load:
        // a short query never runs past the slice, a long one always does.
        db::setStatementClock(&testsupport::WorkClock::now);
    }
    void TearDown() override {
        db::setStatementClock(nullptr);
        DataEndpointTest::TearDown();
    }

    // The threads that ran one call's handler, in order ("io worker ").
    std::string rolesOf(const std::function<void()> &call) {
        {
            std::lock_guard l(m);
            roles.clear();
        }
        call();
        std::lock_guard l(m);
        return roles;
    }

    std::mutex m;
    std::string roles;
};

TEST_F(IoThreadQueries, WhatWouldWaitThereIsRunAgainOnAWorker) {
    addTasks(25);
    qint32 rows = 0, pages = 0;
    std::unique_ptr<remoting::Binary> packet;
    const auto page = [&](const QByteArray &select, const QByteArray &from, int pageNo) {
        rows = pages = -1;
        packet = chat->SelectData(10, pageNo, "id", select, from, "", "id", rows, pages);
    };
    // Some 300,000 rows counted and paged: far longer than a slice.
    const QByteArray counted =
        "(with recursive n(id) as (select 1 union all select id + 1 from n where id < 300000) select id from n)";
    struct Case {
        const char *what;
        std::function<void()> call;
        const char *ran;
        qint32 rows;           // -1: a failure, answered without a packet
        QList<int> firstLast;  // of the page's ids
    } cases[] = {
        {"first, no free connection", [&] { page("id, callname", "calltask", 2); }, "io worker ", 25, {11, 20}},
        {"the same again", [&] { page("id, callname", "calltask", 3); }, "io ", 25, {21, 25}},
        {"past the slice", [&] { page("id", counted, 3); }, "io worker ", 300000, {21, 30}},
        {"a broken fragment", [&] { page("nosuchcolumn", "calltask", 1); }, "io worker ", -1, {}},
        {"a write", [&] { packet = chat->GetCityinfo("insert into calltask (callname) values ('once') returning id"); },
         "io worker ", 0, {}},
        {"a read", [&] { packet = chat->GetCityinfo("select count(*) from calltask"); }, "io ", 0, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rolesOf(c.call), c.ran) << c.what;
        EXPECT_EQ(bool(packet), c.rows >= 0) << c.what;
        if (c.rows > 0 && packet) {
            EXPECT_EQ(rows, c.rows) << c.what;
            EXPECT_EQ(pages, (c.rows + 9) / 10) << c.what;
            provider::ClientDataSet cds;
            cds.loadBinary(packet.get());
            ASSERT_GT(cds.rowCount(), 0) << c.what;
            EXPECT_EQ((QList<int>{cds.value(0, QStringLiteral("id")).toInt(),
                                  cds.value(cds.rowCount() - 1, QStringLiteral("id")).toInt()}),
                      c.firstLast)
                << c.what;
        }
    }
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask where callname = 'once'")).toInt(), 1);
    const QStringList log = console.log();
    EXPECT_EQ(log.filter(QStringLiteral("SelectData:")).size(), 1) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(scalar(QStringLiteral("pragma integrity_check")).toString(), QStringLiteral("ok"));
}

} // namespace dstest
