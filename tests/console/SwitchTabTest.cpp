// The hidden switch and recording settings page: its handlers, driven through
// its controls although the operator never sees the tab.
#include "tests/console/StartupFixture.h"

#include "platform/db/Query.h"
#include "platform/ini/IniFile.h"
#include "server/host/ServerConfig.h"

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

using namespace norvex;

namespace {

// Each test starts the program on a free port and drives the hidden settings tab through its
// widgets. SetUp's ASSERT_NE ends the test before its body if the start failed, so w() never
// dereferences a null program_.
class SwitchTab : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        program_ = startOnFreePort();
        ASSERT_NE(program_, nullptr);
    }
    TDBServerMainForm &w() { return *program_->mainForm; }
    // Clicks while a ModalAnswerer is in scope, so any message box the handler opens is answered
    // instead of blocking the click. It returns the texts it saw; an empty list means no modal
    // appeared.
    QStringList click(QAbstractButton *b) {
        testsupport::ModalAnswerer modals;
        QTest::mouseClick(b, Qt::LeftButton);
        return modals.seen();
    }
    // Returns each tpbxset row as pbxip, name, pass in the query's order, for checking what the
    // switch save wrote.
    QList<QStringList> pbxRows() {
        QList<QStringList> rows;
        QSqlQuery q = db::exec(w().UniConnection1, QStringLiteral("select pbxip, name, pass from tpbxset"));
        while (q.next()) rows.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toString()});
        return rows;
    }
    std::unique_ptr<NorvexProgram> program_;
};

// The tab at index 1 is hidden, the timer is idle with its 70000 ms interval, and Edit5 defaults
// to Data.mdb in the program folder.
TEST_F(SwitchTab, PlaceholdersStayOutOfReach) {
    EXPECT_FALSE(w().RzPageControl1->isTabVisible(1));
    EXPECT_EQ(w().RzPageControl1->tabText(1), QStringLiteral("交换机连接/录音目录设置"));
    EXPECT_FALSE(w().N13->isVisible());
    EXPECT_FALSE(w().Timer3.isActive());
    EXPECT_EQ(w().Timer3.interval(), 70000);
    EXPECT_EQ(w().Edit5->text(), programDir() + QStringLiteral("Data.mdb"));
}

// Edit6 ends in two separators and only one is removed, so "/srv/rec/files//" becomes
// "/srv/rec/files/". The edit, the form's field and the pbx section of the user's config file all
// show that result.
TEST_F(SwitchTab, SaveFoldersDropsOneTrailingSeparatorAndWritesBoth) {
    w().Edit5->setText(QStringLiteral("/srv/rec/rec.mdb"));
    w().Edit6->setText(QStringLiteral("/srv/rec/files//"));
    EXPECT_EQ(click(w().Button2), QStringList{QStringLiteral("保存成功！")});
    EXPECT_EQ(w().Edit6->text(), QStringLiteral("/srv/rec/files/"));
    EXPECT_EQ(w().recfileDir(), QStringLiteral("/srv/rec/files/"));
    EXPECT_EQ(w().RecdataDir, QStringLiteral("/srv/rec/rec.mdb"));
    ini::IniFile config(home_.configFile());
    EXPECT_EQ(config.readString(QStringLiteral("pbx"), QStringLiteral("RecdataDir"), {}),
              QStringLiteral("/srv/rec/rec.mdb"));
    EXPECT_EQ(config.readString(QStringLiteral("pbx"), QStringLiteral("RecfileDir"), {}),
              QStringLiteral("/srv/rec/files/"));
}

// The insert adds a second row beside the one already present, so the save must overwrite both
// with the typed values.
TEST_F(SwitchTab, SaveSwitchSettingsUpdatesEveryRowWithTheTypedValues) {
    db::exec(w().UniConnection1, QStringLiteral("insert into tpbxset (pbxip, name, pass) values ('a', 'b', 'c')"));
    w().Edit1->setText(QStringLiteral("10.0.0.7"));
    // Quotes and comment marks must be stored literally: the expected rows hold exactly the typed
    // text.
    w().Edit2->setText(QStringLiteral("8001'; delete from tuser; --"));
    w().Edit4->setText(QStringLiteral("p'w"));
    w().Edit7->setText(QStringLiteral("12"));
    EXPECT_EQ(click(w().Button4), QStringList{QStringLiteral("保存成功！")});
    const QStringList expected = {QStringLiteral("10.0.0.7"), QStringLiteral("8001'; delete from tuser; --"),
                                  QStringLiteral("p'w")};
    EXPECT_EQ(pbxRows(), (QList<QStringList>{expected, expected}));
    // The extension port goes to the copy beside the program, not the user's file.
    EXPECT_EQ(ini::IniFile(programConfigFilePath(programDir()))
                  .readString(QStringLiteral("PBX"), QStringLiteral("Phoneid"), {}),
              QStringLiteral("12"));
    // Phoneid goes only to the copy beside the program; the user's file must not gain the key.
    EXPECT_FALSE(ini::IniFile(home_.configFile()).valueExists(QStringLiteral("PBX"), QStringLiteral("Phoneid")));
    EXPECT_EQ(w().SwitchPhoneId, 12);
}

// SwitchPhoneId is reset before each case. An invalid port still writes the table, as the row
// check shows, but gives only the error and leaves the id at 0.
TEST_F(SwitchTab, SaveSwitchSettingsCases) {
    const struct {
        const char *phoneId;
        bool connected;
        QStringList messages;
        int switchPhoneId;
    } cases[] = {
        {"x7", true, {QStringLiteral("分机端口“x7”不是有效的整数")}, 0},
        {"", true, {QStringLiteral("保存成功！")}, 0}, // no extension port: only the table
        {"5", false, {}, 0},                           // no connection: nothing at all
    };
    for (const auto &c : cases) {
        w().SwitchPhoneId = 0;
        // The port text is put into Edit1, so the first row's pbxip shows which case last wrote
        // the table.
        w().Edit1->setText(QStringLiteral("ip-%1").arg(QString::fromLatin1(c.phoneId)));
        w().Edit7->setText(QString::fromLatin1(c.phoneId));
        // The connection is never reopened, so the closed-connection case must stay last.
        if (!c.connected) w().UniConnection1.close();
        EXPECT_EQ(click(w().Button4), c.messages) << c.phoneId;
        EXPECT_EQ(w().SwitchPhoneId, c.switchPhoneId) << c.phoneId;
        if (c.connected) {
            EXPECT_EQ(pbxRows().front().front(), w().Edit1->text()) << c.phoneId;
        }
    }
}

TEST_F(SwitchTab, TestConnectionReadsTheSwitchState) {
    // Button3's message depends on status panel 8: until it is set, the click shows no modal.
    EXPECT_TRUE(click(w().Button3).isEmpty()); // not connected: the (empty) connect runs
    w().setStatusPanel(8, QStringLiteral("连接"));
    EXPECT_EQ(click(w().Button3), QStringList{QStringLiteral("交换机已连接！")});
}

TEST_F(SwitchTab, DatabaseFilePickFillsEdit5) {
    const QString file = home_.path() + QStringLiteral("/rec.mdb");
    // The file is created first so the dialog can accept an existing path.
    QFile(file).open(QIODevice::WriteOnly);
    QStringList filters;
    // Other dialogs are closed. The file dialog's filters are recorded before the path is typed
    // in.
    testsupport::ModalAnswerer modals([&](QWidget *dialog) {
        auto *fd = qobject_cast<QFileDialog *>(dialog);
        if (!fd) {
            dialog->close();
            return;
        }
        filters = fd->nameFilters();
        testsupport::typeIntoFileDialog(fd, file);
    });
    QTest::mouseClick(w().SpeedButton1, Qt::LeftButton);
    EXPECT_EQ(filters, QStringList{QStringLiteral("数据库文件（*.Mdb） (*.mdb)")});
    EXPECT_EQ(w().Edit5->text(), file);
}

TEST_F(SwitchTab, PathPickerStartsByItsBareNameWithoutArguments) {
    // An Ambrel in the current folder (not the program folder) that records its arguments.
    QTemporaryDir here;
    const QString marker = here.path() + QStringLiteral("/args");
    QFile ambrel(here.path() + QStringLiteral("/Ambrel"));
    ASSERT_TRUE(ambrel.open(QIODevice::WriteOnly));
    // The script writes its argument count ($#) to the marker, so "0" proves it was started with
    // no arguments.
    ambrel.write(QStringLiteral("#!/bin/sh\necho \"$#\" > '%1'\n").arg(marker).toUtf8());
    ambrel.close();
    ambrel.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString old = QDir::currentPath();
    // The current folder is changed only around the click and then restored, so the launch must
    // find Ambrel there rather than in the program folder.
    QDir::setCurrent(here.path());
    QTest::mouseClick(w().SpeedButton2, Qt::LeftButton);
    QDir::setCurrent(old);
    // The started process runs on its own, so the test polls until the marker holds the count.
    ASSERT_TRUE(testsupport::waitFor([&] {
        QFile f(marker);
        return f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == "0";
    }));
}

} // namespace
