#pragma once
// The object that carries out HTTPChatService's operations. The pooled class
// factory "HTTPChatService" hands one to each request; it keeps no state of its
// own between requests. Its operations are split over three files:
// HTTPChatService_Impl.cpp (logged-agent list, login, logout, messages),
// HTTPChatService_Data.cpp (database operations) and HTTPChatService_Files.cpp
// (file transfer, recordings and the small operations).
#include "platform/remoting/Service.h"
#include "server/service/HTTPChatLibrary_Intf.h"

#include <mutex>

namespace norvex {

// The process-wide list of logged-in agents and its lock. Lock order: take
// LoggedUsersLock before anything the event repository locks.
TUserInfoArray &LoggedUsers();
std::recursive_mutex &LoggedUsersLock();

// A login time as the list shows it: the locale's short date, a blank and its
// long time; the date alone at midnight (to the second).
QString LoginTimeText(const QDateTime &local);

class ServerConsole;

class THTTPChatService : public remoting::TRORemoteDataModule, public IHTTPChatService {
public:
    // Every object of the pool serves one console: the service host, or a
    // test's stand-in.
    explicit THTTPChatService(ServerConsole &console);

    // OnCreate: take the console's event repository and session manager.
    void RORemoteDataModuleCreate();

    // Logged-agent list, login, logout and messages.
    QString Login(const QString &aUserID) override;
    void Logout() override;
    bool CheckLoginUser(const QByteArray &LoginID) override;
    bool DeleteLoguser(const QByteArray &LoginID) override;
    void SendMessage(const QString &aMessageText, const QString &aDestination) override;
    std::unique_ptr<TUserInfoArray> GetLoggedUsers() override;
    bool CheckConnect(const QByteArray &Userid) override;

    // Database operations.
    // Whether two account names name the same tuser account, compared as
    // Userlogin compares them (the same collation).
    static bool SameAccount(const QString &proved, const QString &named);
    bool Userlogin(const QByteArray &username, const QByteArray &password, QByteArray &lineid, QByteArray &Calloutadd,
                   QByteArray &Callinadd, QByteArray &IPadd, QByteArray &Mobileadd, QByteArray &UserType) override;
    void UpdateData(const remoting::Binary *Delta) override;
    std::unique_ptr<remoting::Binary> SelectData(qint32 PageSize, qint32 PageCurren, const QByteArray &FdName,
                                                 const QByteArray &SelectStr, const QByteArray &FromStr,
                                                 const QByteArray &WhereStr, const QByteArray &OrderbyStr,
                                                 qint32 &CountRows, qint32 &CountPage) override;
    bool Updata(const QByteArray &Updatasql) override;
    std::unique_ptr<remoting::Binary> GetCityinfo(const QByteArray &sqlstr) override;

    // Files, recordings and small operations. The upload root is the
    // console's updatedir, read anew at every call.
    QString UploadRoot() const;
    QDateTime GetServerTime() override;
    qint32 Sum(qint32 A, qint32 B) override;
    void ApplyUpdatess(DeltaApply *&ADeltaArray) override;
    std::unique_ptr<remoting::Binary> DownloadFilePart(const QByteArray &Filename, qint32 PartNo,
                                                       qint32 PartSize) override;
    qint32 Getfilesizess(const QByteArray &Filename) override;
    bool GetRecFile(const QByteArray &Ext, const QByteArray &Phone, const QByteArray &Calldate, QByteArray &Recfilename,
                    QByteArray &ShortDir) override;
    QByteArray MobileCall(const QByteArray &MobileNumber, const QByteArray &CallNumber,
                          const QByteArray &Calltype) override;
    void uploadchunk(bool isfirst, const QString &filedir, const QString &filename,
                     const remoting::Binary *filedata) override;
    void uploadfinished(const QString &filename, qint64 filesize, const QString &filedir) override;
    QString Getrecdir() override;

private:
    // The log of the operations that log their failures; never raises.
    void writeLog(const QString &text) const;

    ServerConsole *console_;
};

// Registers the pooled class factory "HTTPChatService" (25 objects, more on
// demand, none in advance), whose objects serve console, in place of any
// earlier one; the service host does it when it is made.
void RegisterHTTPChatServiceFactory(ServerConsole &console);

} // namespace norvex
