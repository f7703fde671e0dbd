#pragma once
// The server's main window: the administration console. It shows a service
// host (the endpoint, its sessions and event log, the console's database
// connection), runs the console's start-up steps on it, and holds the settings
// of the backups and the start with the desktop.
#include "platform/db/Connection.h"
#include "platform/mdb/AccessDatabase.h"
#include "platform/os/CopyData.h"
#include "platform/remoting/Client.h"
#include "server/host/ServiceHost.h"

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QAction;
class QCloseEvent;
class QShowEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QWidget;

namespace norvex {

namespace batch {
class TImportCallTaskForm;
class TRCallTaskForm;
class TDCallTaskForm;
class TImportCoustForm;
} // namespace batch
class TAboutForm;
class TDatasetForm;
class TPortForm;

inline const QString kApplicationTitle = QStringLiteral("Kesta商务电话管理软件-服务器端");

class TDBServerMainForm : public QMainWindow {
    Q_OBJECT
public:
    // The window shows host, which outlives it; the program folder is the host's.
    explicit TDBServerMainForm(ServiceHost &host, QWidget *parent = nullptr);
    const QString &programDir() const { return host_.programDir(); }
    ServiceHost &host() { return host_; }
    ~TDBServerMainForm() override;

    // Components, as views of the host. The endpoint with its binary ("Bin")
    // and SOAP ("SOAP") dispatchers.
    remoting::TROServer &ROServer;
    // The console's client of its own service, over the loop-back address.
    std::shared_ptr<remoting::TROHTTPClientChannel> ROChannel;
    std::shared_ptr<remoting::IROMessage> ROMessage;
    remoting::TRORemoteService svcChatService{QStringLiteral("svcChatService")};
    remoting::SessionManager &InMemorySessionManager() { return host_.sessions(); }
    db::Connection &UniConnection1;
    QTimer Timer1, Timer2, Timer3;
    QSystemTrayIcon *CnTrayIcon1 = nullptr;
    QMenu *AdvPopupMenu1 = nullptr;
    QAction *MenuItem1 = nullptr, *MenuItem2 = nullptr, *MenuItem3 = nullptr;

    QToolButton *AdvGlowButton1 = nullptr, *AdvGlowButton2 = nullptr, *AdvGlowButton3 = nullptr,
                *AdvGlowButton4 = nullptr, *AdvGlowButton5 = nullptr;
    QMenu *N1 = nullptr, *N2 = nullptr, *N10 = nullptr, *N20 = nullptr, *N23 = nullptr, *N3 = nullptr;
    QAction *N6 = nullptr, *N7 = nullptr, *N9 = nullptr, *N4 = nullptr, *N5 = nullptr, *N13 = nullptr, *N11 = nullptr,
            *N12 = nullptr, *N21 = nullptr, *N22 = nullptr, *N24 = nullptr, *N25 = nullptr, *N26 = nullptr,
            *N27 = nullptr, *N18 = nullptr, *N17 = nullptr;

    QTabWidget *RzPageControl1 = nullptr;
    QWidget *TabSheet1 = nullptr, *TabSheet2 = nullptr;
    QTreeWidget *lvLoggedUsers = nullptr;
    QPushButton *bbWarnShutdown = nullptr, *bbCloseClient = nullptr, *Button1 = nullptr;
    QLineEdit *eMessage = nullptr;
    QListWidget *lbSessions = nullptr;
    // The hidden switch and recording settings page.
    QGroupBox *GroupBox2 = nullptr;
    QLineEdit *Edit1 = nullptr, *Edit2 = nullptr, *Edit3 = nullptr, *Edit4 = nullptr, *Edit5 = nullptr,
              *Edit6 = nullptr, *Edit7 = nullptr;
    QPushButton *Button2 = nullptr, *Button3 = nullptr, *Button4 = nullptr;
    QToolButton *SpeedButton1 = nullptr, *SpeedButton2 = nullptr;

    std::array<QLabel *, 9> StatusPanels{};
    QString statusPanel(int index) const;
    void setStatusPanel(int index, const QString &text);

    // Members start-up sets. The recording folder and the upload root are the
    // host's: request threads read them.
    QString RecdataDir;
    void setRecfileDir(const QString &dir) { host_.setRecfileDir(dir); }
    QString recfileDir() const { return host_.recfileDir(); }
    QString updatedir() const { return host_.updatedir(); }
    void setUpdatedir(const QString &dir) { host_.setUpdatedir(dir); }

    // The host's log and server events.
    void WriteLog(const QString &text) { host_.WriteLog(text); }
    void sendmsg(const QString &sessionId, const QString &userId) { host_.sendmsg(sessionId, userId); }
    void SendMobilemsg(const QString &mobile, const QString &call, const QString &calltype) {
        host_.SendMobilemsg(mobile, call, calltype);
    }

    // The creation handler; ProgramMain runs it right after constructing the window.
    void FormCreate();
    void EnsureServerConfig();

    // Backup and restore. UniConnection2 runs the restore (SQL Server: on "master").
    db::Connection UniConnection2{QStringLiteral("UniConnection2")};
    // What the next path reply is for: 0 nothing yet, 1 backup target, 2 restore source.
    int BackupRestoreMode = 0;
    bool FirstShowDone = false;
    // Replies of the path picker, addressed by the window's caption.
    os::CopyDataReceiver CopyData;
    // The clock of the automatic backups; tests set the day.
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };
    // Settings that FormCreate reads; they live for the whole run.
    bool AutoBackupEnabled = false;
    bool DailyBackup = true;
    QString BackupDir;
    bool AutoRunEnabled = false;
    bool MobileAreaUpdated = false;
    // "<BackupDir>/yyyy年mm月dd日.bak" of that day.
    QString dayBackupPath(const QDate &day) const;
    // Automatic backups on, and today a backup day (every day, or Sundays only).
    bool automaticBackupDay(const QDate &day) const;
    void FormShow();
    void Timer2Timer();
    void N11Click(); // backup to a chosen file
    void N12Click(); // restore from a chosen file
    void HandleCopyData(const os::CopyDataMessage &message);
    // Starts the mobile-number location refresh; FormShow calls it at every
    // showing while the location table is not filled.
    void StartLocationRefresh();

    // The windows it owns: made at start-up in their places of the order (the
    // About box on first use, the database dialog anew at each opening); null
    // before and after.
    QPointer<TPortForm> PortForm;
    QPointer<TDatasetForm> DatasetForm;
    QPointer<TAboutForm> AboutForm;
    QPointer<batch::TImportCallTaskForm> ImportCallTaskForm;
    QPointer<batch::TRCallTaskForm> RCallTaskForm;
    QPointer<batch::TDCallTaskForm> DCallTaskForm;
    QPointer<batch::TImportCoustForm> ImportCoustForm;
    // Set once the database dialog was opened from the menu or saved
    // successfully; never reset. Closing the start-up's dialog without it ends
    // the program.
    bool SettingsOpenedFromMenu = false;

    // Server settings and administrator rights.
    void AdvGlowButton3Click();
    void N21Click();
    void N22Click();

    // Handlers.
    void AdvGlowButton1Click(); // start the endpoint
    void AdvGlowButton2Click(); // stop it
    // Status panel 3 and the start and stop commands as the endpoint is now.
    void showEndpointState();
    void AdvGlowButton4Click(); // database settings
    void AdvGlowButton5Click(); // close the window (and the program)
    void bbWarnShutdownClick();
    void bbCloseClientClick();
    void eMessageChange();
    void Button1Click();
    void Timer1Timer();
    void RefreshLoggedUsers();

    // Tray icon, window state, help and About (TrayIcon.cpp).
    void CnTrayIcon1Click();
    void MenuItem1Click();   // show the window
    void MenuItem2Click();   // hide it to the tray
    void HandleSysCommand(); // the window was minimised
    void N18Click();         // help manual
    void N17Click();         // About box
    // A balloon on the tray icon, delay in seconds; raises "Balloon Hint not
    // Supported." where no tray host takes balloons.
    void showBalloon(const QString &title, const QString &text, int delaySeconds);
    bool trayAvailable() const;

    // The mobile-number location refresh (LocationRefresh.cpp). UniConnection3
    // is the Access file, opened at start-up while the table is not filled.
    mdb::AccessConnection UniConnection3{QStringLiteral("UniConnection3")};
    // StartLocationRefresh (declared with the showing steps) starts a refresh on
    // its own thread unless one runs or the table is filled.
    void RefreshMobileAreaTable();
    bool locationRefreshRunning() const { return locationRunning_; }
    // Waits for a running refresh to end (tests; closing cancels it instead).
    void waitForLocationRefresh();

    // The hidden switch and recording settings page (SwitchTab.cpp).
    int SwitchPhoneId = 0;
    void Button2Click();      // save the recording folders
    void Button3Click();      // test the switch connection
    void Button4Click();      // save the switch settings
    void SpeedButton1Click(); // pick the recording database file
    void SpeedButton2Click(); // start the path picker without arguments
    void Timer3Timer();
    void N13Click();
    void ConnectSwitch();

    // Session handlers: the host's request threads (and its session sweeper)
    // signal them; they run on the window thread in call order, without the
    // caller waiting for it.
    void EventRepositoryAfterAddSession(remoting::EventRepository *sender, const QUuid &sessionId);
    void EventRepositoryAfterRemoveSession(remoting::EventRepository *sender, const QUuid &sessionId);
    void SessionManagerSessionDeleted(const QUuid &aSessionID, bool IsExpired);

    // The console's copy of the logged-agent list (null before the first refresh).
    const TUserInfoArray *users() const { return fUsers.get(); }

    // The executable name the shutdown ends every copy of.
    QString shutdownExecutableName;
    // How long closing waits after the shutdown notice, so clients can collect it.
    int shutdownWaitMs = 2000;

    // The client-area size the window keeps (menu bar not counted).
    static constexpr int kClientWidth = 555;
    static constexpr int kClientHeight = 407;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Closing: returns false when the window must stay open.
    bool FormClose();
    void sessionTextAdded(const QString &text);
    void sessionTextRemoved(const QString &text);
    void updateUserCount();
    void buildMenus();
    void buildPages();
    void buildStatusBar();
    void buildTray();
    void applyStartWithWindows();
    // Runs the backup statement of the console connection's dialect to `path`.
    void executeBackup(const QString &path);
    void automaticBackup(bool closeAfter);
    void backupTo(const QString &path);
    void restoreFrom(const QString &path);
    void openDatabaseAtStart();
    // Opens the mobile-number location file; a failure leaves it closed.
    void openLocationDatabase();
    void connectTrayHandlers();
    void connectSwitchTab();
    void stopLocationRefresh();

    ServiceHost &host_;
    std::shared_ptr<IHTTPChatService> fChatService;
    std::unique_ptr<TUserInfoArray> fUsers;
    std::atomic<bool> destroying_{false};
    bool shownOnce_ = false;
    std::thread locationThread_;
    std::atomic<bool> locationRunning_{false};
    std::atomic<bool> locationCancel_{false};
};

} // namespace norvex
