// The Access reader on a real file: the sample database that Free Pascal's
// database units ship (Debian package fp-units-db).
#include "platform/Exception.h"
#include "platform/mdb/AccessDatabase.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Runs a program to its end, waiting up to 120 seconds, and returns its standard output. A
// timeout, a crash or a nonzero exit returns a null string, which callers test with isNull.
QString run(const QString &program, const QStringList &args, const QString &dir = QString()) {
    QProcess p;
    if (!dir.isEmpty()) p.setWorkingDirectory(dir);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The gzipped sample: from the installed package, else from its .deb fetched
// with apt-get download. Empty when neither can be had.
QString findSampleGz(const QString &work) {
    // The installed package's docs are tried first. Each versioned folder is looked at, and the
    // first one holding the sample wins.
    const QString docs = QStringLiteral("/usr/share/doc/fp-units-db");
    for (const QString &version : QDir(docs).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString f = docs + QLatin1Char('/') + version + QStringLiteral("/examples/odbc/testodbc.mdb.gz");
        if (QFile::exists(f)) return f;
    }
    // The files lie in the versioned package the metapackage depends on.
    QString package = QStringLiteral("fp-units-db");
    // The output's lines name the dependencies of the metapackage. If none matches, the
    // metapackage's own name is downloaded.
    const QString depends = run(QStringLiteral("apt-cache"), {QStringLiteral("depends"), package});
    for (const QString &line : depends.split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        // "Depends: " is 9 characters, so mid(9) keeps the package name that follows it. When
        // several lines match, the last one wins.
        if (t.startsWith(QStringLiteral("Depends: fp-units-db-"))) package = t.mid(9);
    }
    // The .deb is downloaded into the work folder. If the download fails the search ends with no
    // sample.
    if (run(QStringLiteral("apt-get"), {QStringLiteral("download"), package}, work).isNull()) return {};
    const QStringList debs = QDir(work).entryList({QStringLiteral("*.deb")});
    if (debs.isEmpty()) return {};
    const QString root = work + QStringLiteral("/root");
    // Unpacks the first .deb found into root without installing it.
    if (run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), work + QLatin1Char('/') + debs.front(), root}).isNull())
        return {};
    QProcess find;
    find.start(QStringLiteral("find"), {root, QStringLiteral("-name"), QStringLiteral("testodbc.mdb.gz")});
    find.waitForFinished();
    // The first path that find prints, trimmed. It is empty when nothing matched, and the caller
    // then treats the sample as unavailable.
    return QString::fromLocal8Bit(find.readAllStandardOutput()).split(QLatin1Char('\n')).value(0).trimmed();
}

class AccessFileTest : public ::testing::Test {
protected:
    // Runs once for the whole suite: it finds the sample and unpacks it into a temporary folder
    // shared by all its tests. sample_ stays empty on any failure, and SetUp then skips every
    // test.
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        const QString gz = findSampleGz(dir_->path());
        if (gz.isEmpty()) return;
        QProcess unzip;
        // gzip -dc writes to standard output, which goes straight into the .mdb file.
        unzip.setStandardOutputFile(dir_->path() + QStringLiteral("/testodbc.mdb"));
        unzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), gz});
        // sample_ is set only after gzip has ended with exit code 0, so a file cut short is never
        // used.
        if (unzip.waitForFinished() && unzip.exitCode() == 0) sample_ = dir_->path() + QStringLiteral("/testodbc.mdb");
    }
    static void TearDownTestSuite() {
        // Deleting the QTemporaryDir removes the folder and the unpacked sample with it.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (sample_.isEmpty()) GTEST_SKIP() << "the sample .mdb of fp-units-db cannot be had here";
    }
    static inline QTemporaryDir *dir_ = nullptr;
    static inline QString sample_;
};

TEST_F(AccessFileTest, ListsItsTables) {
    mdb::AccessFile f(sample_);
    EXPECT_EQ(f.tableNames(), QStringList{QStringLiteral("FPdev")});
}

// The table and column names are given in another case than the file's, and in an order unlike the
// file's.
TEST_F(AccessFileTest, ReadsTheTextColumnsAskedForInTheirOrder) {
    mdb::AccessFile f(sample_);
    // Names match without case; columns come back in the order asked for.
    std::unique_ptr<mdb::RowReader> rows = f.select(
        QStringLiteral("fpdev"), {QStringLiteral("username"), QStringLiteral("INSTEMAIL"), QStringLiteral("Id")});
    QList<QStringList> all;
    QStringList row;
    while (rows->next(row)) all.append(row);
    // All eight rows of the sample table are read.
    ASSERT_EQ(all.size(), 8);
    EXPECT_EQ(all.front(), (QStringList{QStringLiteral("Michael Van Canneyt"),
                                        QStringLiteral("Michael@tfdec1.fys.kuleuven.ac.be"), QStringLiteral("1")}));
    EXPECT_EQ(all.back(),
              (QStringList{QStringLiteral("Jonas Maebe"), QStringLiteral("jmaebe@mail.dma.be"), QStringLiteral("6")}));
    // A reader that has reached the end keeps answering false.
    EXPECT_FALSE(rows->next(row)); // stays past the end
}

// The reader is made in an inner scope, so the AccessFile is destroyed before the first row is
// read.
TEST_F(AccessFileTest, ReaderKeepsTheFileOpenAfterTheFileObjectGoes) {
    std::unique_ptr<mdb::RowReader> rows;
    {
        mdb::AccessFile f(sample_);
        rows = f.select(QStringLiteral("FPdev"), {QStringLiteral("UserName")});
    }
    QStringList row;
    ASSERT_TRUE(rows->next(row));
    EXPECT_EQ(row, QStringList{QStringLiteral("Michael Van Canneyt")});
}

TEST_F(AccessFileTest, MissingTableOrColumnIsAnError) {
    mdb::AccessFile f(sample_);
    try {
        // A table that does not exist raises EDatabaseError, and its message names the table.
        f.select(QStringLiteral("dm_mobile"), {QStringLiteral("mobilenumber")});
        FAIL() << "no error";
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.className(), QStringLiteral("EDatabaseError"));
        EXPECT_TRUE(e.message().contains(QStringLiteral("dm_mobile")));
    }
    try {
        // A missing column is reported by name even when the other requested column exists.
        f.select(QStringLiteral("FPdev"), {QStringLiteral("UserName"), QStringLiteral("mobilearea")});
        FAIL() << "no error";
    } catch (const kesta::Exception &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("mobilearea")));
    }
}

// The connection's open source serves selects just like an AccessFile.
TEST_F(AccessFileTest, ConnectionOpensOnlyAReadableAccessFile) {
    mdb::AccessConnection c(QStringLiteral("UniConnection3"));
    c.setDatabase(sample_);
    c.open();
    EXPECT_TRUE(c.connected());
    QStringList row;
    EXPECT_TRUE(c.source()->select(QStringLiteral("FPdev"), {QStringLiteral("id")})->next(row));
    // Data.mdb does not exist in the folder. Setting it closes the connection without opening the
    // new file.
    c.setDatabase(dir_->path() + QStringLiteral("/Data.mdb")); // another file: closed first
    EXPECT_FALSE(c.connected());
}

} // namespace

// Without the sample: files that are missing or not Access databases.
TEST(AccessConnection, MissingOrForeignFileDoesNotOpen) {
    // Two paths must both fail to open and leave the connection closed: one that does not exist,
    // and a 4096-byte file of 'x' that is no Access database.
    QTemporaryDir dir;
    const QString text = dir.path() + QStringLiteral("/Data.mdb");
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    for (const QString &path : {dir.path() + QStringLiteral("/none.mdb"), text}) {
        mdb::AccessConnection c(QStringLiteral("UniConnection3"));
        c.setDatabase(path);
        EXPECT_THROW(c.open(), kesta::Exception) << qPrintable(path);
        EXPECT_FALSE(c.connected());
    }
}
