/*
 * A fixed-size settings dialog over the main window, built by hand with absolute geometry. Every
 * button goes through runHandler, and the dialog listens for copy-data messages addressed by its
 * own caption. The two folder buttons set PickingRecordDir and start the path picker; its reply
 * arrives through CopyData and fills whichever folder that flag names. Each show reloads the
 * autostart box from the configuration. Saving checks the port, writes the configuration and the
 * main window's fields, updates the autostart entry, and restarts the endpoint on the new port
 * last.
 */
#include "server/console/ServerSettingsDialog.h"

#include "platform/ini/IniFile.h"
#include "platform/os/Autostart.h"
#include "platform/os/ProgramFolder.h"
#include "server/common/Programs.h"
#include "server/console/DBServerMain.h"
#include "server/console/PathLabel.h"
#include "server/console/VclSupport.h"
#include "server/host/ServerConfig.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QToolButton>

#include <optional>

namespace norvex {

namespace {

// The port as typed: a number from 1 to 65535, or the operator's reason it is
// refused. A port outside them is never written: the endpoint could not open
// on it, now or at the next start.
std::optional<int> typedPort(const QString &text, QString &refusal) {
    // Digits only, and at least one: "", "-1" and "+80" all get the not-an-integer text here,
    // before any conversion is tried.
    bool digits = !text.isEmpty();
    for (QChar c : text) digits = digits && c >= u'0' && c <= u'9';
    if (!digits) {
        refusal = QStringLiteral("服务器端口“%1”不是有效的整数").arg(text);
        return std::nullopt;
    }
    bool ok = false;
    // A digit string too long for 64 bits still fails here through ok, while "0" and "70000"
    // convert but fail the range test.
    const qulonglong port = text.toULongLong(&ok);
    if (!ok || port < 1 || port > 65535) {
        refusal = QStringLiteral("服务器端口“%1”超出范围，请输入1到65535之间的整数").arg(text);
        return std::nullopt;
    }
    // Leading zeros vanish: "00080" returns 80 and is written back as "80".
    return int(port);
}

} // namespace

// Each widget is created with the dialog or its group box as parent, so it is deleted with the
// dialog.
TPortForm::TPortForm(TDBServerMainForm &mainForm) : QDialog(&mainForm), main_(mainForm) {
    setObjectName(QStringLiteral("PortForm"));
    setWindowTitle(QStringLiteral("服务器设置"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(380, 330);

    auto label = [this](const char *name, const QString &text, QWidget *parent, int x, int y, int w = 120) {
        auto *l = new QLabel(text, parent);
        l->setObjectName(QString::fromLatin1(name));
        l->setGeometry(x, y, w, 20);
        return l;
    };
    auto dots = [](const char *name, QWidget *parent, int x, int y) {
        auto *b = new QToolButton(parent);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(QStringLiteral("..."));
        b->setGeometry(x, y, 28, 22);
        return b;
    };

    Label1 = label("Label1", QStringLiteral("服务器端口"), this, 16, 17, 80);
    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(100, 16, 100, 22);
    // The validator only blocks non-digit keys. Empty text and out-of-range values still pass it,
    // so Button2Click checks both.
    Edit1->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), Edit1));

    GroupBox1 = new QGroupBox(QStringLiteral("数据库备份        "), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(12, 50, 356, 140);
    // The switch sits on the group's caption line, in the blanks after the title.
    CheckBox1 = new QCheckBox(this);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    // Measured on the bare title without its trailing blanks, so the box starts just after the
    // visible text.
    const int titleWidth = GroupBox1->fontMetrics().horizontalAdvance(QStringLiteral("数据库备份"));
    // The box is a child of the dialog, not the group, so it uses dialog coordinates: y is the
    // group's 50 minus 2, which is 48.
    CheckBox1->setGeometry(GroupBox1->x() + 14 + titleWidth, GroupBox1->y() - 2, 20, 20);
    Label2 = label("Label2", QStringLiteral("备份数据库存放路径:"), GroupBox1, 12, 24, 200);
    // The folder, broken across three lines where it is long, cut in the middle
    // (the whole path as the tip) where even they cannot hold it.
    Label3 = new PathLabel(GroupBox1);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->setGeometry(12, 46, 296, 3 * Label3->fontMetrics().lineSpacing());
    SpeedButton1 = dots("SpeedButton1", GroupBox1, 316, 46);
    RadioButton1 = new QRadioButton(QStringLiteral("每天备份一次"), GroupBox1);
    RadioButton1->setObjectName(QStringLiteral("RadioButton1"));
    RadioButton1->setGeometry(12, 100, 150, 22);
    // The two radio buttons share the group box as parent, so they exclude each other, and daily
    // starts selected.
    RadioButton1->setChecked(true);
    RadioButton2 = new QRadioButton(QStringLiteral("每周备份一次"), GroupBox1);
    RadioButton2->setObjectName(QStringLiteral("RadioButton2"));
    RadioButton2->setGeometry(180, 100, 150, 22);
    RadioButton2->setToolTip(QStringLiteral("每周星期天进行备份"));

    CheckBox2 = new QCheckBox(QStringLiteral("开机自动运行"), this);
    CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
    CheckBox2->setGeometry(16, 200, 200, 22);

    Label4 = label("Label4", QStringLiteral("录音文件存放目录"), this, 16, 232, 200);
    Edit2 = new QLineEdit(this);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    Edit2->setGeometry(16, 254, 316, 22);
    SpeedButton2 = dots("SpeedButton2", this, 340, 254);

    auto button = [this](const char *name, const QString &caption, int x) {
        auto *b = new QPushButton(caption, this);
        b->setObjectName(QString::fromLatin1(name));
        // With auto-default off, neither button becomes the dialog's default, so Return does not
        // press Save on its own.
        b->setAutoDefault(false);
        b->setGeometry(x, 290, 80, 28);
        return b;
    };
    Button2 = button("Button2", QStringLiteral("保存"), 196);
    Button3 = button("Button3", QStringLiteral("退出"), 288);

    // Each handler is wrapped in runHandler, so an exception ends in a message box instead of
    // reaching Qt's event loop.
    connect(Button2, &QPushButton::clicked, this, [this] { runHandler([this] { Button2Click(); }); });
    connect(Button3, &QPushButton::clicked, this, [this] { runHandler([this] { Button3Click(); }); });
    connect(SpeedButton1, &QToolButton::clicked, this, [this] { runHandler([this] { SpeedButton1Click(); }); });
    connect(SpeedButton2, &QToolButton::clicked, this, [this] { runHandler([this] { SpeedButton2Click(); }); });
    connect(&CopyData, &os::CopyDataReceiver::received, this,
            [this](const os::CopyDataMessage &m) { runHandler([&] { HandleCopyData(m); }); });
    // The caption is read once here, and the pickers are later given windowTitle() again, so
    // replies only arrive while the caption stays as set above.
    CopyData.listen(windowTitle());
}

void TPortForm::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    // Runs on every show, not only the first, so the box follows the file each time the dialog
    // opens.
    runHandler([this] { FormShow(); });
}

void TPortForm::FormShow() {
    ini::IniFile config(configFilePath());
    // A missing key reads as false, so a fresh configuration opens with autostart cleared.
    CheckBox2->setChecked(config.readBool(kSectionSystem, kKeyAutoRun, false));
}

void TPortForm::Button2Click() {
    // Empty text gets its own message. typedPort would refuse it too, but with the not-an-integer
    // text.
    if (Edit1->text().isEmpty()) {
        showMessage(QStringLiteral("服务器端口不为不空"), this);
        Edit1->setFocus();
        return;
    }
    QString refusal;
    const std::optional<int> port = typedPort(Edit1->text(), refusal);
    if (!port) {
        showMessage(refusal, this);
        Edit1->setFocus();
        return;
    }
    // Nothing is written until the port passes, so a refused port leaves the file and the main
    // window untouched.
    ini::IniFile config(configFilePath());
    config.writeString(kSectionSystem, kKeyPort, QString::number(*port));
    config.writeString(kSectionDatabase, kKeyBackDir, Label3->text());
    config.writeString(kSectionSystem, kKeyUpdateRecDir, Edit2->text());

    QString upload = Edit2->text();
    main_.BackupDir = Label3->text();
    // The file keeps the empty value, so the default folder under the program folder is worked out
    // again on every save rather than stored.
    if (upload.isEmpty()) upload = main_.programDir() + QStringLiteral("ClientRecFiles/");
    main_.setUpdatedir(upload);

    config.writeBool(kSectionDatabase, kKeyDatabaseBack, CheckBox1->isChecked());
    config.writeBool(kSectionSystem, kKeyAutoRun, CheckBox2->isChecked());
    main_.AutoBackupEnabled = CheckBox1->isChecked();

    // RadioButton2 is never read: weekly simply means daily is not checked.
    main_.DailyBackup = RadioButton1->isChecked();
    config.writeBool(kSectionDatabase, kKeyBackDay, main_.DailyBackup);

    // The entry starts the launcher beside the program, as at start-up. An error
    // here reaches the standard report and the endpoint is left as it is.
    const QString launcher = main_.programDir() + norvex::kLauncherProgram;
    // This is done before the restart, so the autostart entry changes even when the endpoint then
    // fails to start.
    if (CheckBox2->isChecked())
        os::writeAutostartEntry(QStringLiteral("Norvex"), launcher);
    else
        os::deleteAutostartEntry(QStringLiteral("Norvex"));

    try {
        // The restart comes last. If it throws, the dialog stays open so the port can be changed
        // and saved again.
        restartEndpoint(*port);
    } catch (const std::exception &e) {
        // The endpoint stays down: the main window says so, and offers to start it.
        main_.showEndpointState();
        showMessage(reportedText(e, QStringLiteral("服务启动失败，详细信息已写入日志")), this);
        return;
    }
    main_.showEndpointState();
    // The dialog closes only after a successful restart.
    close();
}

// The server is stopped before its port changes, and the main window's channel is pointed at the
// loopback address on the new port before the server is started again. Any exception from these
// calls reaches Button2Click's catch.
void TPortForm::restartEndpoint(int port) {
    main_.ROServer.setActive(false);
    main_.ROServer.setPort(port);
    main_.ROChannel->setTargetUrl(QStringLiteral("http://127.0.0.1:%1/BIN").arg(port));
    main_.ROServer.setActive(true);
}

void TPortForm::Button3Click() { close(); }

void TPortForm::SpeedButton1Click() {
    // The flag is set before the picker starts because the reply carries only a path. A second
    // click made before the reply arrives sends that reply to the other folder.
    PickingRecordDir = false;
    norvex::startPathPicker({QStringLiteral("getfiledir"), windowTitle()});
}

void TPortForm::SpeedButton2Click() {
    PickingRecordDir = true;
    norvex::startPathPicker({QStringLiteral("getfiledir"), windowTitle()});
}

void TPortForm::HandleCopyData(const os::CopyDataMessage &message) {
    const QString path = message.text();
    if (PickingRecordDir)
        Edit2->setText(path + QLatin1Char('/'));
    else
        Label3->setText(path);
}

} // namespace norvex
