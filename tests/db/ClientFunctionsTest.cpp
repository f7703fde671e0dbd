// Our versions of SQLite's built-in functions on the pool's connections: the
// same results as the genuine ones on a plain connection, and a statement
// that calls them ends by its deadline however long their arguments.
#include "tests/db/SqliteFixture.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/Query.h"
#include "platform/db/SqliteHandle.h"
#include "tests/support/ManualClock.h"

#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A value as SQLite hands it out: its type and its bytes, or the error.
std::string outcome(sqlite3 *h, const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return std::string("prepare error: ") + sqlite3_errmsg(h);
    }
    std::string out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const int type = sqlite3_column_type(st, i);
            out += "[" + std::to_string(type) + ":";
            if (type == SQLITE_FLOAT) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, i));
                out += buf;
            } else if (type == SQLITE_INTEGER) {
                out += std::to_string(sqlite3_column_int64(st, i));
            } else if (type != SQLITE_NULL) {
                const auto *p = static_cast<const unsigned char *>(type == SQLITE_BLOB ? sqlite3_column_blob(st, i)
                                                                                       : sqlite3_column_text(st, i));
                const int n = sqlite3_column_bytes(st, i);
                static const char *digits = "0123456789abcdef";
                for (int k = 0; k < n && k < 4096; ++k) {
                    out += digits[p[k] >> 4];
                    out += digits[p[k] & 15];
                }
                out += "/" + std::to_string(n);
            }
            out += "]";
        }
    } else {
        out = std::string("error ") + std::to_string(sqlite3_errcode(h)) + ": " + sqlite3_errmsg(h);
    }
    sqlite3_finalize(st);
    return out;
}

class ClientFunctionsTest : public SqliteFixture {
protected:
    void SetUp() override {
        SqliteFixture::SetUp();
        connection.setSettings(sqlite());
        connection.open();
        ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
    }
    void TearDown() override {
        sqlite3_close(plain);
        db::setStatementClock(nullptr);
        db::setClientStatementDeadline(std::chrono::seconds(30));
        db::setOwnStatementDeadline(std::chrono::seconds(30));
        SqliteFixture::TearDown();
    }
    sqlite3 *pooled() { return db::sqliteHandle(connection.forThisThread()); }
    // Every expression gives the same outcome on the pool's connection as on
    // a plain one; fenced: each under a guard of its own, as a client's call.
    void expectSame(const std::vector<std::string> &expressions, bool fenced = false) {
        sqlite3 *mine = pooled();
        ASSERT_NE(mine, nullptr);
        for (const std::string &e : expressions) {
            const std::string sql = "SELECT " + e;
            std::optional<db::ClientStatementGuard> fence;
            if (fenced) fence.emplace(connection.forThisThread());
            EXPECT_EQ(outcome(mine, sql), outcome(plain, sql)) << sql;
        }
    }

    db::Connection connection{QStringLiteral("functions")};
    sqlite3 *plain = nullptr;
};

// Values of every type and the texts that make functions differ: empty, NUL
// inside, multi-byte and malformed UTF-8, quotes, wildcards.
const std::vector<std::string> kValues = {
    "NULL",
    "''",
    "'abc'",
    "'ABC déf'",
    "'a''b'",
    "x''",
    "x'00414200'",
    "42",
    "-7",
    "3.5",
    "1e300",
    "-0.0",
    "char(0)||'ab'",
    "'ü'",
    "'中文字符串'",
    "x'c3'",
    "x'80'",
    "x'c3a9c3'",
    "x'e4b8ad80'",
    "x'f4908080'",
    "x'eda080'",
    "'aaaa'",
    "' x '",
    "'  '",
    "'x%y_z'",
    "'[ab]'",
    "'*?'",
    "'aAbB'",
    "'ab'||char(0)||'ab'",
    "'éa'",
};

TEST_F(ClientFunctionsTest, OneArgumentFunctionsGiveTheBuiltInsResults) {
    std::vector<std::string> e;
    for (const char *f : {"upper", "lower", "length", "hex", "quote", "soundex", "typeof(upper", "json_quote",
                          "json_valid", "json", "trim", "ltrim", "rtrim", "length(substr"})
        for (const std::string &v : kValues) {
            const std::string fn = f;
            if (fn == "typeof(upper" || fn == "length(substr")
                e.push_back(fn + "(" + v + "))");
            else
                e.push_back(fn + "(" + v + ")");
        }
    for (const char *n : {"-1", "0", "1", "5", "NULL", "'3'", "2.9", "1000"}) {
        e.push_back(std::string("zeroblob(") + n + ")");
        e.push_back(std::string("length(randomblob(") + n + "))");
        e.push_back(std::string("typeof(randomblob(") + n + "))");
    }
    expectSame(e);
}

TEST_F(ClientFunctionsTest, SubstrCountsCharactersOfTextAndBytesOfBlobs) {
    std::vector<std::string> e;
    const std::vector<std::string> starts = {"-10", "-3", "-1",   "0",   "1",          "2",
                                             "4",   "9",  "NULL", "'2'", "4294967298", "-4294967295"};
    const std::vector<std::string> lengths = {"", "-10", "-2", "-1", "0", "1", "2", "3", "100", "NULL", "4294967297"};
    for (const char *v :
         {"'中文字符串'", "'abcdef'", "x'0102030405'", "12345", "''", "NULL", "x'c3a9c3'", "'ab'||char(0)||'cd'"})
        for (const std::string &s : starts)
            for (const std::string &l : lengths)
                for (const char *f : {"substr", "substring"})
                    e.push_back(std::string(f) + "(" + v + ", " + s + (l.empty() ? "" : ", " + l) + ")");
    expectSame(e);
}

TEST_F(ClientFunctionsTest, InstrAndReplaceFindWhatTheBuiltInsFind) {
    std::vector<std::string> e;
    const std::vector<std::string> parts = {"NULL",  "''",    "'a'",   "'b'",     "'ab'",  "'é'",
                                            "x'a9'", "x'c3'", "x'80'", "'字'",    "x'00'", "char(0)",
                                            "'aa'",  "4",     "'.5'",  "x'4142'", "'AB'"};
    const std::vector<std::string> hay = {"NULL",
                                          "''",
                                          "'abcab'",
                                          "'aaaa'",
                                          "'éaé'",
                                          "x'c3a9c3a9'",
                                          "'中文字'",
                                          "12345",
                                          "3.5",
                                          "x'41424142'",
                                          "'ab'||char(0)||'ab'",
                                          "x'80c3a980'",
                                          "'AbAB'"};
    for (const std::string &h : hay)
        for (const std::string &n : parts) {
            e.push_back("instr(" + h + ", " + n + ")");
            for (const char *r : {"''", "'XYZ'", "NULL", "x'00'", "7"})
                e.push_back("replace(" + h + ", " + n + ", " + r + ")");
        }
    expectSame(e);
}

TEST_F(ClientFunctionsTest, TrimTakesTheSetAsTheBuiltInDoes) {
    std::vector<std::string> e;
    const std::vector<std::string> sets = {"NULL",
                                           "''",
                                           "' '",
                                           "'a'",
                                           "'ab'",
                                           "'xyz '",
                                           "'é'",
                                           "'é '",
                                           "x'c3'",
                                           "'中a'",
                                           "'abcdefghijklmnopqrstuvwxyz é中'",
                                           "x'c3a9c3'",
                                           "'a'||char(0)||'b'",
                                           "5",
                                           "x'c3a980'",
                                           "'zyxwvutsrqponmlkjihgfedcba'||x'80'",
                                           "x'c3'||'abcdefghij'||x'c3a9'",
                                           "'abcdefghij'||x'c3a9'||x'c3'"};
    const std::vector<std::string> inputs = {"NULL",       "''",        "'  x  '",    "'abcba'",       "'ééaé'",
                                             "'中a中b中'", "x'c3a9c3'", "555",        "x'80c3a98080'", "'aaaa'",
                                             "'b é a'",    "'xay'",     "x'c3a980c3'"};
    for (const std::string &v : inputs)
        for (const std::string &s : sets)
            for (const char *f : {"trim", "ltrim", "rtrim"}) e.push_back(std::string(f) + "(" + v + ", " + s + ")");
    expectSame(e);
}

TEST_F(ClientFunctionsTest, LikeAndGlobMatchAsTheBuiltInsMatch) {
    std::vector<std::string> e;
    const std::vector<std::string> strings = {"NULL",  "''",   "'abc'",    "'ABC'",  "'aXc'",     "'a_c'",
                                              "'a%c'", "'é'",  "'É'",      "'中文'", "']'",       "'-'",
                                              "'^'",   "'b'",  "'abcabc'", "'aaab'", "x'414243'", "'ab'||char(0)||'c'",
                                              "x'c3'", "'\\'", "123",      "'z'",    "'a[b'",     "'[ab]'"};
    const std::vector<std::string> likes = {"'abc'",
                                            "'ABC'",
                                            "'a_c'",
                                            "'a%'",
                                            "'%c'",
                                            "'%b%'",
                                            "'%'",
                                            "''",
                                            "'_'",
                                            "'__'",
                                            "'é'",
                                            "'É'",
                                            "'%a%a%b'",
                                            "'a\\%c'",
                                            "'a\\_c'",
                                            "'a\\'",
                                            "'\\\\'",
                                            "x'616263'",
                                            "'ab'||char(0)||'x'",
                                            "'%中%'",
                                            "'%B%'",
                                            "'%b_'",
                                            "'_%C'",
                                            "'%c%c'",
                                            "'%A%B%C'",
                                            "'1%3'",
                                            "NULL",
                                            "'_%_'"};
    for (const std::string &s : strings)
        for (const std::string &p : likes) {
            e.push_back(s + " LIKE " + p);
            e.push_back(s + " LIKE " + p + " ESCAPE '\\'");
            e.push_back("like(" + p + ", " + s + ", '%')");
            e.push_back("like(" + p + ", " + s + ", '_')");
        }
    for (const char *esc : {"''", "'ab'", "NULL", "'é'", "x'c3'", "'a'"})
        e.push_back(std::string("'abc' LIKE 'a%' ESCAPE ") + esc);
    const std::vector<std::string> globs = {
        "'abc'",   "'a?c'",  "'a*'",         "'*c'",     "'*'",    "''",       "'[a-c]*'",  "'[^a]*'",
        "'[]]'",   "'[^]]'", "'[]-a]'",      "'[a-]'",   "'[-a]'", "'[z-a]*'", "'[a-c-e]'", "'[abc'",
        "'*[b]*'", "'*[b'",  "'[é]'",        "'[^中]*'", "'?'",    "'??'",     "'*a*a*b'",  "'a\\*'",
        "'[\\]'",  "'[[]*'", "'[a-c][^b]*'", "NULL",     "'ABC'",  "'[--z]'",  "'*?*'"};
    for (const std::string &s : strings)
        for (const std::string &p : globs) e.push_back(s + " GLOB " + p);
    expectSame(e);
}

TEST_F(ClientFunctionsTest, DelegatedFunctionsKeepJsonAndPrintfAsTheyAre) {
    expectSame({
        "printf('%d %s %5.2f %q %Q %w %c %%', 42, 'x', 3.14159, 'it''s', NULL, 'a\"b', 'é')",
        "format('%.*c|%-5d|%x|%lld|%!.3g', 5, 'ab', 7, 255, 9007199254740993, 0.1)",
        "printf()",
        "printf(NULL)",
        "printf('%s', x'41004142')",
        "printf('%z %s', 'a')",
        "quote(3.5)",
        "quote(0.1)",
        "quote(1e300)",
        "quote(-0.0)",
        "quote(1.0/3)",
        "json_array(json('[1, 2]'), '[3]', json_object('a', json('{\"b\":1}')))",
        "json_extract('{\"a\":[1,2,{\"b\":null}]}', '$.a[2]', '$.a[0]')",
        "json_extract('{\"a\":{\"b\":1}}', '$.a')",
        "json_array(json_extract('{\"a\":{\"b\":1}}', '$.a'))",
        "'{\"a\":{\"b\":[1,2]}}' -> '$.a'",
        "json_array('{\"a\":{\"b\":[1,2]}}' -> '$.a')",
        "'{\"a\":{\"b\":[1,2]}}' ->> '$.a.b[1]'",
        "json_set('{\"a\":1}', '$.b', json('[2]'), '$.c', 'x')",
        "json_insert('[1]', '$[#]', 2)",
        "json_replace('{\"a\":1}', '$.a', json_array(1,2))",
        "json_remove('[1,2,3]', '$[1]', '$[0]')",
        "json_patch('{\"a\":1,\"b\":2}', '{\"b\":null,\"c\":3}')",
        "json_type('{\"a\":[1]}', '$.a')",
        "json_type('1.5')",
        "json_array_length('[1,2,3]')",
        "json_array_length('{\"a\":[1,2]}', '$.a')",
        "json_valid('{')",
        "json('{')",
        "json_extract('x', '$')",
        "json_array(x'00')",
        "json_object('a')",
        "json_extract('{}', 'bad path')",
    });
}

TEST_F(ClientFunctionsTest, LimitsOfTheFenceHoldAsForTheBuiltIns) {
    // The same limits on the plain connection as the fence sets.
    sqlite3_limit(plain, SQLITE_LIMIT_LENGTH, 16 << 20);
    sqlite3_limit(plain, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000);
    db::setStatementClock(&testsupport::ManualClock::now); // no deadline meets these, however slow the machine
    const int most = 16 << 20;
    const std::string big = "printf('%.*c', " + std::to_string(most) + ", 'a')";
    const std::string justUnder = "printf('%.*c', " + std::to_string(most - 1) + ", 'a')";
    std::vector<std::string> e = {
        "length(upper(" + big + "))",
        "length(upper(" + justUnder + "))",
        "length(hex(zeroblob(" + std::to_string(most / 2) + ")))",
        "length(hex(zeroblob(" + std::to_string(most / 2 - 1) + ")))",
        "length(replace(" + justUnder + ", 'a', 'aa'))",
        "length(replace(" + big + ", 'b', 'c'))",
        "length(replace(printf('%.*c', 8388608, 'a'), 'a', 'bb'))",
        "length(replace(printf('%.*c', 8388607, 'a'), 'a', 'bb'))",
        "length(randomblob(" + std::to_string(most + 1) + "))",
        "length(zeroblob(" + std::to_string(most + 1) + "))",
        "length(quote(zeroblob(" + std::to_string(most / 2 - 2) + ")))",
        "length(quote(zeroblob(" + std::to_string(most / 2 - 3) + ")))",
        "length(" + big + ")",
        "'a' LIKE printf('%.*c', 1001, '%')",
        "'a' LIKE printf('%.*c', 1000, '%')",
        "'a' GLOB printf('%.*c', 1001, '*')",
        "length(substr(" + big + ", 2))",
        "length(trim(" + big + ", 'a'))",
        // SQLite holds twelve bytes for each character of a given set.
        "length(trim('ab', printf('%.*c', 1398101, 'b')))",
        "length(trim('ab', printf('%.*c', 1398102, 'b')))",
    };
    expectSame(e, true);
}

TEST_F(ClientFunctionsTest, OursServeInViewsIndexesAndGeneratedColumnsAsTheBuiltInsDid) {
    // Deterministic and innocuous as the built-ins are: usable in an index on
    // an expression, a generated column and a view, with trusted_schema off.
    db::exec(connection, QStringLiteral("insert into calltask (callname, callnumber) values ('Abc', '{\"n\":7}')"));
    const char *made[] = {
        "CREATE INDEX ix_upper ON calltask (upper(callname))",
        "CREATE TABLE shown (a TEXT, b AS (replace(trim(a), 'x', 'y')), c AS (json_quote(trim(a))))",
        "CREATE VIEW described AS SELECT printf('%s/%d', upper(callname), length(callname)) AS d, "
        "json_extract(callnumber, '$.n') AS n, callnumber -> '$.n' AS m FROM calltask WHERE callname LIKE 'a%'",
    };
    QSqlDatabase d = connection.forThisThread();
    for (const char *sql : made) {
        db::ClientStatementGuard fence(d);
        QSqlQuery q(d);
        EXPECT_TRUE(db::prepareStatement(q, QString::fromLatin1(sql)) && q.exec())
            << sql << " " << q.lastError().text().toStdString();
        q.finish();
        fence.commit();
    }
    const db::ClientStatementGuard fence(d);
    QSqlQuery q(d);
    ASSERT_TRUE(db::prepareStatement(q, QStringLiteral("SELECT d, n, m FROM described")) && q.exec() && q.next())
        << q.lastError().text().toStdString();
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("ABC/3"));
    EXPECT_EQ(q.value(1).toInt(), 7);
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("7"));
    QSqlQuery g(d);
    ASSERT_TRUE(db::prepareStatement(g, QStringLiteral("INSERT INTO shown (a) VALUES (' x{\"k\":1} ') RETURNING b")) &&
                g.exec() && g.next())
        << g.lastError().text().toStdString();
    EXPECT_EQ(g.value(0).toString(), QStringLiteral("y{\"k\":1}"));
}

// The values a costly call is given, made by the program's own statement so
// that the fenced statement's work is the function's alone.
void fillBig(db::Connection &c) {
    db::exec(c, QStringLiteral("CREATE TABLE big (s, needle, likes, globs, charset, digits, js)"));
    db::exec(
        c, QStringLiteral("INSERT INTO big VALUES (printf('%.*c', 16000000, 'a'), printf('%.*c', 8000000, 'a') || 'b', "
                          "'%' || printf('%.*c', 998, 'a') || 'b', '*' || printf('%.*c', 998, 'a') || 'b', "
                          "printf('%.*c', 1000000, 'b') || 'a', printf('%.*c', 16000000, '1'), '\"' || printf('%.*c', "
                          "15999998, 'a') || '\"')"));
}

TEST_F(ClientFunctionsTest, ACostlyCallEndsAtTheStatementsDeadline) {
    fillBig(connection);
    db::setStatementClock(&testsupport::WorkClock::now); // time passes with the work done
    db::setClientStatementDeadline(std::chrono::milliseconds(50));
    const char *calls[] = {
        "typeof(replace(s, needle, ''))",
        "instr(s, needle)",
        "typeof(trim(s, charset))",
        "typeof(ltrim(s, charset))",
        "typeof(rtrim(s, charset))",
        "s LIKE likes",
        "s GLOB globs",
        "typeof(upper(s))",
        "typeof(lower(s))",
        "typeof(hex(needle))",
        "typeof(substr(s, -1))",
        "length(s)",
        "typeof(randomblob(16000000))",
        "typeof(printf('%s', s))",
        "typeof(quote(s))",
        "json_valid(js)",
        "soundex(digits)",
        "typeof(hex(zeroblob(8000000)))",
        "typeof(js -> '$')",
        "typeof(json_quote(js))",
    };
    for (const char *call : calls) {
        SCOPED_TRACE(call);
        QSqlDatabase d = connection.forThisThread();
        const db::ClientStatementGuard fence(d);
        QSqlQuery q(d);
        ASSERT_TRUE(db::prepareStatement(q, QStringLiteral("SELECT %1 FROM big").arg(QLatin1String(call))));
        EXPECT_FALSE(q.exec() && q.next());
        EXPECT_EQ(
            db::errorText(q.lastError()),
            QStringLiteral("interrupted: the statement ran past its deadline of 50 ms ([SERVICE] StatementTimeout)"));
        EXPECT_TRUE(fence.timedOut());
    }
    // Outside a guard the program's own deadline is the one they keep.
    db::setOwnStatementDeadline(std::chrono::milliseconds(50));
    EXPECT_THROW(db::exec(connection, QStringLiteral("SELECT instr(s, needle) FROM big")), kesta::Exception);
    db::setOwnStatementDeadline(std::chrono::seconds(30));
    db::setStatementClock(&testsupport::ManualClock::now);
    QSqlQuery done = db::exec(connection, QStringLiteral("SELECT instr(s, needle), length(trim(s, charset)) FROM big"));
    ASSERT_TRUE(done.next());
    EXPECT_EQ(done.value(0).toInt(), 0);
    EXPECT_EQ(done.value(1).toInt(), 0);
}

} // namespace

namespace {

std::string plan(sqlite3 *h, const std::string &sql) {
    std::string out;
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(h, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) out += reinterpret_cast<const char *>(sqlite3_column_text(st, 3));
    sqlite3_finalize(st);
    return out;
}

TEST_F(ClientFunctionsTest, APrefixSearchNeedsItsRangeSpeltOut) {
    // Our LIKE is no longer SQLite's, whose planner turned a prefix LIKE on a
    // column without case into a range of its index; the program's own prefix
    // counts give the range themselves (ContactImport).
    sqlite3 *mine = pooled();
    const std::string like = "SELECT count(id) FROM main.coustinfo WHERE sname LIKE 'ab%'";
    EXPECT_EQ(plan(mine, like).rfind("SCAN", 0), 0u) << plan(mine, like);
    const std::string ranged =
        "SELECT count(id) FROM main.coustinfo WHERE sname >= 'ab' AND sname < 'ac' AND sname LIKE 'ab%'";
    EXPECT_EQ(plan(mine, ranged).rfind("SEARCH main.coustinfo USING COVERING INDEX ix_coustinfo_sname", 0), 0u)
        << plan(mine, ranged);
}

} // namespace
