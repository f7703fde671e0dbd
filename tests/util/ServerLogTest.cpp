/*
 * Tests writeServerLog and serverLogFile: each entry becomes one CRLF-terminated line "date
 * time--text" in a file named after the entry's own day, under the profile's log folder. The
 * fixture creates only the profile data folder in SetUp; writeServerLog must create the Log folder
 * inside it, and a profile without the data folder must fail with EInOutError and leave nothing
 * behind. Further cases check that concurrent writers neither split nor lose lines, and that the
 * folder and file end up owner-only whatever their modes were before.
 */
#include "server/host/ServerLog.h"
#include "platform/Exception.h"
#include "server/host/ServerConfig.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using testsupport::readFile;

class ServerLogTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    // Only the data folder is made here; the Log folder below it is left for writeServerLog to
    // create.
    void SetUp() override { ASSERT_TRUE(QDir().mkdir(norvex::userDataDir(home.path()))); }
    QString logFile(const char *day) const {
        // The file name carries the day in year-month-day form with leading zeros, for example
        // SaverLog2017-04-08.log.
        return home.path() + QStringLiteral("/Velmaro.NET/Log/SaverLog") + QLatin1String(day) + QStringLiteral(".log");
    }
};

// The tests run in the C.UTF-8 locale (see ServerUtilitiesTest.cpp), whose English
// dates give way to the Chinese short form the operator reads everywhere else:
// "2017/4/8", the long time "09:05:07".
TEST_F(ServerLogTest, OneLinePerEntryInTheDaysFile) {
    const QDate day(2017, 4, 8);
    norvex::writeServerLog(home.path(), QDateTime(day, QTime(9, 5, 7)), QStringLiteral("登录:1001"));
    EXPECT_EQ(norvex::serverLogFile(home.path(), day), logFile("2017-04-08"));
    // Month and day lose their leading zeros inside the line (2017/4/8) but keep them in the file
    // name (2017-04-08); the time keeps two digits per field.
    EXPECT_EQ(readFile(logFile("2017-04-08")), QByteArray("2017/4/8 09:05:07--") + "登录:1001" + "\r\n");

    norvex::writeServerLog(home.path(), QDateTime(day, QTime(23, 59, 59)), QStringLiteral("second"));
    // One second after midnight goes to the next day's file, so the file is chosen from the
    // QDateTime passed in.
    norvex::writeServerLog(home.path(), QDateTime(day.addDays(1), QTime(0, 0, 1)), QStringLiteral("next day"));
    EXPECT_EQ(readFile(logFile("2017-04-08")),
              QByteArray("2017/4/8 09:05:07--") + "登录:1001" + "\r\n2017/4/8 23:59:59--second\r\n");
    EXPECT_EQ(readFile(logFile("2017-04-09")), QByteArray("2017/4/9 00:00:01--next day\r\n"));
}

TEST_F(ServerLogTest, FailureRaisesInOutErrorAndWritesNothing) {
    const QString noData = home.path() + QStringLiteral("/other");
    ASSERT_TRUE(QDir().mkdir(noData)); // a profile without Velmaro.NET: Log is one level too deep
    try {
        norvex::writeServerLog(noData, QDateTime(QDate(2017, 4, 8), QTime(9, 5, 7)), QStringLiteral("x"));
        FAIL() << "no error";
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.className(), QStringLiteral("EInOutError"));
        // The message is the system text for ENOENT, decoded from the local 8-bit encoding.
        EXPECT_EQ(e.message(), QString::fromLocal8Bit(std::strerror(ENOENT)));
    }
    // Neither a Log folder nor a file was created inside the profile that failed.
    EXPECT_TRUE(QDir(noData).isEmpty());
}

TEST_F(ServerLogTest, ConcurrentEntriesStayWholeAndAllArrive) {
    // 12 threads times 150 entries gives 1800 lines to account for.
    constexpr int kThreads = 12, kEntries = 150;
    const QDateTime at(QDate(2017, 4, 8), QTime(9, 5, 7));
    // Long lines, so that a write split in pieces would show.
    const QString padding(6000, u'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEntries; ++i)
                norvex::writeServerLog(home.path(), at, QStringLiteral("t%1-%2-").arg(t).arg(i) + padding);
        });
    for (auto &th : threads) th.join();

    const QByteArray data = readFile(logFile("2017-04-08"));
    ASSERT_TRUE(data.endsWith("\r\n"));
    // chopped(1) drops the final '\n', so split yields one element per line, each still ending in
    // '\r'.
    const QList<QByteArray> lines = data.chopped(1).split('\n');
    ASSERT_EQ(lines.size(), kThreads * kEntries);
    QSet<QByteArray> seen;
    for (const QByteArray &line : lines) {
        // A line that another writer broke into would fail this prefix check or the suffix check
        // below.
        ASSERT_TRUE(line.startsWith("2017/4/8 09:05:07--t")) << line.left(40).constData();
        ASSERT_TRUE(line.endsWith(padding.toLatin1() + '\r')) << line.left(40).constData();
        // The key is the line up to the padding, for example "2017/4/8 09:05:07--t3-17", so a
        // repeated or lost entry leaves fewer than 1800 distinct keys.
        seen.insert(line.left(line.indexOf("-x")));
    }
    EXPECT_EQ(seen.size(), kThreads * kEntries);
}

// The log keeps the texts clients sent: nobody but its owner reads it, also
// where an earlier version left the folder and a day's file open to all.
TEST_F(ServerLogTest, FolderAndFilesAreTheOwnersOnly) {
    const auto mode = [](const QString &path) {
        struct stat st {};
        // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so any of those
        // would also fail the comparison; -1 means stat failed.
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const QString dir = norvex::logDir(home.path());
    const QDate day(2017, 4, 8);
    struct Case {
        const char *name;
        int folderBefore; // -1: not there yet
        int fileBefore;   // -1: not there yet
    };
    for (const Case &c : {Case{"made afresh", -1, -1}, Case{"left open by an older version", 0755, 0644},
                          Case{"open to all", 0777, 0666}}) {
        SCOPED_TRACE(c.name);
        // Each case starts without a log folder, so the cases do not depend on each other.
        QDir(dir).removeRecursively();
        if (c.folderBefore >= 0) {
            ASSERT_TRUE(QDir().mkdir(dir));
            ::chmod(QFile::encodeName(dir).constData(), mode_t(c.folderBefore));
        }
        if (c.fileBefore >= 0) {
            QFile f(norvex::serverLogFile(home.path(), day));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.close();
            ::chmod(QFile::encodeName(f.fileName()).constData(), mode_t(c.fileBefore));
        }
        // The write must tighten existing modes, not only set them when it creates the folder and
        // file.
        norvex::writeServerLog(home.path(), QDateTime(day, QTime(9, 5, 7)), QStringLiteral("Updata:no such table"));
        EXPECT_EQ(mode(dir), 0700);
        EXPECT_EQ(mode(norvex::serverLogFile(home.path(), day)), 0600);
        EXPECT_TRUE(readFile(norvex::serverLogFile(home.path(), day)).endsWith("Updata:no such table\r\n"));
    }
}

} // namespace
