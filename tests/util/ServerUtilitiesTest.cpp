/*
 * Tests the server helper functions: hex scrambling of passwords and configuration values and its
 * inverse, pinyin initials over 8-bit strings capped at 255 bytes, and KillProcessByName. The
 * locale is forced during static initialisation, so the expected bytes do not depend on the
 * caller's environment. The kill tests start copies of /bin/sleep under random names in a
 * temporary folder, so only these children can match, and the fixture kills any survivors in its
 * destructor. Two tests use the helper program at KILL_SELF_HELPER, which waits for a line on
 * stdin and then kills every process of its own name, to show what happens to the caller and its
 * parent.
 */
#include "server/host/ServerUtilities.h"
#include "norvex_settings.h"
#include "platform/Exception.h"
#include "tests/support/Probes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// Every program of this folder works in the C.UTF-8 locale, whatever the
// caller's environment says, so the expected bytes below hold.
[[maybe_unused]] const bool kLocaleSet = [] { return ::setenv("LC_ALL", "C.UTF-8", 1) == 0; }();

// Two uppercase hex digits, zero-padded: 10 gives "0A".
QString hexPair(unsigned v) { return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper(); }

TEST(Scramble, TwoUpperCaseDigitsPerCharacterWithItsTable) {
    using norvex::settings::kScrambleTableA;
    using norvex::settings::kScrambleTableB;
    // Each character's byte is XORed with the table byte at its position and written as two hex
    // digits; the password and the configuration value each use their own table.
    EXPECT_EQ(norvex::ScramblePassword(QStringLiteral("a")), hexPair(0x61 ^ kScrambleTableA[0]));
    EXPECT_EQ(norvex::ScrambleConfigValue(QStringLiteral("ab")),
              hexPair(0x61 ^ kScrambleTableB[0]) + hexPair(0x62 ^ kScrambleTableB[1]));

    // The ninth character takes the first table byte again.
    const QString nine = norvex::ScrambleConfigValue(QStringLiteral("aaaaaaaab"));
    ASSERT_EQ(nine.size(), 18);
    // The table repeats every eight characters: the ninth character, at output digits 16 and 17,
    // uses table byte 0 again.
    EXPECT_EQ(nine.mid(16, 2), hexPair(0x62 ^ kScrambleTableB[0]));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]+$")).match(nine).hasMatch());

    // Only the low byte of a character counts.
    EXPECT_EQ(norvex::ScrambleConfigValue(QStringLiteral("中")), norvex::ScrambleConfigValue(QString(QChar(0x2D))));
    EXPECT_EQ(norvex::ScramblePassword(QString()), QString());
    EXPECT_EQ(norvex::ScrambleConfigValue(QString()), QString());
}

TEST(Scramble, UnscrambleReversesConfigValues) {
    QString latin1;
    // Characters 1, 8, 15 and so on up to 253 cover the Latin-1 range without the zero character.
    for (int c = 1; c <= 0xFF; c += 7) latin1 += QChar(c);
    for (const QString &plain : {QStringLiteral("sa"), QStringLiteral("Pässwörd-123456789"), latin1}) {
        const QString scrambled = norvex::ScrambleConfigValue(plain);
        EXPECT_EQ(norvex::UnscrambleConfigValue(scrambled), plain);
        EXPECT_EQ(norvex::UnscrambleConfigValue(scrambled.toLower()), plain); // either case
        // A trailing unpaired digit is dropped, which is also why "7" alone decodes to an empty
        // string.
        EXPECT_EQ(norvex::UnscrambleConfigValue(scrambled + u'7'), plain);    // odd digit ignored
    }
    EXPECT_EQ(norvex::UnscrambleConfigValue(QString()), QString());
    EXPECT_EQ(norvex::UnscrambleConfigValue(QStringLiteral("7")), QString());

    // The defaults of a new configuration file are valid scrambled values.
    EXPECT_EQ(norvex::UnscrambleConfigValue(QString::fromLatin1(norvex::settings::kDefaultDbUser)).size(), 2);
    // Only the decoded lengths are checked, which also shows that the stored defaults decode
    // without a convert error.
    EXPECT_EQ(norvex::UnscrambleConfigValue(QString::fromLatin1(norvex::settings::kDefaultDbPassword)).size(), 5);
}

TEST(Scramble, NonHexPairRaisesConvertError) {
    // Each case breaks one pair: a letter beyond F, a space, a minus sign, or full-width digits
    // that are not ASCII hex.
    for (const char *bad : {"G1", "4AG1", "4A 1", "4A-1", "4A１２"}) {
        try {
            norvex::UnscrambleConfigValue(QString::fromUtf8(bad));
            ADD_FAILURE() << bad;
        } catch (const kesta::Exception &e) {
            EXPECT_EQ(e.className(), QStringLiteral("EConvertError"));
            EXPECT_TRUE(e.message().endsWith(QStringLiteral("' is not a valid integer value"))) << bad;
        }
    }
    try {
        norvex::UnscrambleConfigValue(QStringLiteral("4AG1"));
    } catch (const kesta::Exception &e) {
        // The message quotes only the first bad pair, not the whole input.
        EXPECT_EQ(e.message(), QStringLiteral("'G1' is not a valid integer value"));
    }
}

TEST(PinyinInitials, EightBitInAndOutCappedAt255Bytes) {
    // ASCII passes through unchanged, while each Chinese character becomes one uppercase initial.
    EXPECT_EQ(norvex::GetPinyinInitials(QStringLiteral("张三abc").toUtf8()), QByteArray("ZSabc"));
    EXPECT_EQ(norvex::GetPinyinInitials(QByteArray()), QByteArray());
    // The input is read as a C string: the zero at index 3 ends it after the first character.
    EXPECT_EQ(norvex::GetPinyinInitials(QByteArray("\xE5\xBC\xA0\0\xE4\xB8\x89", 7)),
              QByteArray("Z")); // up to the zero

    // 300 characters would give 300 initials; the result stops at 255.
    EXPECT_EQ(norvex::GetPinyinInitials(QStringLiteral("张").repeated(300).toUtf8()), QByteArray(255, 'Z'));
    // Two-byte characters: 127 of them fit, the 128th would be cut in half.
    const QByteArray cut = norvex::GetPinyinInitials(QStringLiteral("é").repeated(200).toUtf8());
    // é takes two bytes: 127 of them make 254 bytes, and a 128th would need 256, so the output
    // stops on a character boundary rather than at byte 255.
    EXPECT_EQ(cut, QStringLiteral("é").repeated(127).toUtf8());
    // With one ASCII byte in front, 1 + 127 × 2 = 255, so the cap is reached exactly.
    EXPECT_EQ(norvex::GetPinyinInitials(("a" + QStringLiteral("é").repeated(200)).toUtf8()).size(), 255);
}

// Child processes under a file name nobody else uses: copies of sleep.
class KillProcessTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> children;

    // Kills and waits for each child so that no sleeper outlives the test, even when an
    // expectation failed partway through.
    ~KillProcessTest() override {
        for (auto &p : children) {
            p->kill();
            p->waitForFinished(testsupport::kHangGuardMs);
        }
    }

    QString copyOfSleep(const QString &name, const QString &subdir = QString()) {
        const QString folder = subdir.isEmpty() ? dir.path() : dir.path() + u'/' + subdir;
        QDir().mkpath(folder);
        const QString path = folder + u'/' + name;
        EXPECT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), path));
        // Owner-only permissions that still include execute, so the copy can be started.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // The default argument "60" keeps each sleeper alive for a minute, well past any single check.
    QProcess *start(const QString &program, const QStringList &args = {QStringLiteral("60")}) {
        auto p = std::make_unique<QProcess>();
        p->start(program, args);
        EXPECT_TRUE(p->waitForStarted(testsupport::kHangGuardMs)) << qPrintable(program);
        children.push_back(std::move(p));
        return children.back().get();
    }

    static bool ended(QProcess *p) {
        // A process ended by a signal reports CrashExit, while a sleeper that finished on its own
        // would report NormalExit.
        return p->waitForFinished(testsupport::kHangGuardMs) && p->exitStatus() == QProcess::CrashExit;
    }
    // Left alone by the calls before (it ends now).
    static bool spared(QProcess *p) { return testsupport::leftAlone(*p); }

    // The first ten hex digits of a random UUID, so names do not collide across runs or with other
    // test processes.
    static QString unique() { return QUuid::createUuid().toString(QUuid::Id128).left(10); }
};

TEST_F(KillProcessTest, MatchesFileNameOrWholePathIgnoringAsciiCase) {
    const QString name = QStringLiteral("nvxsleep-") + unique();
    const QString path = copyOfSleep(name);
    QProcess *a = start(path);
    QProcess *b = start(path);
    // The same name with an extra "x" shows that the match is on the whole name, not a prefix.
    QProcess *other = start(copyOfSleep(name + QStringLiteral("x")));

    // The all-uppercase name still matches both sleepers.
    EXPECT_TRUE(norvex::KillProcessByName(name.toUpper()));
    EXPECT_TRUE(ended(a));
    EXPECT_TRUE(ended(b));
    EXPECT_TRUE(spared(other));

    // The whole path matches too; a part of it does not.
    QProcess *c = start(path);
    EXPECT_FALSE(norvex::KillProcessByName(dir.path()));
    // Neither the folder alone nor the first five characters of the name match.
    EXPECT_FALSE(norvex::KillProcessByName(name.left(5)));
    EXPECT_TRUE(spared(c));
    QProcess *d = start(path);
    QString mixedPath = path;
    mixedPath.replace(QStringLiteral("nvxsleep"), QStringLiteral("NvXsLeEp"));
    EXPECT_TRUE(norvex::KillProcessByName(mixedPath));
    EXPECT_TRUE(ended(d));

    // false when there is nothing left to kill.
    EXPECT_FALSE(norvex::KillProcessByName(name)); // nothing left to match
}

TEST_F(KillProcessTest, NonAsciiCaseDifferenceDoesNotMatch) {
    const QString name = QStringLiteral("nvxé-") + unique();
    QProcess *p = start(copyOfSleep(name));
    QString upperAsciiOnly = name;
    for (QChar &c : upperAsciiOnly)
        if (c >= u'a' && c <= u'z') c = c.toUpper();
    // toUpper turns é into É; matching ignores case only for ASCII letters, so the sleeper
    // survives.
    EXPECT_FALSE(norvex::KillProcessByName(name.toUpper())); // É is not é
    EXPECT_TRUE(spared(p));
    // Starts the same copy again, since p is still running.
    QProcess *q = start(p->program());
    // Uppercasing only the ASCII letters keeps é, so this name matches.
    EXPECT_TRUE(norvex::KillProcessByName(upperAsciiOnly));
    EXPECT_TRUE(ended(q));
}

TEST_F(KillProcessTest, NeverTheCallersParentNorAnotherUsersProcess) {
    const QString name = QStringLiteral("nvxfamily-") + unique();
    // The parent: a shell under the same name, which starts the caller and
    // reports whether it lived on.
    QDir().mkpath(dir.path() + QStringLiteral("/caller"));
    const QString helper = dir.path() + QStringLiteral("/caller/") + name;
    // The helper is copied under the same file name as the shell below, so one call covers both
    // the caller and its parent.
    ASSERT_TRUE(QFile::copy(QStringLiteral(KILL_SELF_HELPER), helper));
    QFile::setPermissions(helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(dir.path() + QStringLiteral("/shell"));
    const QString shell = dir.path() + QStringLiteral("/shell/") + name;
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sh"), shell));
    QFile::setPermissions(shell, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Another user's process of that name, where this test may start one.
    std::unique_ptr<QProcess> foreign;
    QTemporaryDir open;
    // Only root can start a process under another user, so the foreign case runs only then.
    if (::geteuid() == 0) {
        // Other users need read and search permission on the folder to run the copy inside it.
        QFile::setPermissions(open.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                               QFile::ExeOther);
        const QString path = open.path() + u'/' + name;
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), path));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        foreign = std::make_unique<QProcess>();
        foreign->setChildProcessModifier([] {
            // Drops to uid and gid 65534 in the child before exec; if that fails the child exits
            // with 99 instead of running as root.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        });
        foreign->start(path, {QStringLiteral("60")});
        ASSERT_TRUE(foreign->waitForStarted(testsupport::kHangGuardMs)); // started: its program is the copy of sleep
    }

    QProcess parent;
    parent.start(shell,
                 {QStringLiteral("-c"), QStringLiteral("echo go | '%1' '%2'; echo parent-lived").arg(helper, name)});
    ASSERT_TRUE(parent.waitForFinished(testsupport::kHangGuardMs));
    EXPECT_EQ(parent.exitStatus(), QProcess::NormalExit);
    // "returned" is missing from the output, so the helper ended itself before printing, while its
    // parent printed after it.
    EXPECT_EQ(parent.readAllStandardOutput(), QByteArray("parent-lived\n")); // the caller never returned
    if (foreign) {
        EXPECT_TRUE(spared(foreign.get()));
    }
}

TEST_F(KillProcessTest, WalkEndsWhenItEndsTheCaller) {
    // Three processes with one file name: a sleeper, the caller, a sleeper.
    const QString name = QStringLiteral("nvxself-") + unique();
    const QString helper = dir.path() + QStringLiteral("/caller/") + name;
    QDir().mkpath(dir.path() + QStringLiteral("/caller"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KILL_SELF_HELPER), helper));
    QFile::setPermissions(helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcess *before = start(copyOfSleep(name, QStringLiteral("before")));
    QProcess *caller = start(helper, {name});
    QProcess *after = start(copyOfSleep(name, QStringLiteral("after")));
    // The test relies on the walk going in pid order: processes before the caller are ended, and
    // the walk stops when it ends the caller. Without increasing pids that order cannot be set up.
    if (!(before->processId() < caller->processId() && caller->processId() < after->processId()))
        GTEST_SKIP() << "process ids wrapped around";

    // Sends the line the helper waits for before it calls KillProcessByName.
    caller->write("go\n");
    ASSERT_TRUE(caller->waitForFinished(testsupport::kHangGuardMs));
    EXPECT_EQ(caller->exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(caller->readAllStandardOutput(), QByteArray()); // it never returned
    EXPECT_TRUE(ended(before));
    // The sleeper after the caller is still running, so the walk did not continue past the caller.
    EXPECT_TRUE(spared(after));
}

} // namespace
