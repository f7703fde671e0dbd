// The call-task import of a 60,000-row sheet over 10 agents, written in batches
// and, in the same run, with one autocommitted statement per row; then both again
// with row 30,000 refused. Prints the times, their ratio and whether the two ways
// left the same rows. Also the time to read the sheet into the preview.
//
//   bench_batch_import [rows] [folder]   (defaults: 60000, a new folder here)
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/spreadsheet/XlsReader.h"
#include "server/batch/CallTaskImportWindow.h"
#include "server/database/Database.h"
#include "tests/support/SqliteSettings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace norvex::batch;

namespace {

// Reads every calltask row in id order as one string of eight columns joined by '|', so two runs
// compare with a plain list equality that also checks insertion order; a NULL and an empty text
// both come out empty and compare equal.
QStringList rowsOf(db::Connection &c) {
    QStringList out;
    QSqlQuery q = db::exec(c, QStringLiteral("select callname,callnumber,address,ots,ots2,lineid,creuser,calljg "
                                             "from calltask order by id"));
    while (q.next()) {
        QStringList row;
        for (int i = 0; i < 8; ++i) row << q.value(i).toString();
        out << row.join(u'|');
    }
    return out;
}

// One run's outcome: the seconds the import click took, the calltask rows it left, and the text of
// the first message box it raised, which serves as the summary.
struct Result {
    double seconds;
    QStringList rows;
    QString summary;
};

} // namespace

int main(int argc, char **argv) {
    norvex::InstallDatabase();
    // Without a display the windows are still shown, on the offscreen platform, unless the caller
    // chose another.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("bench"));
    // A non-numeric argument gives atoi's 0 rows.
    const int rows = argc > 1 ? atoi(argv[1]) : 60000;
    QTemporaryDir temp(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/bench-XXXXXX")
                                : QDir::currentPath() + QStringLiteral("/bench-batch-XXXXXX"));
    const QString dir = temp.path();

    QProcess make;
    // The script writes big.xls with the given number of data rows into the folder; it gets up to
    // 600,000 ms (ten minutes), and a timeout or non-zero exit ends the program with 1.
    make.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(KESTA_SOURCE_DIR "/tests/batch/make_xls.py"), dir, QString::number(rows)});
    if (!make.waitForFinished(600000) || make.exitCode() != 0) {
        std::fprintf(stderr, "python3-xlwt could not write the sheet\n");
        return 1;
    }
    const QString sheet = dir + QStringLiteral("/big.xls");

    db::Connection connection(QStringLiteral("UniConnection1"));
    connection.setSettings(testsupport::newSqliteIn(dir, QStringLiteral("bench")));
    connection.open();
    for (int i = 1; i <= 10; ++i)
        db::exec(connection, QStringLiteral("insert into tuser (aname,lineid) values (?,?)"),
                 {QStringLiteral("agent%1").arg(i), QString::number(800 + i)});

    QStringList messages;
    // The import windows raise modal message boxes that would block the clicks below, so every 5
    // ms this timer records the open box's text once and presses its first button; the "answered"
    // property stops a box still closing from being recorded and clicked twice.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box->property("answered").toBool()) return;
        box->setProperty("answered", true);
        messages << box->text();
        box->buttons().value(0)->click();
    });
    answer.start(5);

    BatchEnvironment env;
    env.connection = &connection;
    env.writeLog = [](const QString &) {};
    env.programDir = dir + u'/';

    QElapsedTimer t;
    t.start();
    const spreadsheet::SheetText raw = spreadsheet::readActiveSheet(sheet);
    const double readerOnly = t.nsecsElapsed() / 1e9;

    // Both environments are copies of env; only single changes batchSize, to 1, so the sole
    // difference between the two windows is how often they commit.
    BatchEnvironment batched = env, single = env;
    single.batchSize = 1;
    TImportCallTaskForm batchedForm(batched), singleForm(single);
    batchedForm.show();
    // Only the batched window's read of the sheet is timed; the single window reads the same sheet
    // untimed.
    t.restart();
    batchedForm.HandleCopyData(sheet);
    const double preview = t.nsecsElapsed() / 1e9;
    singleForm.show();
    singleForm.HandleCopyData(sheet);

    // The first row of the sheet is its header, hence the minus one.
    std::printf("sheet: %d data rows, %d columns\n", int(raw.rows.size()) - 1, raw.columns);
    std::printf("read into the preview (window, reader thread): %.3f s; the reader alone: %.3f s; %s\n", preview,
                readerOnly, qPrintable(batchedForm.Label5->text()));

    // Empties calltask so each run starts from the same table, then clicks through the window's
    // steps and times only the import button; messages is cleared just before it so value(0) is
    // this run's first box.
    auto run = [&](TImportCallTaskForm &form) {
        db::exec(connection, QStringLiteral("delete from calltask"));
        form.Button4->click();
        form.CheckBox1->setChecked(true);
        form.Button6->click(); // fills this window's counts; the distribution is the tool's
        messages.clear();
        QElapsedTimer w;
        w.start();
        form.Button1->click();
        Result r{w.nsecsElapsed() / 1e9, rowsOf(connection), messages.value(0)};
        // A disabled button ignores click(), so Button6 is enabled again for the next run of this
        // window.
        form.Button6->setEnabled(true);
        return r;
    };

    bool allSame = true;
    // Starts high so qMin keeps the smaller speed-up of the two cases.
    double worstRatio = 1e9;
    for (const bool failing : {false, true}) {
        // Dropped each pass, so the first pass runs with no trigger and the second with a fresh
        // one.
        db::exec(connection, QStringLiteral("drop trigger if exists refuse"));
        if (failing) {
            // Aborts the insert of one number, 13800000000 plus half the rows, e.g. 13800030000
            // for 60,000 rows, so both ways meet the same refused row.
            db::exec(connection, QStringLiteral("create trigger refuse before insert on calltask when "
                                                "new.callnumber='%1' begin select raise(ABORT, 'refused'); end")
                                     .arg(13800000000LL + rows / 2));
        }
        const Result b = run(batchedForm);
        const Result o = run(singleForm);
        // The two ways count as the same only when both the rows and the summary text match.
        const bool same = b.rows == o.rows && b.summary == o.summary;
        allSame = allSame && same;
        worstRatio = qMin(worstRatio, o.seconds / b.seconds);
        std::printf("%s\n", failing ? qPrintable(QStringLiteral("row %1 refused:").arg(rows / 2)) : "all rows:");
        std::printf("  batched commits:        %8.3f s  %9.0f rows/s  \"%s\"\n", b.seconds, b.rows.size() / b.seconds,
                    qPrintable(b.summary));
        std::printf("  one commit per row:     %8.3f s  %9.0f rows/s  \"%s\"\n", o.seconds, o.rows.size() / o.seconds,
                    qPrintable(o.summary));
        std::printf("  ratio %.1fx; rows in calltask %lld and %lld, %s\n", o.seconds / b.seconds,
                    qlonglong(b.rows.size()), qlonglong(o.rows.size()), same ? "identical" : "DIFFERENT");
    }
    // Met when even the worse of the two cases is at least 20 times faster and both cases matched;
    // the exit code stays 0 either way.
    std::printf("target: at least 20x faster with identical rows: %s\n",
                worstRatio >= 20 && allSame ? "met" : "NOT met");
    return 0;
}
