#include "server/console/DBServerMain.h"

#include "platform/Exception.h"
#include "platform/db/Backup.h"
#include "platform/db/ConnectionPool.h"
#include "platform/ini/IniFile.h"
#include "platform/os/Autostart.h"
#include "platform/os/ProfileDir.h"
#include "platform/os/ProgramFolder.h"
#include "platform/text/AsciiCase.h"
#include "platform/text/CodePage.h"
#include "platform/text/LocaleText.h"
#include "server/common/Programs.h"
#include "server/console/BackupFolders.h"
#include "server/console/BatchMenu.h"
#include "server/console/ConsoleLook.h"
#include "server/console/DatabaseSettingsDialog.h"
#include "server/console/InputBoxes.h"
#include "server/console/VclSupport.h"
#include "server/database/Database.h"
#include "server/host/ServerConfig.h"
#include "server/host/ServerLog.h"
#include "server/host/ServerUtilities.h"
#include "server/host/ServiceLimits.h"
#include "server/host/ServiceSettings.h"
#include "server/service/AppServerService.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>

namespace norvex {

namespace {

// Status panels: fixed text (or empty where start-up or later code fills it) and width.
struct PanelDef {
    const char *text;
    int width;
};
constexpr PanelDef kPanels[9] = {
    {"启动时间", 60}, {"", 150},        {"服务状态", 60}, {"", 50}, {"数据库", 50},
    {"", 60},         {"连接用户", 60}, {"", 60},         {"", 50},
};

constexpr int kStatusBarHeight = 19;

QIcon applicationIcon() {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x6f, 0xb5));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 1, 30, 30, 6, 6);
    p.setPen(Qt::white);
    QFont f;
    f.setBold(true);
    f.setPixelSize(20);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("K"));
    return QIcon(pm);
}

QToolButton *glowButton(QWidget *parent, const char *name, const QString &caption, int left) {
    auto *b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(caption);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setGeometry(left, 4, 64, 40);
    return b;
}

QLineEdit *edit(QWidget *parent, const char *name, int x, int y, int w = 150) {
    auto *e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(x, y, w, 21);
    return e;
}

QLabel *label(QWidget *parent, const QString &text, int x, int y) {
    auto *l = new QLabel(text, parent);
    l->move(x, y + 3);
    return l;
}

} // namespace

TDBServerMainForm::TDBServerMainForm(ServiceHost &host, QWidget *parent)
    : QMainWindow(parent), ROServer(host.server()), UniConnection1(host.consoleConnection()), host_(host) {
    setObjectName(QStringLiteral("DBServerMainForm"));
    setWindowTitle(kApplicationTitle);
    setWindowIcon(applicationIcon());
    // Single border, system menu and minimise box; no maximise, no resizing.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(5000);
    Timer1.setSingleShot(true);
    Timer2.setObjectName(QStringLiteral("Timer2"));
    Timer2.setInterval(3600 * 1000);
    Timer3.setObjectName(QStringLiteral("Timer3"));
    Timer3.setInterval(70000);

    // The loop-back client of the console's own service. Its identifier is
    // made here and sent nowhere else.
    ROChannel = std::make_shared<remoting::TROHTTPClientChannel>(QStringLiteral("http://127.0.0.1:8099/BIN"));
    ROMessage = std::make_shared<remoting::BinMessage>();
    InMemorySessionManager().TrustClient(ROMessage->ClientID);
    // The host signals on its request threads and sweeper; the handlers run
    // here, in call order.
    connect(
        &host_, &ServiceHost::sessionAdded, this,
        [this](const QUuid &id) { EventRepositoryAfterAddSession(host_.EventRepository(), id); }, Qt::QueuedConnection);
    connect(
        &host_, &ServiceHost::sessionRemoved, this,
        [this](const QUuid &id) { EventRepositoryAfterRemoveSession(host_.EventRepository(), id); },
        Qt::QueuedConnection);
    connect(
        &host_, &ServiceHost::sessionDeleted, this,
        [this](const QUuid &id, bool expired) { SessionManagerSessionDeleted(id, expired); }, Qt::QueuedConnection);
    svcChatService.ServiceName = QStringLiteral("HTTPChatService");
    svcChatService.Channel = ROChannel;
    svcChatService.Message = ROMessage;
    shutdownExecutableName = norvex::kServerProgram;
    Timer1.callOnTimeout(this, [this] { runHandler([this] { Timer1Timer(); }); });
    Timer2.callOnTimeout(this, [this] { runHandler([this] { Timer2Timer(); }); });
    Timer2.start();
    connect(&CopyData, &os::CopyDataReceiver::received, this,
            [this](const os::CopyDataMessage &m) { runHandler([&] { HandleCopyData(m); }); });
    CopyData.listen(kApplicationTitle);

    buildMenus();
    buildPages();
    buildStatusBar();
    buildTray();
    connectTrayHandlers();
    connectSwitchTab();

    // The client area (everything below the menu bar) is fixed at 555 x 407.
    const int menuHeight = menuBar()->sizeHint().height();
    setFixedSize(kClientWidth, kClientHeight + menuHeight);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect r = frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
}

TDBServerMainForm::~TDBServerMainForm() {
    // Nothing may call back into the window from here on; the host serves on
    // until its owner ends it.
    destroying_ = true;
    stopLocationRefresh();
    host_.disconnect(this);
}

void TDBServerMainForm::buildMenus() {
    QMenuBar *bar = menuBar();
    auto action = [this](QMenu *menu, const char *name, const QString &caption) {
        QAction *a = menu->addAction(caption);
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    auto topMenu = [bar](const char *name, const QString &caption) {
        QMenu *m = bar->addMenu(caption);
        m->setObjectName(QString::fromLatin1(name));
        return m;
    };

    N1 = topMenu("N1", QStringLiteral("文件(&F)"));
    N6 = action(N1, "N6", QStringLiteral("启动(&S)"));
    N7 = action(N1, "N7", QStringLiteral("停止(&S)"));
    N1->addSeparator();
    N9 = action(N1, "N9", QStringLiteral("退出(&X)"));

    N2 = topMenu("N2", QStringLiteral("设置(&S)"));
    N4 = action(N2, "N4", QStringLiteral("设置(&S)"));
    N5 = action(N2, "N5", QStringLiteral("配置数据库(&D)"));
    N13 = action(N2, "N13", QStringLiteral("重新获取分机列表"));
    N13->setVisible(false);

    N10 = topMenu("N10", QStringLiteral("数据库(&D)"));
    N11 = action(N10, "N11", QStringLiteral("数据库备份(&B)"));
    N12 = action(N10, "N12", QStringLiteral("数据库恢复(&R)"));

    N20 = topMenu("N20", QStringLiteral("管理员权限(&A)"));
    N21 = action(N20, "N21", QStringLiteral("获取管理员权限(&I)"));
    N22 = action(N20, "N22", QStringLiteral("注销管理员权限(&O)"));

    N23 = topMenu("N23", QStringLiteral("批量导入(&T)"));
    N24 = action(N23, "N24", QStringLiteral("批量拨打号码分配(&I)"));
    N25 = action(N23, "N25", QStringLiteral("批量拨打号码回收(&R)"));
    N26 = action(N23, "N26", QStringLiteral("批量拨打号码浏览^删除(&D)"));
    N27 = action(N23, "N27", QStringLiteral("批量导入联系人(&C)"));
    connectBatchMenu(*this);

    N3 = topMenu("N3", QStringLiteral("帮助(&H)"));
    N18 = action(N3, "N18", QStringLiteral("帮助"));
    N17 = action(N3, "N17", QStringLiteral("关于"));

    connect(N6, &QAction::triggered, this, [this] { runHandler([this] { AdvGlowButton1Click(); }); });
    connect(N7, &QAction::triggered, this, [this] { runHandler([this] { AdvGlowButton2Click(); }); });
    connect(N5, &QAction::triggered, this, [this] { runHandler([this] { AdvGlowButton4Click(); }); });
    connect(N9, &QAction::triggered, this, [this] { runHandler([this] { AdvGlowButton5Click(); }); });
    connect(N4, &QAction::triggered, this, [this] { runHandler([this] { AdvGlowButton3Click(); }); });
    connect(N11, &QAction::triggered, this, [this] { runHandler([this] { N11Click(); }); });
    connect(N12, &QAction::triggered, this, [this] { runHandler([this] { N12Click(); }); });
    connect(N21, &QAction::triggered, this, [this] { runHandler([this] { N21Click(); }); });
    connect(N22, &QAction::triggered, this, [this] { runHandler([this] { N22Click(); }); });
}

void TDBServerMainForm::buildPages() {
    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("ClientArea"));
    setCentralWidget(central);

    AdvGlowButton1 = glowButton(central, "AdvGlowButton1", QStringLiteral("启动"), 4);
    AdvGlowButton2 = glowButton(central, "AdvGlowButton2", QStringLiteral("停止"), 72);
    AdvGlowButton3 = glowButton(central, "AdvGlowButton3", QStringLiteral("选项"), 140);
    AdvGlowButton4 = glowButton(central, "AdvGlowButton4", QStringLiteral("数据库"), 208);
    AdvGlowButton5 = glowButton(central, "AdvGlowButton5", QStringLiteral("退出"), 276);
    connect(AdvGlowButton1, &QToolButton::clicked, this, [this] { runHandler([this] { AdvGlowButton1Click(); }); });
    connect(AdvGlowButton2, &QToolButton::clicked, this, [this] { runHandler([this] { AdvGlowButton2Click(); }); });
    connect(AdvGlowButton4, &QToolButton::clicked, this, [this] { runHandler([this] { AdvGlowButton4Click(); }); });
    connect(AdvGlowButton3, &QToolButton::clicked, this, [this] { runHandler([this] { AdvGlowButton3Click(); }); });
    connect(AdvGlowButton5, &QToolButton::clicked, this, [this] { runHandler([this] { AdvGlowButton5Click(); }); });

    // The session set lies under the page control: the operator never sees it.
    lbSessions = new QListWidget(central);
    lbSessions->setObjectName(QStringLiteral("lbSessions"));
    lbSessions->setGeometry(8, 60, 200, 120);
    lbSessions->setVisible(false);

    RzPageControl1 = new QTabWidget(central);
    RzPageControl1->setObjectName(QStringLiteral("RzPageControl1"));
    RzPageControl1->setGeometry(4, 48, kClientWidth - 8, 300);

    TabSheet1 = new QWidget;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    lvLoggedUsers = new QTreeWidget(TabSheet1);
    lvLoggedUsers->setObjectName(QStringLiteral("lvLoggedUsers"));
    lvLoggedUsers->setRootIsDecorated(false);
    lvLoggedUsers->setUniformRowHeights(true);
    lvLoggedUsers->setHeaderLabels(
        {QStringLiteral("登陆用户"), QStringLiteral("用户Session"), QStringLiteral("连接时间")});
    lvLoggedUsers->header()->setStretchLastSection(false);
    lvLoggedUsers->setColumnWidth(0, 100);
    lvLoggedUsers->setColumnWidth(1, 280);
    lvLoggedUsers->setColumnWidth(2, 140);
    // The column widths hold a braced session id and a login time in this font.
    lvLoggedUsers->setFont(shippedFont(12));
    lvLoggedUsers->setProperty("gridLines", true);
    lvLoggedUsers->setProperty("checkBoxes", true);
    lvLoggedUsers->setStyleSheet(QStringLiteral("QTreeWidget::item { border-right: 1px solid #d8d8d8; "
                                                "border-bottom: 1px solid #d8d8d8; }"));
    {
        auto *fill = new QGridLayout(TabSheet1);
        fill->setContentsMargins(0, 0, 0, 0);
        fill->addWidget(lvLoggedUsers);
    }
    RzPageControl1->addTab(TabSheet1, QStringLiteral("客户端连接信息"));

    TabSheet2 = new QWidget;
    TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    GroupBox2 = new QGroupBox(QStringLiteral("交换机连接设置"), TabSheet2);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(6, 6, 260, 260);
    label(GroupBox2, QStringLiteral("交换机ip："), 10, 24);
    Edit1 = edit(GroupBox2, "Edit1", 90, 24);
    label(GroupBox2, QStringLiteral("分 机 号："), 10, 54);
    Edit2 = edit(GroupBox2, "Edit2", 90, 54);
    label(GroupBox2, QStringLiteral("端    口："), 10, 84);
    Edit3 = edit(GroupBox2, "Edit3", 90, 84);
    Edit3->setText(QStringLiteral("5003"));
    Edit3->setEnabled(false);
    label(GroupBox2, QStringLiteral("密    码："), 10, 114);
    Edit4 = edit(GroupBox2, "Edit4", 90, 114);
    Edit4->setEchoMode(QLineEdit::Password);
    auto *label3 = label(GroupBox2, QStringLiteral("分机端口:"), 10, 144);
    label3->setObjectName(QStringLiteral("Label3"));
    Edit7 = edit(GroupBox2, "Edit7", 90, 144);
    Edit7->setText(QStringLiteral("0"));
    Button3 = new QPushButton(QStringLiteral("测试连接交换机"), GroupBox2);
    Button3->setObjectName(QStringLiteral("Button3"));
    Button3->setGeometry(10, 184, 115, 26);
    Button4 = new QPushButton(QStringLiteral("保存连接参数"), GroupBox2);
    Button4->setObjectName(QStringLiteral("Button4"));
    Button4->setGeometry(135, 184, 115, 26);

    auto *recGroup = new QGroupBox(QStringLiteral("录音目录设置"), TabSheet2);
    recGroup->setObjectName(QStringLiteral("GroupBox3"));
    recGroup->setGeometry(272, 6, 260, 260);
    label(recGroup, QStringLiteral("录音软件数据库文件"), 10, 24);
    Edit5 = edit(recGroup, "Edit5", 10, 50, 200);
    SpeedButton1 = new QToolButton(recGroup);
    SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
    SpeedButton1->setText(QStringLiteral("---"));
    SpeedButton1->setGeometry(214, 50, 34, 21);
    label(recGroup, QStringLiteral("录音软件录音文件夹"), 10, 84);
    Edit6 = edit(recGroup, "Edit6", 10, 110, 200);
    SpeedButton2 = new QToolButton(recGroup);
    SpeedButton2->setObjectName(QStringLiteral("SpeedButton2"));
    SpeedButton2->setText(QStringLiteral("---"));
    SpeedButton2->setGeometry(214, 110, 34, 21);
    Button2 = new QPushButton(QStringLiteral("保存设置"), recGroup);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(10, 150, 100, 26);
    RzPageControl1->addTab(TabSheet2, QStringLiteral("交换机连接/录音目录设置"));
    RzPageControl1->setTabVisible(1, false);

    bbWarnShutdown = new QPushButton(QStringLiteral("系统维护消息广播"), central);
    bbWarnShutdown->setObjectName(QStringLiteral("bbWarnShutdown"));
    bbWarnShutdown->setGeometry(4, 354, 140, 28);
    connect(bbWarnShutdown, &QPushButton::clicked, this, [this] { runHandler([this] { bbWarnShutdownClick(); }); });

    // Hidden at design time; nothing shows them.
    bbCloseClient = new QPushButton(QStringLiteral("关闭选中连接"), central);
    bbCloseClient->setObjectName(QStringLiteral("bbCloseClient"));
    bbCloseClient->setGeometry(150, 354, 110, 28);
    bbCloseClient->setVisible(false);
    connect(bbCloseClient, &QPushButton::clicked, this, [this] { runHandler([this] { bbCloseClientClick(); }); });
    eMessage = new QLineEdit(QStringLiteral("eMessage"), central);
    eMessage->setObjectName(QStringLiteral("eMessage"));
    eMessage->setGeometry(266, 357, 180, 22);
    eMessage->setVisible(false);
    connect(eMessage, &QLineEdit::textChanged, this, [this] { runHandler([this] { eMessageChange(); }); });
    Button1 = new QPushButton(QStringLiteral("&广播消息"), central);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(452, 354, 95, 28);
    Button1->setVisible(false);
    connect(Button1, &QPushButton::clicked, this, [this] { runHandler([this] { Button1Click(); }); });
}

void TDBServerMainForm::buildStatusBar() {
    QStatusBar *bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setSizeGripEnabled(false);
    bar->setFixedHeight(kStatusBarHeight);
    // The panels keep their widths from the left edge; what does not fit is cut
    // off at the right, never squeezed. The strip may be narrower than its panels.
    auto *strip = new QWidget(bar);
    strip->setObjectName(QStringLiteral("StatusPanels"));
    strip->setMinimumWidth(0);
    strip->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    bar->addWidget(strip, 1);
    int left = 0;
    for (int i = 0; i < 9; ++i) {
        auto *panel = new QLabel(QString::fromUtf8(kPanels[i].text), strip);
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        panel->setGeometry(left, 0, kPanels[i].width, kStatusBarHeight - 2);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        left += kPanels[i].width;
        StatusPanels[static_cast<std::size_t>(i)] = panel;
    }
}

void TDBServerMainForm::buildTray() {
    AdvPopupMenu1 = new QMenu(this);
    AdvPopupMenu1->setObjectName(QStringLiteral("AdvPopupMenu1"));
    MenuItem1 = AdvPopupMenu1->addAction(QStringLiteral("显示程序"));
    MenuItem1->setObjectName(QStringLiteral("MenuItem1"));
    MenuItem2 = AdvPopupMenu1->addAction(QStringLiteral("隐藏程序"));
    MenuItem2->setObjectName(QStringLiteral("MenuItem2"));
    MenuItem3 = AdvPopupMenu1->addAction(QStringLiteral("退出程序"));
    MenuItem3->setObjectName(QStringLiteral("MenuItem3"));
    connect(MenuItem3, &QAction::triggered, this, [this] { runHandler([this] { AdvGlowButton5Click(); }); });

    CnTrayIcon1 = new QSystemTrayIcon(windowIcon(), this);
    CnTrayIcon1->setObjectName(QStringLiteral("CnTrayIcon1"));
    CnTrayIcon1->setContextMenu(AdvPopupMenu1);
    if (QSystemTrayIcon::isSystemTrayAvailable()) CnTrayIcon1->show();
}

QString TDBServerMainForm::statusPanel(int index) const {
    return StatusPanels.at(static_cast<std::size_t>(index))->text();
}

void TDBServerMainForm::setStatusPanel(int index, const QString &text) {
    StatusPanels.at(static_cast<std::size_t>(index))->setText(text);
}

void TDBServerMainForm::EnsureServerConfig() { host_.ensureConfig(); }

void TDBServerMainForm::FormCreate() {
    // The per-user configuration, made on the first start.
    EnsureServerConfig();
    CnTrayIcon1->setToolTip(kApplicationTitle);

    // The endpoint's settings, and the console's own client on its port.
    ini::IniFile config(configFilePath());
    host_.configureEndpoint(config);
    ROChannel->setTargetUrl(QStringLiteral("http://127.0.0.1:%1/BIN").arg(ROServer.port()));

    // The endpoint opens with its event log. A taken port raises and ends
    // this handler here.
    host_.openEndpoint();

    // The status bar: when the service started, and that it runs.
    setStatusPanel(1, text::dateTimeText(QDateTime::currentDateTime()));
    setStatusPanel(3, QStringLiteral("启动"));
    AdvGlowButton1->setEnabled(false);

    // The database connection, the backups, the folders and the start with
    // the desktop, as configured.
    host_.readDatabaseSettings(config);

    AutoBackupEnabled = config.readBool(kSectionDatabase, kKeyDatabaseBack, false);
    DailyBackup = config.readBool(kSectionDatabase, kKeyBackDay, true);
    BackupDir = config.readString(kSectionDatabase, kKeyBackDir, QString());

    RecdataDir = config.readString(kSectionPbx, kKeyRecdataDir, QString());
    host_.readFolders(config);
    RecdataDir = programDir() + QStringLiteral("Data.mdb");

    AutoRunEnabled = config.readBool(kSectionSystem, kKeyAutoRun, false);
    MobileAreaUpdated = config.readBool(kSectionSystem, kKeyUpdateDB, false);

    // The recording page shows the folders.
    Edit6->setText(recfileDir());
    Edit5->setText(RecdataDir);

    // The backups' folder. What a backup that was cut short (a kill, a power
    // cut) left there goes now, and from every other folder a backup was
    // written to.
    if (BackupDir.isEmpty()) BackupDir = defaultBackupDir(GetUserProfileDir());
    db::removeLeftoverBackups(BackupDir);
    removeNotedLeftoverBackups(GetUserProfileDir());

    // The start with the desktop follows the setting.
    applyStartWithWindows();

    // The database; the settings dialog comes up when it cannot be opened.
    openDatabaseAtStart();

    // The location file, while the location table is not filled.
    if (!MobileAreaUpdated) openLocationDatabase();

    // The batch tools wait for the administrator's rights.
    N23->menuAction()->setVisible(false);
}

void TDBServerMainForm::applyStartWithWindows() {
    try {
        // The entry starts the launcher beside the program, quoted, as the run value did.
        const QString program = programDir() + norvex::kLauncherProgram;
        if (AutoRunEnabled)
            os::writeAutostartEntry(QStringLiteral("Norvex"), program);
        else
            os::deleteAutostartEntry(QStringLiteral("Norvex"));
    } catch (const std::exception &e) {
        try {
            WriteLog(kesta::messageOf(e));
        } catch (...) {
            // The log itself failed; start-up goes on all the same.
        }
    }
}

void TDBServerMainForm::openDatabaseAtStart() {
    try {
        // The per-user folder's database is made when missing, as on the first
        // start; a missing one elsewhere is reported, never replaced by an
        // empty one.
        CreateStartDatabase(UniConnection1.settings());
        UniConnection1.open();
        setStatusPanel(5, QStringLiteral("连接成功"));
        RzPageControl1->setCurrentWidget(TabSheet1);
    } catch (const std::exception &e) {
        showErrorMessage(reportedText(e, QStringLiteral("无法连接数据库，详细信息已写入日志")));
        auto *dialog = new TDatasetForm(*this);
        DatasetForm = dialog;
        dialog->fillFrom(UniConnection1.settings());
        dialog->exec();
    }
}

// ---- endpoint control ------------------------------------------------------------

void TDBServerMainForm::AdvGlowButton1Click() {
    // A port that cannot be opened raises here: nothing below changes then.
    ROServer.setActive(true);
    showEndpointState();
}

void TDBServerMainForm::AdvGlowButton2Click() {
    ROServer.setActive(false);
    showEndpointState();
}

void TDBServerMainForm::showEndpointState() {
    const bool active = ROServer.Active();
    setStatusPanel(3, active ? QStringLiteral("启动") : QStringLiteral("停止"));
    AdvGlowButton1->setEnabled(!active);
    N6->setEnabled(!active);
    AdvGlowButton2->setEnabled(active);
    N7->setEnabled(active);
}

void TDBServerMainForm::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    if (!shownOnce_) {
        // The menu commands follow the buttons' state from the first showing on.
        shownOnce_ = true;
        N6->setEnabled(AdvGlowButton1->isEnabled());
        N7->setEnabled(AdvGlowButton2->isEnabled());
    }
    runHandler([this] { FormShow(); });
}

// ---- sessions --------------------------------------------------------------------
// The repository and the session manager name sessions by their public
// addresses, the same texts GetLoggedUsers lists: the session set, the list's
// "用户Session" column, the forced close and sendmsg all speak of addresses;
// no client identifier ever reaches the console.

void TDBServerMainForm::EventRepositoryAfterAddSession(remoting::EventRepository *, const QUuid &sessionId) {
    sessionTextAdded(remoting::guidText(sessionId));
}

void TDBServerMainForm::EventRepositoryAfterRemoveSession(remoting::EventRepository *, const QUuid &sessionId) {
    sessionTextRemoved(remoting::guidText(sessionId));
}

void TDBServerMainForm::SessionManagerSessionDeleted(const QUuid &aSessionID, bool) {
    sessionTextRemoved(remoting::guidText(aSessionID));
}

void TDBServerMainForm::sessionTextAdded(const QString &text) {
    if (!lbSessions->findItems(text, Qt::MatchExactly).isEmpty()) return;
    lbSessions->addItem(text);
    updateUserCount();
    if (!Timer1.isActive()) Timer1.start(); // a running delay is not pushed back
}

void TDBServerMainForm::sessionTextRemoved(const QString &text) {
    const QList<QListWidgetItem *> found = lbSessions->findItems(text, Qt::MatchExactly);
    if (found.isEmpty()) return;
    delete found.front();
    updateUserCount();
    if (!Timer1.isActive()) Timer1.start();
}

void TDBServerMainForm::updateUserCount() {
    setStatusPanel(7, QString::number(fUsers ? fUsers->Count() : lbSessions->count()));
}

void TDBServerMainForm::Timer1Timer() {
    Timer1.stop();
    RefreshLoggedUsers();
}

void TDBServerMainForm::RefreshLoggedUsers() {
    try {
        fChatService = svcChatService.As<IHTTPChatService>();
        fUsers = fChatService->GetLoggedUsers();
    } catch (const std::exception &e) {
        try {
            WriteLog(kesta::messageOf(e));
        } catch (...) {
            // A log that cannot be written must not stop the view's refresh.
        }
    }
    lvLoggedUsers->setUpdatesEnabled(false);
    lvLoggedUsers->clear();
    if (fUsers) {
        // Rows keep their own copies of the texts: the forced close may remove
        // the element before the next refresh.
        for (int i = 0; i < fUsers->Count(); ++i) {
            const TUserInfo *u = fUsers->ItemAt(i);
            if (!u) continue;
            auto *row = new QTreeWidgetItem(lvLoggedUsers, {u->UserID(), u->SessionID(), u->logintime()});
            row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
            row->setCheckState(0, Qt::Unchecked);
        }
    }
    lvLoggedUsers->setUpdatesEnabled(true);
    updateUserCount();
}

// ---- server events -----------------------------------------------------------------

void TDBServerMainForm::bbWarnShutdownClick() {
    QString text = QStringLiteral("服务器将在5分钟后关闭维护\r\r请保存你的工作，关闭客户端");
    if (!InputQuery(QStringLiteral("信息输入"), QStringLiteral("信息"), text)) return;
    host_.writeServerEvent([&](IHTTPChatServerEvents_Writer &w) { w.OnSystemShutdown(QUuid(), 5, text); });
}

void TDBServerMainForm::bbCloseClientClick() {
    QString sessionText, userId;
    for (int i = 0; i < lvLoggedUsers->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = lvLoggedUsers->topLevelItem(i);
        if (row->checkState(0) == Qt::Checked) {
            userId = row->text(0);
            sessionText = row->text(1);
        }
    }
    if (sessionText.isEmpty()) {
        QApplication::beep();
        showMessage(QStringLiteral("请选择一个用户"), this);
        return;
    }
    const QUuid session = remoting::parseGuid(sessionText);
    QString text = QStringLiteral("服务器即将关闭你的连接!");
    if (!InputQuery(QStringLiteral("发送消息"), QStringLiteral("消息内容"), text)) return;
    host_.writeServerEvent([&](IHTTPChatServerEvents_Writer &w) {
        w.OnMandatoryClose(QUuid(), remoting::guidText(session), userId + QLatin1Char(',') + text);
    });
    if (fUsers) {
        for (int i = 0; i < fUsers->Count(); ++i) {
            const TUserInfo *u = fUsers->ItemAt(i);
            if (u && text::sameTextAscii(u->UserID(), userId)) {
                fUsers->Delete(i);
                break;
            }
        }
    }
}

void TDBServerMainForm::eMessageChange() {
    Button1->setEnabled(!eMessage->text().isEmpty());
    Button1->setFocus();
}

void TDBServerMainForm::Button1Click() {}

// ---- closing ---------------------------------------------------------------------

void TDBServerMainForm::AdvGlowButton5Click() { close(); }

void TDBServerMainForm::closeEvent(QCloseEvent *event) {
    bool allow = false;
    runHandler([&] { allow = FormClose(); });
    if (allow)
        event->accept();
    else
        event->ignore();
}

bool TDBServerMainForm::FormClose() {
    QMessageBox ask(QMessageBox::Question, kApplicationTitle, QStringLiteral("确定要关闭软件吗？"),
                    QMessageBox::Yes | QMessageBox::No, this);
    ask.setObjectName(QStringLiteral("CloseQuestion"));
    if (ask.exec() != QMessageBox::Yes) return false;
    // Without an active endpoint there is nobody to tell; closing goes on.
    if (host_.EventRepository()) {
        host_.writeServerEvent([](IHTTPChatServerEvents_Writer &w) {
            w.OnSystemShutdown(QUuid(), 5, QStringLiteral("服务器重启动\r请重启客户端！！"));
        });
    }
    // Clients collect the notice meanwhile: the workers keep serving.
    QThread::msleep(static_cast<unsigned long>(shutdownWaitMs));
    KillOwnProcessesByName(shutdownExecutableName);
    return true;
}

void TDBServerMainForm::AdvGlowButton4Click() {
    auto *dialog = new TDatasetForm(*this);
    DatasetForm = dialog;
    dialog->fillFrom(UniConnection1.settings());
    SettingsOpenedFromMenu = true;
    dialog->exec();
}

} // namespace norvex
