// Contact import: 10,000 sheet rows into a table of 100,000 contacts, once as
// the import runs them (bound, indexed lookups, batched commits) and once with
// the statements written out as text, each committed on its own; both must
// leave the same rows. Export: 50,000 listed tasks to .xls, read back by xlrd.
//   bench_batchtools [folder]   (default: a temporary folder beside the program)
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/spreadsheet/XlsWriter.h"
#include "platform/text/Pinyin.h"
#include "server/batch/CallTaskBrowser.h"
#include "server/batch/ContactImport.h"
#include "server/database/Database.h"
#include "tests/batchtools/ContactReference.h"
#include "tests/support/SqliteSettings.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

using namespace norvex::batch;

namespace {

// Splitting on an empty string with SkipEmptyParts yields one entry per character.
const QStringList kSurnames =
    QString::fromUtf8(
        "王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田董袁潘于蒋蔡余杜叶程苏魏吕丁任沈")
        .split(QString(), Qt::SkipEmptyParts);
const QStringList kGiven = QString::fromUtf8("伟芳娜敏静丽强磊军洋勇艳杰娟涛明超秀霞平刚桂英华玉兰萍红鹏飞")
                               .split(QString(), Qt::SkipEmptyParts);

// One surname and one given character, with a second given character half the time.
QString randomName(QRandomGenerator &rng) {
    QString n = kSurnames[rng.bounded(kSurnames.size())] + kGiven[rng.bounded(kGiven.size())];
    if (rng.bounded(2)) n += kGiven[rng.bounded(kGiven.size())];
    return n;
}

// "13" and nine zero-padded digits, always eleven characters: a draw of 42 gives "13000000042".
QString mobile(QRandomGenerator &rng) {
    return QStringLiteral("13%1").arg(rng.bounded(1000000000), 9, 10, QChar(u'0'));
}

double seconds(const QElapsedTimer &t) { return double(t.nsecsElapsed()) / 1e9; }

} // namespace

int main(int argc, char **argv) {
    norvex::InstallDatabase();
    // Keeps a platform already set, otherwise uses offscreen.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // Made beside the program even when a folder argument is given; it is then left unused.
    QTemporaryDir tmp(QCoreApplication::applicationDirPath() + QStringLiteral("/bench-batchtools-XXXXXX"));
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : tmp.path();
    // A fixed seed makes every run build the same contacts, sheet and tasks, provided the draws
    // below keep their order.
    QRandomGenerator rng(2024);

    // The table of 100,000 contacts, made once and copied for both runs.
    QStringList stored;
    {
        db::Connection base(QStringLiteral("base"));
        base.setSettings(testsupport::newSqliteIn(folder, QStringLiteral("base")));
        base.open();
        {
            QSqlDatabase db = base.forThisThread();
            // Groups 11 and 12, under pid 6, carry the names the sheet refers to; every contact
            // goes into group 11.
            db::exec(db,
                     QStringLiteral("insert into coustgroup (id,pid,groupname) values (11,6,'客户'),(12,6,'供应商')"));
            // All 100,000 inserts share one transaction and one prepared statement; each mobile is
            // kept in stored so a tenth of the sheet can reuse it.
            db.transaction();
            QSqlQuery q(db);
            q.prepare(QStringLiteral("insert into coustinfo (SGroup,pid,sName,Phone,Shouji,Fax,Otherphone,creuser) "
                                     "values (11,6,?,?,?,?,?,?)"));
            for (int i = 0; i < 100000; ++i) {
                const QString m = mobile(rng);
                stored << m;
                q.addBindValue(randomName(rng));
                // About two thirds get an 0571 phone, one in ten a fax, one in twenty a second
                // mobile; creuser cycles agent0 to agent9.
                q.addBindValue(rng.bounded(3) ? QStringLiteral("0571%1").arg(rng.bounded(100000000), 8, 10, QChar(u'0'))
                                              : QString());
                q.addBindValue(m);
                q.addBindValue(rng.bounded(10)
                                   ? QString()
                                   : QStringLiteral("0571%1").arg(rng.bounded(100000000), 8, 10, QChar(u'0')));
                q.addBindValue(rng.bounded(20) ? QString() : mobile(rng));
                q.addBindValue(QStringLiteral("agent%1").arg(i % 10));
                if (!q.exec()) {
                    std::fprintf(stderr, "fill failed\n");
                    return 1;
                }
            }
            db.commit();
        }
        // Closed before base.db is copied below.
        base.close();
    }
    // QFile::copy does not overwrite an existing file, so old copies are removed first; both runs
    // then start from identical tables.
    for (const char *copy : {"fast.db", "reference.db"}) {
        QFile::remove(folder + u'/' + QString::fromLatin1(copy));
        QFile::copy(folder + QStringLiteral("/base.db"), folder + u'/' + QString::fromLatin1(copy));
    }

    // The sheet: names met before and new ones, shared and fresh numbers, known,
    // unknown and missing groups.
    QVector<QStringList> rows;
    const QStringList groups{QStringLiteral("客户"), QStringLiteral("供应商"), QStringLiteral("没有的组")};
    // About 30% of rows reuse a random name, which may match a stored one, the rest get a new
    // name; one in twenty has no group, the others a known or an unknown group; one in ten reuses
    // a stored mobile.
    for (int i = 0; i < 10000; ++i) {
        QStringList c;
        c << (rng.bounded(10) < 3 ? randomName(rng) : QStringLiteral("新客户%1").arg(i));
        c << (rng.bounded(20) == 0 ? QString() : groups[rng.bounded(groups.size())]);
        c << QStringLiteral("公司%1").arg(i) << QStringLiteral("销售部") << QStringLiteral("经理") << QString()
          << QString() << QStringLiteral("杭州市");
        c << QStringLiteral("0571%1").arg(rng.bounded(100000000), 8, 10, QChar(u'0'));
        c << (rng.bounded(10) == 0 ? stored[rng.bounded(stored.size())] : mobile(rng));
        c << QString() << QString() << QString() << QStringLiteral("%1").arg(10000 + i) << QString() << QString()
          << QStringLiteral("备注");
        rows << c;
    }
    // The counts 3334, 3333 and 3333 add up to the 10,000 sheet rows.
    ImportUserArray users{{QStringLiteral("zhang"), 3334, 0, 0},
                          {QStringLiteral("li"), 3333, 0, 0},
                          {QStringLiteral("wang"), 3333, 0, 0}};
    computeRuns(users);
    // Both runs get the same two flags.
    const bool sameNames = true, duplicates = false;

    // The pinyin reader is made once per program (a quarter of a second); not
    // part of either run.
    text::pinyinInitials(QStringLiteral("王伟"));

    db::Connection fast(QStringLiteral("UniConnection1"));
    fast.setSettings(testsupport::newSqliteIn(folder, QStringLiteral("fast")));
    fast.open();
    QStringList log;
    QElapsedTimer t;
    t.start();
    int storedFast = 0;
    {
        const ContactRunSetup setup(fast);
        BatchWriter writer(fast.forThisThread(), 4000);
        RowContext context(writer);
        ContactImportSteps steps(context, [&log](const QString &s) { log << s; });
        RowAgentLookup lookup(users);
        // Rows are numbered from 1 for the agent lookup and read from p - 1; after each row the
        // writer commits once its batch of 4000 is full, and finish() commits the rest.
        for (int p = 1; p <= rows.size(); ++p) {
            const QString agent = lookup.agentOf(p);
            storedFast += steps.importRow(rows[p - 1], agent, {sameNames, duplicates}) ? 1 : 0;
            writer.commitIfFull();
        }
        writer.finish();
    }
    const double fastSeconds = seconds(t);

    db::Connection reference(QStringLiteral("reference"));
    reference.setSettings(testsupport::newSqliteIn(folder, QStringLiteral("reference")));
    reference.open();
    t.restart();
    // The reference run works on its own copy, reference.db, and returns its own count of stored
    // rows.
    const int storedReference = contactref::importRows(reference.forThisThread(), rows, users, sameNames, duplicates);
    const double referenceSeconds = seconds(t);

    // The two runs must leave equal contact lists, whatever their speed.
    const bool same = contactref::contactsOf(fast.forThisThread()) == contactref::contactsOf(reference.forThisThread());
    std::printf("contact import, 10,000 rows into 100,000 contacts (%d stored, %d stored by the reference)\n",
                storedFast, storedReference);
    std::printf("  batched, indexed:          %8.3f s\n", fastSeconds);
    std::printf("  text statements, per row:  %8.3f s\n", referenceSeconds);
    std::printf("  speed-up %.1fx (target at least 20x); same rows afterwards: %s; log lines: %lld\n",
                referenceSeconds / fastSeconds, same ? "yes" : "NO", qlonglong(log.size()));

    // The export of 50,000 listed tasks.
    {
        QSqlDatabase db = fast.forThisThread();
        db::exec(db, QStringLiteral("insert into tuser (aname,lineid) values ('zhang','801')"));
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("insert into calltask (callname,callnumber,address,ots,ots2,lineid) "
                                 "values (?,?,?,?,?,'801')"));
        for (int i = 0; i < 50000; ++i) {
            q.addBindValue(randomName(rng));
            q.addBindValue(mobile(rng));
            q.addBindValue(QStringLiteral("杭州市西湖区文三路%1号").arg(i));
            q.addBindValue(QStringLiteral("数据%1").arg(i % 97));
            q.addBindValue(i % 3 ? QString() : QStringLiteral("VIP"));
            q.exec();
        }
        db.commit();
    }
    TaskGrid grid;
    t.restart();
    // Listing the tasks by a bound line filter is timed apart from writing the file.
    grid.load(fast, {QStringLiteral("(lineid=?)"), {QStringLiteral("801")}});
    const double listSeconds = seconds(t);
    const QString out = folder + QStringLiteral("/tasks.xls");
    t.restart();
    spreadsheet::writeXlsFile(out, sheetOfGrid(*grid.rows(), 1));
    const double exportSeconds = seconds(t);

    QProcess check;
    // xlrd prints the row count, the column count, the header's first cell and the cell in sheet
    // row 50000, column 2.
    check.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"),
                 QStringLiteral("import sys, xlrd\n"
                                "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                                "print(s.nrows, s.ncols, s.cell_value(0, 0), s.cell_value(50000, 2))\n"),
                 out});
    check.waitForFinished(300000);
    const QString seen = QString::fromUtf8(check.readAllStandardOutput()).trimmed();
    // 50,001 rows are the header and the 50,000 tasks; sheet row 50000 sits one below grid row
    // 49999 because of the header, and its column 2 is checked against grid column 3.
    const QString expected = QStringLiteral("50001 6 姓名 ") + grid.rows()->cell(49999, 3);
    std::printf("export of 50,000 tasks: listing %.3f s, sheet and file %.3f s, %lld bytes\n", listSeconds,
                exportSeconds, qlonglong(QFile(out).size()));
    std::printf("  xlrd reads: %s (%s)\n", qPrintable(seen), seen == expected ? "as listed" : "DIFFERENT");
    // Succeeds only with identical contacts, an export xlrd reads as listed, and a speed-up of at
    // least 20.
    return same && seen == expected && referenceSeconds / fastSeconds >= 20 ? 0 : 1;
}
