/*
 * Tests how EnsureServerConfig provides the per-user configuration file: defaults written in a
 * fixed order, a program-folder template copied byte for byte, an existing file left untouched, a
 * missing profile ignored, and an unwritable target reported as an exception. Each test gets its
 * own temporary profile and program folder from the fixture. The result is read back both as raw
 * bytes and through IniFile, whose lookups here match sections and keys regardless of case and
 * fall back to the default passed in.
 */
#include "server/host/ServerConfig.h"
#include "norvex_settings.h"
#include "platform/Exception.h"
#include "platform/ini/IniFile.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using testsupport::modeOf;
using testsupport::readFile;
using testsupport::writeFile;

class EnsureServerConfigTest : public ::testing::Test {
protected:
    // Both folders are removed along with the fixture, so no test sees another's files.
    QTemporaryDir profileRoot, programRoot;
    QString profile() const { return profileRoot.path(); }
    // Ends in a slash, the form programConfigFilePath takes: "/opt/n/" gives
    // "/opt/n/ServerConfig.ini".
    QString programDir() const { return programRoot.path() + u'/'; }
    QString file() const { return norvex::configFilePath(profile()); }
    ini::IniFile config() const { return ini::IniFile(file()); }
};

TEST_F(EnsureServerConfigTest, PathsUnderTheProfile) {
    EXPECT_EQ(norvex::userDataDir(QStringLiteral("/home/a")), QStringLiteral("/home/a/Velmaro.NET"));
    EXPECT_EQ(norvex::configFilePath(QStringLiteral("/home/a")),
              QStringLiteral("/home/a/Velmaro.NET/Serverconfig.ini"));
    EXPECT_EQ(norvex::logDir(QStringLiteral("/home/a")), QStringLiteral("/home/a/Velmaro.NET/Log"));
    EXPECT_EQ(norvex::defaultBackupDir(QStringLiteral("/home/a")), QStringLiteral("/home/a/Velmaro.NET/Databack"));
    EXPECT_EQ(norvex::programConfigFilePath(QStringLiteral("/opt/n/")), QStringLiteral("/opt/n/ServerConfig.ini"));
}

TEST_F(EnsureServerConfigTest, FreshProfileGetsTheDefaultsInOrder) {
    norvex::EnsureServerConfig(profile(), programDir());
    // The exact bytes are compared: LF line endings, this key order, and empty values for the two
    // folder keys.
    const QByteArray expected = QByteArray("[SYSTEM]\nPORT=8098\nAutoRun=1\n[DATABASE]\nSERVER=127.0.0.1,1433\n"
                                           "DBNAME=phonecall\nUSERNAME=") +
                                norvex::settings::kDefaultDbUser +
                                "\nPASSWORD=" + norvex::settings::kDefaultDbPassword +
                                "\ndatabaseback=1\nbackDay=1\ndatabackdir=\nbackdir=\n";
    EXPECT_EQ(readFile(file()), expected);
    // Owner-only, since the file holds the database user name and password.
    EXPECT_EQ(modeOf(file()), mode_t(0600));

    // Read through the other spellings, with the readers' defaults.
    const ini::IniFile ini = config();
    // Lower-case names still find PORT; 8099 is chosen to differ from the stored 8098, so a
    // fallback to the default would show.
    EXPECT_EQ(ini.readInteger(QStringLiteral("system"), QStringLiteral("port"), 8099), 8098);
    EXPECT_TRUE(ini.readBool(QStringLiteral("SYSTEM"), QStringLiteral("AutoRun"), false));
    // backDay=1 reads as true; the test relies on this key, not on databaseback.
    EXPECT_TRUE(ini.readBool(QStringLiteral("database"), QStringLiteral("backday"), false));
    EXPECT_FALSE(ini.valueExists(QStringLiteral("database"), norvex::kKeyProvider)); // means SQL Server
}

TEST_F(EnsureServerConfigTest, TemplateIsCopiedUnchangedAndPrivate) {
    // CRLF endings and keys the defaults never write show that the copy is byte-exact rather than
    // rewritten.
    const QByteArray tmpl = "[SYSTEM]\r\nPORT=9000\r\n[DATABASE]\r\nPROVIDER=SQLite\r\nUSERNAME=D47F\r\n";
    writeFile(programDir() + QStringLiteral("ServerConfig.ini"), tmpl);
    ::chmod(QFile::encodeName(programDir() + QStringLiteral("ServerConfig.ini")).constData(), 0644);

    norvex::EnsureServerConfig(profile(), programDir());
    EXPECT_EQ(readFile(file()), tmpl);
    // The copy ends up 0600 although the template was 0644, so the template's mode is not carried
    // over.
    EXPECT_EQ(modeOf(file()), mode_t(0600));
    EXPECT_EQ(config().readInteger(norvex::kSectionSystem, norvex::kKeyPort, 8099), 9000);
}

TEST_F(EnsureServerConfigTest, ExistingFileIsNeverChanged) {
    writeFile(programDir() + QStringLiteral("ServerConfig.ini"), "[SYSTEM]\nPORT=9000\n");
    ASSERT_TRUE(QDir().mkdir(norvex::userDataDir(profile())));
    // An invalid port value that the function would have to replace if it rewrote existing files.
    writeFile(file(), "[system]\nport=abc\n");

    norvex::EnsureServerConfig(profile(), programDir());
    EXPECT_EQ(readFile(file()), "[system]\nport=abc\n");
    // Letters and a missing key both read as the reader's default.
    EXPECT_EQ(config().readInteger(norvex::kSectionSystem, norvex::kKeyPort, 8099), 8099);
    // databaseback is absent from this file, so the default false is returned.
    EXPECT_FALSE(config().readBool(norvex::kSectionDatabase, norvex::kKeyDatabaseBack, false));
}

TEST_F(EnsureServerConfigTest, MissingProfileIsSilent) {
    const QString gone = profile() + QStringLiteral("/no/such/home");
    EXPECT_NO_THROW(norvex::EnsureServerConfig(gone, programDir()));
    // Nothing is created along the missing path.
    EXPECT_FALSE(QFileInfo::exists(norvex::userDataDir(gone)));
    EXPECT_EQ(
        ini::IniFile(norvex::configFilePath(gone)).readInteger(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), 8099),
        8099);
}

TEST_F(EnsureServerConfigTest, UnwritableDefaultRaisesNamingTheFile) {
    // A dangling link in place of the file: no file exists, none can be written.
    ASSERT_TRUE(QDir().mkdir(norvex::userDataDir(profile())));
    // The link points into a folder that does not exist, so the file counts as missing but writing
    // through the link fails.
    ASSERT_TRUE(QFile::link(profile() + QStringLiteral("/missing/Serverconfig.ini"), file()));
    try {
        norvex::EnsureServerConfig(profile(), programDir());
        FAIL() << "no error";
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.className(), QStringLiteral("EIniFileException"));
        // The message names the per-user file path, not the link target.
        EXPECT_EQ(e.message(), QStringLiteral("Unable to write to ") + file());
    }
}

} // namespace
