#include "server/console/DatabaseSettingsDialog.h"

#include "platform/Exception.h"
#include "platform/ini/IniFile.h"
#include "server/console/DBServerMain.h"
#include "server/console/InputBoxes.h"
#include "server/console/VclSupport.h"
#include "server/host/ServerConfig.h"
#include "server/host/ServerUtilities.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

namespace norvex {

namespace {

// The combo box shows the providers under the names the configuration stores.
const QString kSqlServerCaption = QStringLiteral("Sql Server");

QPixmap databasePicture() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x1f, 0x4f, 0x85), 2));
    p.setBrush(QColor(0x9c, 0xc3, 0xe6));
    for (int i = 2; i >= 0; --i) p.drawEllipse(QRectF(10, 12 + i * 14, 44, 14));
    p.drawRect(QRectF(10, 19, 44, 28));
    p.drawEllipse(QRectF(10, 12, 44, 14));
    return pm;
}

} // namespace

TDatasetForm::TDatasetForm(TDBServerMainForm &mainForm) : QDialog(&mainForm), main_(mainForm) {
    setObjectName(QStringLiteral("DatasetForm"));
    setWindowTitle(QStringLiteral("配置数据库"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(372, 262);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(databasePicture());
    Image1->setGeometry(16, 16, 64, 64);

    auto row = [this](const char *labelName, const QString &caption, int y) {
        auto *l = new QLabel(caption, this);
        l->setObjectName(QString::fromLatin1(labelName));
        l->setGeometry(96, y + 3, 70, 18);
    };
    auto edit = [this](const char *name, int y) {
        auto *e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        e->setGeometry(170, y, 180, 22);
        return e;
    };

    row("Label1", QStringLiteral("数据库类型"), 16);
    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->addItem(kSqlServerCaption, db::kProviderSqlServer);
    ComboBox1->addItem(db::kProviderSqlite, db::kProviderSqlite);
    ComboBox1->setGeometry(170, 16, 180, 22);
    row("Label2", QStringLiteral("数据库地址"), 50);
    Edit1 = edit("Edit1", 50);
    row("Label3", QStringLiteral("数据库名称"), 84);
    Edit2 = edit("Edit2", 84);
    row("Label4", QStringLiteral("数据库用户"), 118);
    Edit3 = edit("Edit3", 118);
    row("Label5", QStringLiteral("数据库密码"), 152);
    Edit4 = edit("Edit4", 152);
    setPasswordCharacter(Edit4, QLatin1Char('*'));

    auto button = [this](const char *name, const QString &caption, int x) {
        auto *b = new QPushButton(caption, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        b->setGeometry(x, 206, 80, 28);
        return b;
    };
    Button1 = button("Button1", QStringLiteral("测试"), 96);
    Button2 = button("Button2", QStringLiteral("保存"), 183);
    Button3 = button("Button3", QStringLiteral("退出"), 270);
    connect(Button1, &QPushButton::clicked, this, [this] { runHandler([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { runHandler([this] { Button2Click(); }); });
    connect(Button3, &QPushButton::clicked, this, [this] { runHandler([this] { Button3Click(); }); });
}

void TDatasetForm::fillFrom(const db::ConnectionSettings &s) {
    // The configuration's provider name is matched as the connection matches it.
    int index = 0;
    for (int i = 0; i < ComboBox1->count(); ++i)
        if (ComboBox1->itemData(i).toString().compare(s.provider.trimmed(), Qt::CaseInsensitive) == 0) index = i;
    ComboBox1->setCurrentIndex(index);
    Edit1->setText(s.server);
    Edit2->setText(s.database);
    Edit3->setText(s.username);
    Edit4->setText(s.password);
}

db::ConnectionSettings TDatasetForm::typedSettings() const {
    db::ConnectionSettings s;
    s.provider = ComboBox1->currentData().toString();
    s.server = Edit1->text();
    s.database = Edit2->text();
    s.username = Edit3->text();
    s.password = Edit4->text();
    return s;
}

bool TDatasetForm::tryTypedSettings(bool mayCreate) {
    // The console connection keeps what was typed, whatever the outcome, and is left closed.
    main_.UniConnection1.close();
    main_.UniConnection1.setSettings(typedSettings());
    try {
        // Opening never makes a database: a mistyped name must not pass as a
        // new, empty one. Saving makes it when the administrator asks for it.
        if (mayCreate) db::Connection::createSqliteDatabase(typedSettings());
        main_.UniConnection1.open();
        main_.UniConnection1.close();
    } catch (const std::exception &e) {
        showMessage(reportedText(e, QStringLiteral("数据库连接失败，详细信息已写入日志")), this);
        return false;
    }
    return true;
}

void TDatasetForm::Button1Click() {
    if (tryTypedSettings(false)) showMessage(QStringLiteral("数据库测试连接成功！"), this);
}

void TDatasetForm::Button2Click() {
    // The stored form keeps eight bits per character: anything wider would come
    // back as another name or password at the next start.
    for (const QString &value : {Edit3->text(), Edit4->text()}) {
        for (QChar c : value) {
            if (c.unicode() > 0xFF) {
                showMessage(QStringLiteral("数据库用户和密码只能包含单字节字符，无法保存。"), this);
                return;
            }
        }
    }
    // Saving tests first, as 测试 does: a mistyped name must not pass as a new,
    // empty database. A new one is made only when the administrator says so.
    bool create = false;
    const db::ConnectionSettings typed = typedSettings();
    const QString file = db::Connection::sqliteFile(typed);
    if (!file.isEmpty() && !QFileInfo::exists(file)) {
        // A configured folder that is not there, or no name, is refused as 测试
        // refuses it, before the question; the per-user folder is made with
        // the database.
        const bool folderMissing =
            !typed.server.trimmed().isEmpty() && !QFileInfo(QFileInfo(file).absolutePath()).isDir();
        if (folderMissing || typed.database.trimmed().isEmpty()) {
            tryTypedSettings(false);
            return;
        }
        if (!askCreateDatabase(file)) {
            main_.UniConnection1.close();
            main_.UniConnection1.setSettings(typedSettings());
            return;
        }
        create = true;
    }
    if (!tryTypedSettings(create)) return;
    const db::ConnectionSettings s = main_.UniConnection1.settings();
    try {
        ini::IniFile config(configFilePath());
        config.writeString(kSectionDatabase, kKeyProvider, s.provider);
        config.writeString(kSectionDatabase, kKeyServer, s.server);
        config.writeString(kSectionDatabase, kKeyDbName, s.database);
        config.writeString(kSectionDatabase, kKeyUserName, ScrambleConfigValue(s.username));
        config.writeString(kSectionDatabase, kKeyPassword, ScrambleConfigValue(s.password));
    } catch (const std::exception &e) {
        showMessage(reportedText(e, QStringLiteral("无法保存配置，详细信息已写入日志")), this);
        return;
    }
    main_.SettingsOpenedFromMenu = true;
    main_.setStatusPanel(5, QStringLiteral("连接成功"));
    showMessage(QStringLiteral("保存当前配置成功！"), this);
    close();
}

bool TDatasetForm::askCreateDatabase(const QString &file) {
    QMessageBox ask(
        QMessageBox::Question, kApplicationTitle,
        QStringLiteral("数据库文件“%1”不存在，是否创建一个新的空数据库？").arg(QDir::toNativeSeparators(file)),
        QMessageBox::Yes | QMessageBox::No, this);
    ask.setObjectName(QStringLiteral("CreateDatabaseQuestion"));
    ask.setDefaultButton(QMessageBox::No);
    return ask.exec() == QMessageBox::Yes;
}

void TDatasetForm::Button3Click() { close(); }

void TDatasetForm::FormClose() {
    if (!main_.SettingsOpenedFromMenu) requestTerminate();
}

void TDatasetForm::keyPressEvent(QKeyEvent *event) {
    // Only the buttons and the close box close this dialog; a stray Esc at
    // start-up must not end the program.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TDatasetForm::done(int result) {
    FormClose();
    QDialog::done(result);
}

} // namespace norvex
