/*
 * Checks ini::IniFile against a file in a temporary folder: reading strings, numbers and flags
 * with names in any case, edits that keep the rest of the file byte for byte, the mode of new and
 * existing files, UTF-8 with a byte-order mark read and written through a symlink, errors raised
 * as kesta::Exception, a full disk and concurrent writers. Each test writes its input with
 * writeFile() and compares the raw bytes that readFile() gets back.
 */
#include "platform/ini/IniFile.h"
#include "platform/Exception.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Every program of this folder works in the C.UTF-8 locale, whatever the
// caller's environment says, so the expected bytes below hold.
[[maybe_unused]] const bool kLocaleSet = [] { return ::setenv("LC_ALL", "C.UTF-8", 1) == 0; }();

using testsupport::modeOf;
using testsupport::readFile;
using testsupport::writeFile;

// Each test gets a fresh temporary folder, removed with the fixture; path() names the file inside
// it, which a test creates or leaves missing.
class IniFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.path() + QStringLiteral("/test.ini"); }
};

// The sample mixes a comment, padded values, hexadecimal in both the $ and the 0x form, numbers
// out of the int range, a line without '=' and a second [system] section whose Port=1 is never
// read, since SYSTEM/PORT reads 8098 from the first one.
const QByteArray kSample = "; settings\n"
                           "[System]\n"
                           "Port = 8098 \n"
                           "autorun=1\n"
                           "Quoted=  \"C:\\some dir\"  \n"
                           "Spaced=a = b\n"
                           "Empty=\n"
                           "Hex1=0x1F\n"
                           "Hex2=$ff\n"
                           "Hex3=0XfF\n"
                           "HexAll=$FFFFFFFF\n"
                           "Neg=-12\n"
                           "Plus=+7\n"
                           "Word=abc\n"
                           "Mixed=12abc\n"
                           "TooBig=2147483648\n"
                           "Min=-2147483648\n"
                           "HexOnly=$\n"
                           "Two=2\n"
                           "Zero=0\n"
                           "NoEquals\n"
                           "[DATABASE]\n"
                           "backday=0\n"
                           "[system]\n"
                           "Port=1\n";

TEST_F(IniFileTest, ReadsValuesAsTheProfileRoutinesDo) {
    writeFile(path(), kSample);
    const ini::IniFile ini(path());

    struct Text {
        const char *section, *key, *expected;
    };
    // "dflt" marks a miss: a comment line and a line without '=' are no keys, and a section not in
    // the file reads the default too.
    const Text texts[] = {
        {"SYSTEM", "PORT", "8098"},               // names without case, value trimmed
        {"system", "Quoted", "\"C:\\some dir\""}, // quotes mean nothing
        {"System", "spaced", "a = b"},            // the first '=' separates
        {"System", "Empty", ""},
        {"System", "Missing", "dflt"},
        {"Other", "Port", "dflt"},
        {"System", "NoEquals", "dflt"}, // a line without '=' is no entry
        {"System", "; settings", "dflt"},
        {"Database", "BackDay", "0"},
    };
    for (const Text &t : texts)
        EXPECT_EQ(ini.readString(t.section, t.key, QStringLiteral("dflt")), QString::fromUtf8(t.expected))
            << t.section << "/" << t.key;

    struct Number {
        const char *key;
        int expected;
    };
    // Hex1 0x1F is 31; $FFFFFFFF wraps to -1 in 32 bits; 2147483648 is one above the int range, so
    // it gives the default 99. INT_MIN is written -2147483647 - 1 because 2147483648 alone is no
    // int literal. Text, trailing letters, a bare '$', an empty value and a quoted value all give
    // 99.
    const Number numbers[] = {
        {"Port", 8098}, {"Hex1", 31},    {"Hex2", 255},  {"Hex3", 255},  {"HexAll", -1},           {"Neg", -12},
        {"Plus", 7},    {"Word", 99},    {"Mixed", 99},  {"TooBig", 99}, {"Min", -2147483647 - 1}, {"HexOnly", 99},
        {"Empty", 99},  {"Missing", 99}, {"Quoted", 99},
    };
    for (const Number &n : numbers)
        EXPECT_EQ(ini.readInteger(QStringLiteral("system"), QString::fromUtf8(n.key), 99), n.expected) << n.key;

    struct Flag {
        const char *key;
        bool dflt, expected;
    };
    // Any number other than 0 reads as true; text that is no number gives back the default,
    // whichever it is.
    const Flag flags[] = {
        {"Two", false, true}, {"Zero", true, false},   {"autorun", false, true},  {"Word", false, false},
        {"Word", true, true}, {"Missing", true, true}, {"Missing", false, false},
    };
    for (const Flag &f : flags)
        EXPECT_EQ(ini.readBool(QStringLiteral("SYSTEM"), QString::fromUtf8(f.key), f.dflt), f.expected) << f.key;

    EXPECT_TRUE(ini.sectionExists(QStringLiteral("database")));
    EXPECT_FALSE(ini.sectionExists(QStringLiteral("PBX")));
    // An entry with nothing after '=' exists; a line without '=' does not.
    EXPECT_TRUE(ini.valueExists(QStringLiteral("SYSTEM"), QStringLiteral("empty")));
    EXPECT_FALSE(ini.valueExists(QStringLiteral("SYSTEM"), QStringLiteral("NoEquals")));
}

// A file that is not there is no error: every read gives its default and no section exists.
TEST_F(IniFileTest, MissingFileReadsDefaults) {
    const ini::IniFile ini(path());
    EXPECT_EQ(ini.readInteger(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), 8099), 8099);
    EXPECT_EQ(ini.readString(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("x")), QStringLiteral("x"));
    EXPECT_FALSE(ini.sectionExists(QStringLiteral("SYSTEM")));
}

TEST_F(IniFileTest, WritesKeepEverythingElse) {
    // The input uses CRLF line ends and a blank line before [Database], so the expected bytes show
    // that both are kept.
    writeFile(path(), "; note\r\n[System]\r\nPort=1\r\nAutoRun=0\r\n\r\n[Database]\r\nServer=x\r\n");
    ini::IniFile ini(path());
    ini.writeInteger(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), 8098);  // spelling of file kept
    // The new key goes after the section's last entry, above the blank line, and takes the file's
    // CRLF ends.
    ini.writeBool(QStringLiteral("system"), QStringLiteral("updateDB"), true); // new key ends its section
    ini.writeBool(QStringLiteral("DATABASE"), QStringLiteral("databaseback"), false);
    // A section not in the file is appended at its end.
    ini.writeString(QStringLiteral("PBX"), QStringLiteral("RecfileDir"), QStringLiteral("/srv/rec"));
    EXPECT_EQ(readFile(path()), "; note\r\n[System]\r\nPort=8098\r\nAutoRun=0\r\nupdateDB=1\r\n\r\n"
                                "[Database]\r\nServer=x\r\ndatabaseback=0\r\n[PBX]\r\nRecfileDir=/srv/rec\r\n");

    ini.deleteKey(QStringLiteral("system"), QStringLiteral("autorun"));
    // Deleting a key that is not there changes nothing.
    ini.deleteKey(QStringLiteral("system"), QStringLiteral("nothing"));
    // Erasing a section takes its header and all its lines; the blank line above it belongs to
    // [System] and stays.
    ini.eraseSection(QStringLiteral("database"));
    EXPECT_EQ(readFile(path()),
              "; note\r\n[System]\r\nPort=8098\r\nupdateDB=1\r\n\r\n[PBX]\r\nRecfileDir=/srv/rec\r\n");
}

TEST_F(IniFileTest, NewFileIsPrivateAndExistingModeIsKept) {
    ini::IniFile ini(path());
    ini.writeString(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), QStringLiteral("8098"));
    // A file that did not exist is made with LF line ends, the names spelled as passed, and mode
    // 0600.
    EXPECT_EQ(readFile(path()), "[SYSTEM]\nPORT=8098\n");
    EXPECT_EQ(modeOf(path()), mode_t(0600));

    // A mode changed by hand must survive the next write.
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0640), 0);
    ini.writeString(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), QStringLiteral("1"));
    EXPECT_EQ(modeOf(path()), mode_t(0640));
    // No temporary file stays behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("test.ini")});
}

TEST_F(IniFileTest, Utf8WithBomAndSymlinkedFile) {
    // The file starts with a UTF-8 byte-order mark and uses CRLF; both must come back unchanged
    // after the write.
    writeFile(path(), QByteArray("\xEF\xBB\xBF[DATABASE]\r\nDBNAME=电话\r\n"));
    const QString link = dir.path() + QStringLiteral("/link.ini");
    ASSERT_TRUE(QFile::link(path(), link));
    ini::IniFile ini(link);
    EXPECT_EQ(ini.readString(QStringLiteral("database"), QStringLiteral("dbname"), QString()), QStringLiteral("电话"));
    ini.writeString(QStringLiteral("DATABASE"), QStringLiteral("SERVER"), QStringLiteral("主机"));
    // Writing through the link changes the target file, while the link itself stays a link.
    EXPECT_TRUE(QFileInfo(link).isSymLink()); // the link stays, its target changes
    EXPECT_EQ(readFile(path()), QByteArray("\xEF\xBB\xBF[DATABASE]\r\nDBNAME=电话\r\nSERVER=主机\r\n"));
}

TEST_F(IniFileTest, FailedWriteRaisesNamingTheFile) {
    // A folder that does not exist makes the write fail.
    const QString missing = dir.path() + QStringLiteral("/no-such-folder/x.ini");
    ini::IniFile ini(missing);
    try {
        ini.writeString(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), QStringLiteral("1"));
        FAIL() << "no error";
    } catch (const kesta::Exception &e) {
        // The exception carries a class name and a message naming the path as it was given.
        EXPECT_EQ(e.className(), QStringLiteral("EIniFileException"));
        EXPECT_EQ(e.message(), QStringLiteral("Unable to write to ") + missing);
    }

    // A value with a line break would inject entries: refused, file untouched.
    writeFile(path(), "[SYSTEM]\nPORT=1\n");
    ini::IniFile good(path());
    EXPECT_THROW(good.writeString(QStringLiteral("SYSTEM"), QStringLiteral("backdir"),
                                  QStringLiteral("/tmp\n[DATABASE]\nPASSWORD=00")),
                 kesta::Exception);
    EXPECT_EQ(readFile(path()), "[SYSTEM]\nPORT=1\n");
}

TEST_F(IniFileTest, AFullDiskLeavesTheOldFileOrNone) {
    writeFile(path(), "[SYSTEM]\nPORT=1\n");
    const QString fresh = dir.path() + QStringLiteral("/fresh.ini");
    {
        // With a limit of 0 bytes every write that would grow a file fails, as on a full disk; the
        // limit is lifted when `full` goes at the end of the block, before the checks below.
        const testsupport::FileSizeLimit full(0);
        EXPECT_THROW(
            ini::IniFile(path()).writeString(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), QStringLiteral("2")),
            kesta::Exception);
        // The second writer has no file to fall back on, so it must leave none behind.
        EXPECT_THROW(
            ini::IniFile(fresh).writeString(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), QStringLiteral("2")),
            kesta::Exception);
    }
    EXPECT_EQ(readFile(path()), "[SYSTEM]\nPORT=1\n");
    // Neither the new file nor a copy on its way stays behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("test.ini")});
}

// Eight threads write 40 keys each into the three sections S0 to S2 (t % 3), odd threads by the
// plain path and even ones by the "/./" spelling, so a lost update between writers on either
// spelling would show.
TEST_F(IniFileTest, ConcurrentWritersLoseNoKeys) {
    constexpr int kThreads = 8, kKeys = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            // Different spellings of the same path share one writer lock.
            ini::IniFile ini(t % 2 ? path() : dir.path() + QStringLiteral("/./test.ini"));
            for (int k = 0; k < kKeys; ++k)
                ini.writeInteger(QStringLiteral("S%1").arg(t % 3), QStringLiteral("k%1_%2").arg(t).arg(k),
                                 t * 1000 + k);
        });
    }
    for (auto &th : threads) th.join();
    const ini::IniFile ini(path());
    // Names are read back in another case (s0, K3_7) than written, so lookups that ignore case are
    // checked too.
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            ASSERT_EQ(ini.readInteger(QStringLiteral("s%1").arg(t % 3), QStringLiteral("K%1_%2").arg(t).arg(k), -1),
                      t * 1000 + k)
                << t << " " << k;
    // One line per key plus one header per section: 8 × 40 + 3 = 323 line breaks, so no key or
    // section was written twice.
    EXPECT_EQ(readFile(path()).count('\n'), kThreads * kKeys + 3);
}

} // namespace
