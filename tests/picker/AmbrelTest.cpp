/*
 * Tests the Ambrel picker in-process, besides checking two small helpers for arguments and backup
 * names. ambrel::TForm4 is run with a ReceiverThread listening under a window caption and a
 * ModalAnswerer that records each dialog shown and answers it. The verb in the first argument
 * picks the dialog. The chosen path is sent to the window named by the second argument, and the
 * tests expect nothing to be sent on cancel or when no window has that caption. Further tests
 * check what is on screen while that send waits, the Chinese texts of the file dialog's detail
 * view, and that the built program exits at once without a known verb.
 */
#include "picker/PickerWindow.h"
#include "platform/text/QtTranslation.h"
#include "tests/picker/ReceiverThread.h"
#include "tests/support/TestSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

namespace {

// The caption the receivers listen under. Runs pass it as the second argument, except the one that
// passes another caption on purpose.
const QString kCaption = QStringLiteral("Kesta商务电话管理软件-服务器端");

// Blanks and control characters are cut from both ends, a space inside is kept, and an argument of
// blanks alone becomes a null QString.
TEST(Ambrel, ArgumentsLoseBlanksAndControlCharacters) {
    const struct {
        QString in, out;
    } cases[] = {
        {QStringLiteral("  getbackdir\t"), QStringLiteral("getbackdir")},
        {QStringLiteral("\x01\r\nopenfile\x1f "), QStringLiteral("openfile")},
        {QStringLiteral(" 服务器设置 "), QStringLiteral("服务器设置")},
        {QStringLiteral("a b"), QStringLiteral("a b")},
        {QStringLiteral(" \t "), QString()},
    };
    for (const auto &c : cases) EXPECT_EQ(ambrel::trimArgument(c.in), c.out) << c.in.toStdString();
}

TEST(Ambrel, BackupNameIsTheDayInChineseForm) {
    // The year, then the two-digit month and day, each followed by its Chinese unit, then .bak;
    // month 5 becomes 05.
    EXPECT_EQ(ambrel::backupFileName(QDate(2024, 5, 6)), QStringLiteral("2024年05月06日.bak"));
    EXPECT_EQ(ambrel::backupFileName(QDate(2017, 12, 31)), QStringLiteral("2017年12月31日.bak"));
}

// The data of one dialog as it looked when it came up, captured before it was answered.
struct DialogSeen {
    QString objectName, title, filter, presetName;
    bool hasNewFolderButton = false;
};

// Runs the window's creation with a receiver listening under the caption; the
// dialog that comes up is recorded and answered with `answer` (empty: cancel).
struct PickRun {
    QList<DialogSeen> dialogs;
    QList<os::CopyDataMessage> replies;
};

// Each run gets its own temporary home and receiver. FormCreate performs the whole pick, with the
// answerer handling each modal window. Any window that is not a file dialog is closed, and a file
// dialog is recorded and then answered or rejected.
PickRun runPicker(const QStringList &args, const QString &answer, QDate today = QDate(2024, 5, 6)) {
    testsupport::TempHome home;
    ReceiverThread receiver(kCaption);
    EXPECT_TRUE(receiver.listening());
    PickRun run;
    {
        testsupport::ModalAnswerer answerer([&](QWidget *w) {
            auto *d = qobject_cast<QFileDialog *>(w);
            if (!d) {
                w->close();
                return;
            }
            DialogSeen seen;
            seen.objectName = d->objectName();
            seen.title = d->windowTitle();
            seen.filter = d->selectedNameFilter();
            // When the dialog shows its own file type combo, its current text replaces
            // selectedNameFilter as the filter that was seen.
            if (auto *combo = d->findChild<QComboBox *>(QStringLiteral("fileTypeCombo")))
                seen.filter = combo->currentText();
            seen.presetName =
                d->selectedFiles().isEmpty() ? QString() : QFileInfo(d->selectedFiles().constFirst()).fileName();
            auto *nf = d->findChild<QToolButton *>(QStringLiteral("newFolderButton"));
            // The button counts only when it is actually visible inside the dialog, not merely
            // present among its children.
            seen.hasNewFolderButton = nf && nf->isVisibleTo(d);
            run.dialogs << seen;
            if (answer.isEmpty()) {
                d->reject();
            } else {
                testsupport::typeIntoFileDialog(d, answer);
            }
        });
        ambrel::TForm4 form(args);
        // The day is fixed so that the preset backup name can be predicted.
        form.today = [today] { return today; };
        form.FormCreate();
    }
    // The replies are read after the form and the answerer have gone, so any send has already
    // finished.
    run.replies = receiver.messages();
    return run;
}

TEST(Ambrel, EachVerbShowsItsDialogAndSendsTheChoice) {
    // As the program does: Qt's texts, the file dialogs' captions among them, in Chinese.
    static const bool translated = text::installQtChineseTranslation(*QCoreApplication::instance());
    // The static initialiser installs the translation once per process, and later runs of this
    // test reuse it.
    ASSERT_TRUE(translated);
    QTemporaryDir dir;
    // Empty files are created for the open dialogs to pick; each QFile closes at the end of its
    // statement.
    const QString existing = dir.filePath(QStringLiteral("有.bak"));
    QFile(existing).open(QIODevice::WriteOnly);
    const QString sheet = dir.filePath(QStringLiteral("calls.xls"));
    QFile(sheet).open(QIODevice::WriteOnly);
    // The savexls answer has no extension, and the reply must carry exactly the typed path.
    const QString newName = dir.filePath(QStringLiteral("export")); // no extension added

    const struct {
        QString verb, dialog, title, filter, preset, answer;
    } cases[] = {
        // The file dialogs have no caption of their own: they keep the toolkit's for their kind.
        {QStringLiteral("getbackdir"), QStringLiteral("SaveDialog1"), QStringLiteral("另存为"),
         QStringLiteral("数据库备份文件（*.bak）"), QStringLiteral("2024年05月06日.bak"),
         dir.filePath(QStringLiteral("b.bak"))},
        {QStringLiteral("openfile"), QStringLiteral("OpenDialog1"), QStringLiteral("打开"),
         QStringLiteral("数据库备份文件（*.bak）"), QString(), existing},
        {QStringLiteral("iopenfile"), QStringLiteral("OpenDialog2"), QStringLiteral("打开"),
         QStringLiteral("EXECL文件（*.xls）"), QString(), sheet},
        {QStringLiteral("getfiledir"), QStringLiteral("FolderBrowser"), QStringLiteral("请指定文件夹"), QString(),
         QString(), dir.path()},
        {QStringLiteral("savexls"), QStringLiteral("SaveDialog2"), QStringLiteral("另存为"),
         QStringLiteral("Execl文件（*.xls）"), QString(), newName},
    };
    // A window's title reaches the screen with the application's display name
    // after it, or as the application's name alone when it is empty: Ambrel sets
    // no display name, and every caption here is a real one.
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verb.toStdString());
        // Blanks around the verb and a tab after the caption make every case go through argument
        // trimming as well.
        const PickRun run = runPicker({QStringLiteral(" ") + c.verb + QStringLiteral(" "), kCaption + u'\t'}, c.answer);
        ASSERT_EQ(run.dialogs.size(), 1);
        EXPECT_EQ(run.dialogs[0].objectName, c.dialog);
        EXPECT_EQ(run.dialogs[0].title, c.title);
        if (!c.filter.isEmpty()) {
            EXPECT_EQ(run.dialogs[0].filter, c.filter);
        }
        if (!c.preset.isEmpty()) {
            EXPECT_EQ(run.dialogs[0].presetName, c.preset);
        }
        if (c.verb == QLatin1String("getfiledir")) {
            EXPECT_FALSE(run.dialogs[0].hasNewFolderButton);
        }
        ASSERT_EQ(run.replies.size(), 1);
        // Every reply must carry these fixed wParam and dwData values, whatever the verb.
        EXPECT_EQ(run.replies[0].wParam, quintptr(1624));
        EXPECT_EQ(run.replies[0].dwData, 74u);
        EXPECT_EQ(run.replies[0].text(), c.answer);
        // The data is the UTF-16 text plus a terminating zero; for example a 10-character path
        // gives 22 bytes.
        EXPECT_EQ(run.replies[0].data.size(), (c.answer.size() + 1) * 2);
    }
}

TEST(Ambrel, NothingIsSentOnCancelOrToAnotherCaption) {
    // A cancelled dialog still counts as shown, but no reply is sent.
    const PickRun cancelled = runPicker({QStringLiteral("openfile"), kCaption}, QString());
    EXPECT_EQ(cancelled.dialogs.size(), 1);
    EXPECT_TRUE(cancelled.replies.isEmpty());

    QTemporaryDir dir;
    // The dialog still comes up with another caption, but the reply finds no receiver under it.
    const PickRun elsewhere = runPicker({QStringLiteral("getfiledir"), QStringLiteral("服务器设置")}, dir.path());
    EXPECT_EQ(elsewhere.dialogs.size(), 1); // the dialog comes, the reply finds nobody
    EXPECT_TRUE(elsewhere.replies.isEmpty());
}

// What the screen holds while the reply waits for the asking window.
struct ScreenAtSend {
    // The flags are set true if a popup, or a mouse or keyboard grab, is present when the reply
    // arrives. visible lists each shown top-level window as class:objectName.
    bool popup = false, grab = false;
    QStringList visible;
};

TEST(Ambrel, NothingOfTheDialogStaysOnScreenWhileTheReplyWaits) {
    testsupport::TempHome home;
    QTemporaryDir dir;
    for (const char *name : {"old.bak", "older.bak"})
        QFile(dir.filePath(QLatin1String(name))).open(QIODevice::WriteOnly);

    // Read on the receiver's thread while the picker's thread is blocked in
    // its send: nothing changes the widgets meanwhile.
    ScreenAtSend atSend;
    // The callback runs as a message reaches the receiver, so it records the screen at the moment
    // of the send.
    ReceiverThread receiver(kCaption, [&] {
        atSend.popup = QApplication::activePopupWidget() != nullptr;
        atSend.grab = QWidget::mouseGrabber() != nullptr || QWidget::keyboardGrabber() != nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible()) atSend.visible << w->metaObject()->className() + (u':' + w->objectName());
    });
    ASSERT_TRUE(receiver.listening());
    bool popupSeen = false;
    {
        // The name typed into the dialog, the completion popup open over it,
        // and then the dialog confirmed.
        testsupport::ModalAnswerer answerer([&](QWidget *w) {
            auto *d = qobject_cast<QFileDialog *>(w);
            if (!d) return w->close(), void();
            // The answerer can be called again for the same dialog. The property makes it act only
            // the first time.
            if (d->property("typed").toBool()) return;
            d->setProperty("typed", true);
            d->setDirectory(dir.path());
            auto *edit = d->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(edit, nullptr);
            // Completion offers what the dialog has listed of the folder.
            auto *list = d->findChild<QAbstractItemView *>(QStringLiteral("listView"));
            // Waits until the list shows both .bak files, so the completer has entries to offer.
            testsupport::waitFor([&] { return list && list->model()->rowCount(list->rootIndex()) == 2; });
            d->activateWindow();
            edit->setFocus();
            // "old" matches both old.bak and older.bak, so the completion popup has something to
            // open with.
            QTest::keyClicks(edit, QStringLiteral("old"));
            popupSeen =
                testsupport::waitFor([&] { return edit->completer() && edit->completer()->popup()->isVisible(); });
            // Queued, so accept runs after this handler returns, with the completion popup still
            // open over the dialog.
            QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
        });
        ambrel::TForm4 form({QStringLiteral("getbackdir"), kCaption});
        form.FormCreate();
    }
    EXPECT_TRUE(popupSeen);
    ASSERT_EQ(receiver.messages().size(), 1);
    // The reply carries the typed name as it stands. No completion is applied and no extension is
    // added.
    EXPECT_EQ(receiver.messages()[0].text(), dir.filePath(QStringLiteral("old")));
    // At the moment of the send there must be no popup, no grab and no visible top-level window.
    EXPECT_FALSE(atSend.popup);
    EXPECT_FALSE(atSend.grab);
    EXPECT_TRUE(atSend.visible.isEmpty()) << atSend.visible.join(u' ').toStdString();
}

// The detail view's type and date columns read as the rest of the dialog, in
// Chinese, also under the bare C locale the suite runs in.
TEST(Ambrel, DetailColumnsReadInChinese) {
    static const bool translated = text::installQtChineseTranslation(*QCoreApplication::instance());
    ASSERT_TRUE(translated);
    QTemporaryDir dir;
    // One folder and one empty backup file, so the listing below waits for exactly two rows.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("每日备份")));
    QFile(dir.filePath(QStringLiteral("2024年05月06日.bak"))).open(QIODevice::WriteOnly);
    const QString folder = dir.filePath(QStringLiteral("每日备份"));
    QStringList header, folderRow, fileRow;
    testsupport::TempHome home;
    // As the program starts: the file types' descriptions follow the default locale.
    struct DefaultLocale {
        // useOperatorLocale changes the process-wide default locale. This guard restores the
        // earlier one when the test ends, even on failure.
        QLocale before = QLocale();
        ~DefaultLocale() { QLocale::setDefault(before); }
    } restore;
    ambrel::useOperatorLocale();
    {
        testsupport::ModalAnswerer answerer([&](QWidget *w) {
            auto *d = qobject_cast<QFileDialog *>(w);
            if (!d) return w->close(), void();
            if (d->property("looked").toBool()) return;
            d->setProperty("looked", true);
            d->setDirectory(dir.path());
            d->setViewMode(QFileDialog::Detail);
            auto *tree = d->findChild<QTreeView *>(QStringLiteral("treeView"));
            ASSERT_NE(tree, nullptr);
            QAbstractItemModel *model = tree->model();
            EXPECT_TRUE(testsupport::waitFor([&] { return model->rowCount(tree->rootIndex()) == 2; }));
            // The header texts of the first four columns; the checks below read the type and date
            // headers.
            for (int c = 0; c < 4; ++c) header << model->headerData(c, Qt::Horizontal).toString();
            for (int r = 0; r < model->rowCount(tree->rootIndex()); ++r) {
                // The row named after the folder goes to folderRow, and any other row goes to
                // fileRow.
                QStringList &row = model->index(r, 0, tree->rootIndex()).data().toString() == QStringLiteral("每日备份")
                                       ? folderRow
                                       : fileRow;
                for (int c = 0; c < 4; ++c) row << model->index(r, c, tree->rootIndex()).data().toString();
            }
            // When KESTA_LOOK_DIR is set, a picture of the dialog is saved there for looking at by
            // eye.
            if (!qEnvironmentVariableIsEmpty("KESTA_LOOK_DIR")) {
                d->resize(700, 400);
                d->grab().save(qEnvironmentVariable("KESTA_LOOK_DIR") + QStringLiteral("/ambrel-details.png"));
            }
            d->reject();
        });
        ambrel::TForm4 form({QStringLiteral("openfile"), kCaption});
        form.FormCreate();
    }
    // On failure the collected header is printed to show what the view held.
    ASSERT_EQ(folderRow.size(), 4) << header.join(u'|').toStdString();
    EXPECT_EQ(header[2], QStringLiteral("类型"));
    EXPECT_EQ(header[3], QStringLiteral("修改日期"));
    EXPECT_EQ(folderRow[2], QStringLiteral("文件夹"));
    // The folder's date must use the Chinese short format even though the suite's own locale is
    // C.UTF-8.
    EXPECT_EQ(
        folderRow[3],
        QLocale(QLocale::Chinese, QLocale::China).toString(QFileInfo(folder).lastModified(), QLocale::ShortFormat))
        << "the suite runs under C.UTF-8: " << folderRow[3].toStdString();
    ASSERT_EQ(fileRow.size(), 4);
    // The empty backup file shows its size as 0 in Chinese units, and its type as a backup file.
    EXPECT_EQ(fileRow[1], QStringLiteral("0 字节"));
    EXPECT_EQ(fileRow[2], QStringLiteral("备份文件"));
}

TEST(Ambrel, UnknownVerbsShowNothing) {
    // Verbs match exactly and with case. No arguments, a capitalised verb, a longer verb and a
    // verb with a blank inside all show nothing.
    for (const QStringList &args :
         {QStringList{}, QStringList{QStringLiteral("GetBackDir"), kCaption},
          QStringList{QStringLiteral("openfiles"), kCaption}, QStringList{QStringLiteral("open file"), kCaption}}) {
        // The answer is given, but since no dialog comes up it is never used.
        const PickRun run = runPicker(args, QStringLiteral("/tmp"));
        EXPECT_TRUE(run.dialogs.isEmpty()) << args.join(u'|').toStdString();
        EXPECT_TRUE(run.replies.isEmpty());
    }
}

// The built program is started as a separate process. With no verb or an unknown verb it must end
// normally with code 0 within 15 seconds.
TEST(Ambrel, ProgramWithoutAVerbEndsAtOnce) {
    for (const QStringList &args : {QStringList{}, QStringList{QStringLiteral("nothing"), kCaption}}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform lets the program start without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(AMBREL_EXE), args);
        ASSERT_TRUE(p.waitForFinished(15000)) << "Ambrel did not end";
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
    }
}

} // namespace
