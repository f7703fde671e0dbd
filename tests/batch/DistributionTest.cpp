// The distribution rule, the row-to-agent lookup and the number cleaning.
#include "server/batch/Distribution.h"
#include "server/batch/BatchWriter.h"
#include "server/batch/CallTaskImportWindow.h"

#include <gtest/gtest.h>

using namespace norvex::batch;

namespace {

struct AgentRun {
    QString agent;
    int count, first, last;
    bool operator==(const AgentRun &) const = default;
};

std::vector<AgentRun> runsOf(const ImportUserArray &users) {
    std::vector<AgentRun> runs;
    for (const IMPORT_USER &u : users) runs.push_back({u.auser, u.icount, u.stcount, u.edcount});
    return runs;
}

} // namespace

TEST(Distribution, SplitsAndRuns) {
    const std::optional<bool> Y = true, N = false, none = std::nullopt;
    const struct Case {
        const char *name;
        int total;
        bool even;
        std::vector<AgentRowInput> rows;
        std::vector<AgentRun> runs;
        std::vector<std::optional<QString>> cells; // new "分配数量" texts
        QString error;
    } cases[] = {
        {"7 over 3",
         7,
         true,
         {{Y, "801", ""}, {Y, "802", ""}, {Y, "803", ""}},
         {{"801", 3, 1, 3}, {"802", 2, 4, 5}, {"803", 2, 6, 7}},
         {"3", "2", "2"},
         {}},
        {"2 over 3",
         2,
         true,
         {{Y, "801", ""}, {Y, "802", ""}, {Y, "803", ""}},
         {{"801", 1, 1, 1}, {"802", 1, 2, 2}, {"803", 0, 3, 2}},
         {"1", "1", "0"},
         {}},
        {"one agent takes all; unticked rows emptied, unreadable left",
         5,
         true,
         {{N, "801", "9"}, {Y, "802", ""}, {none, "803", "4"}},
         {{"802", 5, 1, 5}},
         {QString(), "5", std::nullopt},
         {}},
        {"manual 5/0/3",
         8,
         false,
         {{Y, "801", "5"}, {Y, "802", "0"}, {Y, "803", "3"}},
         {{"801", 5, 1, 5}, {"802", 0, 6, 5}, {"803", 3, 6, 8}},
         {std::nullopt, std::nullopt, std::nullopt},
         {}},
        {"manual non-numbers count 0",
         3,
         false,
         {{Y, "801", "abc"}, {Y, "802", "3"}, {Y, "803", " 1"}},
         {{"801", 0, 1, 0}, {"802", 3, 1, 3}, {"803", 0, 4, 3}},
         {std::nullopt, std::nullopt, std::nullopt},
         {}},
        {"manual 5 and -2",
         3,
         false,
         {{Y, "801", "5"}, {Y, "802", "-2"}},
         {{"801", 5, 1, 5}, {"802", -2, 6, 3}},
         {std::nullopt, std::nullopt},
         {}},
        {"manual sum differs", 8, false, {{Y, "801", "5"}, {Y, "802", "2"}, {N, "803", "1"}}, {}, {}, kBadManualCounts},
        {"nobody ticked", 8, true, {{N, "801", ""}, {none, "802", ""}}, {}, {}, kNoAgentTicked},
        {"no rows, even",
         0,
         true,
         {{Y, "801", ""}, {Y, "802", ""}},
         {{"801", 0, 1, 0}, {"802", 0, 1, 0}},
         {"0", "0"},
         {}},
        {"key taken as shown", 1, true, {{Y, " 801 ", ""}}, {{" 801 ", 1, 1, 1}}, {"1"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DistributionResult r = distribute(c.total, c.even, c.rows);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(runsOf(r.users), c.runs);
        if (c.error.isEmpty()) {
            EXPECT_EQ(r.assignedCells, c.cells);
        }
    }
}

TEST(Distribution, LookupFindsTheRunAndCarriesOverGaps) {
    ImportUserArray users{{"801", 5, 0, 0}, {"802", 0, 0, 0}, {"803", 3, 0, 0}};
    computeRuns(users);
    RowAgentLookup lookup(users);
    QStringList agents;
    for (int p = 1; p <= 10; ++p) agents << lookup.agentOf(p);
    // Rows past the last run go to the agent found for the row before them.
    EXPECT_EQ(agents, QStringList({"801", "801", "801", "801", "801", "803", "803", "803", "803", "803"}));

    ImportUserArray later{{"801", 2, 0, 0}};
    computeRuns(later);
    later[0].stcount = 3; // a run that does not start at 1: rows before it have no agent yet
    later[0].edcount = 4;
    RowAgentLookup gap(later);
    EXPECT_EQ(gap.agentOf(1), QString());
    EXPECT_EQ(gap.agentOf(3), QStringLiteral("801"));
}

TEST(Distribution, WholeNumbers) {
    const std::pair<const char *, int> cases[] = {
        {"12", 12},
        {"-2", -2},
        {"+3", 3},
        {"", 0},
        {"1.5", 0},
        {" 4", 0},
        {"0x10", 0},
        {"2147483647", 2147483647},
        {"2147483648", 0},
        {"-2147483648", -2147483647 - 1},
        {"99999999999999", 0},
    };
    for (auto [text, value] : cases) EXPECT_EQ(wholeNumberOr0(QString::fromUtf8(text)), value) << text;
}

TEST(CallNumber, CleaningAndSkips) {
    const std::pair<const char *, std::optional<const char *>> cases[] = {
        {" 1-2 3 ", "123"},
        {"+1 2-3", "123"},
        {"(1)23", "1)23"},
        {"12/34", "12"},
        {"12、34", "12"},
        {"12,34", "12"},
        {"12,34/56", "12"},
        {"1、2/3", "1"},
        {"010-1234 5678", "01012345678"},
        {"   ", ""},                             // blanks only: stored empty
        {"", std::nullopt},                      // empty cell: skipped
        {"123456789012345678901", std::nullopt}, // 21 characters
        {"12345678901234567890", "12345678901234567890"},
        {"\t13800138000\r", "13800138000"},
        {"++13800", "+13800"}, // only one leading character goes
    };
    for (auto [raw, expected] : cases) {
        const std::optional<QString> got = cleanCallNumber(QString::fromUtf8(raw));
        ASSERT_EQ(got.has_value(), expected.has_value()) << raw;
        if (expected) {
            EXPECT_EQ(*got, QString::fromUtf8(*expected)) << raw;
        }
    }
}

TEST(Statement, TextForTheLogQuotesValues) {
    const Statement s{QStringLiteral("insert into t (a,b,c) values (?,?,'admin')"),
                      {QStringLiteral("O'Brien"), QStringLiteral("x?y")}};
    EXPECT_EQ(s.text(), QStringLiteral("insert into t (a,b,c) values ('O''Brien','x?y','admin')"));
}
