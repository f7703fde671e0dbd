#pragma once
// The contract of the remote service HTTPChatLibrary: wire classes of its
// structures and arrays, the service interface and its proxy, the event
// writers (server side) and event invokers (client side) of its two sinks.
// The definition's classes are registered when the program is loaded.
#include "platform/remoting/Client.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Types.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>

inline const QString kHTTPChatLibraryName = QStringLiteral("HTTPChatLibrary");
inline const QString kHTTPChatServiceName = QStringLiteral("HTTPChatService");
inline const QString kHTTPChatEventsSink = QStringLiteral("HTTPChatEvents");
inline const QString kHTTPChatServerEventsSink = QStringLiteral("HTTPChatServerEvents");

// The service definition document, kept as the resource "RODLFILE".
QByteArray HTTPChatLibraryRodl();

// ---- structures ----------------------------------------------------------------

class TUserInfo : public remoting::TROComplexType {
public:
    static const remoting::TypeInfo &staticTypeInfo();
    const remoting::TypeInfo &typeInfo() const override { return staticTypeInfo(); }
    void Assign(const remoting::Persistent *source) override;
    void ReadComplex(remoting::Serializer &s) override;
    void WriteComplex(remoting::Serializer &s) const override;
    QVariant propertyValue(const QString &name) const override;

    const QString &UserID() const { return fUserID; }
    void setUserID(const QString &v) { fUserID = v; }
    const QString &SessionID() const { return fSessionID; }
    void setSessionID(const QString &v) { fSessionID = v; }
    const QString &logintime() const { return flogintime; }
    void setlogintime(const QString &v) { flogintime = v; }

private:
    QString fUserID;
    QString fSessionID;
    QString flogintime;
};

class DeltatoApply : public remoting::TROComplexType {
public:
    static const remoting::TypeInfo &staticTypeInfo();
    const remoting::TypeInfo &typeInfo() const override { return staticTypeInfo(); }
    void Assign(const remoting::Persistent *source) override;
    void ReadComplex(remoting::Serializer &s) override;
    void WriteComplex(remoting::Serializer &s) const override;
    QVariant propertyValue(const QString &name) const override;

    const QByteArray &ProviderName() const { return fProviderName; }
    void setProviderName(const QByteArray &v) { fProviderName = v; }
    // Never null: a missing stream is made on the first read and kept.
    remoting::Binary *Delta();
    void setDelta(remoting::Binary *v);   // takes ownership
    bool hasDelta() const { return fDelta != nullptr; }

private:
    QByteArray fProviderName;
    std::unique_ptr<remoting::Binary> fDelta;
};

// ---- arrays ------------------------------------------------------------------------

class TUserInfoArray : public remoting::ArrayOf<TUserInfo, TUserInfoArray> {
public:
    static const remoting::TypeInfo &arrayTypeInfo();
};

class DeltaApply : public remoting::ArrayOf<DeltatoApply, DeltaApply> {
public:
    static const remoting::TypeInfo &arrayTypeInfo();
};

template <class E, class S>
const remoting::TypeInfo &remoting::ArrayOf<E, S>::staticTypeInfo() {
    return S::arrayTypeInfo();
}

// ---- service interface --------------------------------------------------------------
// Ownership: objects passed in (streams, the ApplyUpdatess array) stay the
// caller's; objects returned pass to the caller. AnsiString values are 8-bit
// text in the locale's encoding.

class IHTTPChatService {
public:
    static QUuid IID() { return QUuid(QStringLiteral("{6893042C-3354-4AE6-B5FA-E7A637475C30}")); }
    virtual ~IHTTPChatService() = default;

    virtual QString Login(const QString &aUserID) = 0;
    virtual void Logout() = 0;
    virtual bool CheckLoginUser(const QByteArray &LoginID) = 0;
    virtual bool DeleteLoguser(const QByteArray &LoginID) = 0;
    virtual void SendMessage(const QString &aMessageText, const QString &aDestination) = 0;
    virtual std::unique_ptr<TUserInfoArray> GetLoggedUsers() = 0;
    virtual QDateTime GetServerTime() = 0;
    virtual qint32 Sum(qint32 A, qint32 B) = 0;
    virtual bool Userlogin(const QByteArray &username, const QByteArray &password, QByteArray &lineid,
                           QByteArray &Calloutadd, QByteArray &Callinadd, QByteArray &IPadd, QByteArray &Mobileadd,
                           QByteArray &UserType) = 0;
    virtual bool CheckConnect(const QByteArray &Userid) = 0;
    // InOut: the operation may put another array in the variable; both stay owned
    // by whoever owned them before (the server's invoker frees both).
    virtual void ApplyUpdatess(DeltaApply *&ADeltaArray) = 0;
    virtual void UpdateData(const remoting::Binary *Delta) = 0;
    virtual std::unique_ptr<remoting::Binary> SelectData(qint32 PageSize, qint32 PageCurren, const QByteArray &FdName,
                                                         const QByteArray &SelectStr, const QByteArray &FromStr,
                                                         const QByteArray &WhereStr, const QByteArray &OrderbyStr,
                                                         qint32 &CountRows, qint32 &CountPage) = 0;
    virtual bool Updata(const QByteArray &Updatasql) = 0;
    virtual std::unique_ptr<remoting::Binary> DownloadFilePart(const QByteArray &Filename, qint32 PartNo,
                                                               qint32 PartSize) = 0;
    virtual qint32 Getfilesizess(const QByteArray &Filename) = 0;
    virtual std::unique_ptr<remoting::Binary> GetCityinfo(const QByteArray &sqlstr) = 0;
    virtual bool GetRecFile(const QByteArray &Ext, const QByteArray &Phone, const QByteArray &Calldate,
                            QByteArray &Recfilename, QByteArray &ShortDir) = 0;
    virtual QByteArray MobileCall(const QByteArray &MobileNumber, const QByteArray &CallNumber,
                                  const QByteArray &Calltype) = 0;
    virtual void uploadchunk(bool isfirst, const QString &filedir, const QString &filename,
                             const remoting::Binary *filedata) = 0;
    virtual void uploadfinished(const QString &filename, qint64 filesize, const QString &filedir) = 0;
    virtual QString Getrecdir() = 0;
};

class THTTPChatService_Proxy : public remoting::TROProxy, public IHTTPChatService {
public:
    THTTPChatService_Proxy(std::shared_ptr<remoting::IROMessage> message,
                           std::shared_ptr<remoting::IROTransportChannel> channel, bool cloneMessage = false,
                           const QString &interfaceName = {});

    QString Login(const QString &aUserID) override;
    void Logout() override;
    bool CheckLoginUser(const QByteArray &LoginID) override;
    bool DeleteLoguser(const QByteArray &LoginID) override;
    void SendMessage(const QString &aMessageText, const QString &aDestination) override;
    std::unique_ptr<TUserInfoArray> GetLoggedUsers() override;
    QDateTime GetServerTime() override;
    qint32 Sum(qint32 A, qint32 B) override;
    bool Userlogin(const QByteArray &username, const QByteArray &password, QByteArray &lineid, QByteArray &Calloutadd,
                   QByteArray &Callinadd, QByteArray &IPadd, QByteArray &Mobileadd, QByteArray &UserType) override;
    bool CheckConnect(const QByteArray &Userid) override;
    void ApplyUpdatess(DeltaApply *&ADeltaArray) override;
    void UpdateData(const remoting::Binary *Delta) override;
    std::unique_ptr<remoting::Binary> SelectData(qint32 PageSize, qint32 PageCurren, const QByteArray &FdName,
                                                 const QByteArray &SelectStr, const QByteArray &FromStr,
                                                 const QByteArray &WhereStr, const QByteArray &OrderbyStr,
                                                 qint32 &CountRows, qint32 &CountPage) override;
    bool Updata(const QByteArray &Updatasql) override;
    std::unique_ptr<remoting::Binary> DownloadFilePart(const QByteArray &Filename, qint32 PartNo,
                                                       qint32 PartSize) override;
    qint32 Getfilesizess(const QByteArray &Filename) override;
    std::unique_ptr<remoting::Binary> GetCityinfo(const QByteArray &sqlstr) override;
    bool GetRecFile(const QByteArray &Ext, const QByteArray &Phone, const QByteArray &Calldate,
                    QByteArray &Recfilename, QByteArray &ShortDir) override;
    QByteArray MobileCall(const QByteArray &MobileNumber, const QByteArray &CallNumber,
                          const QByteArray &Calltype) override;
    void uploadchunk(bool isfirst, const QString &filedir, const QString &filename,
                     const remoting::Binary *filedata) override;
    void uploadfinished(const QString &filename, qint64 filesize, const QString &filedir) override;
    QString Getrecdir() override;

protected:
    QString ServiceInterfaceName() const override { return kHTTPChatServiceName; }
};

// ---- event writers (server side) ------------------------------------------------------

class IHTTPChatEvents_Writer : public virtual remoting::IROEventWriter {
public:
    static QUuid IID() { return QUuid(QStringLiteral("{75F9A466-518A-4B09-9DC4-9272B1EEFD95}")); }
    virtual void OnLogin(const QUuid &sender, const TUserInfo *aUserInfo) = 0;
    virtual void OnLogout(const QUuid &sender, const QString &aUserID) = 0;
    virtual void OnSendMessage(const QUuid &sender, const QString &aSenderUserID, const QString &aMessage,
                               bool aIsPrivateMessage) = 0;
    virtual void OnNewFileAvailable(const QUuid &sender, const QString &filename, qint64 filesize,
                                    const QString &filedir) = 0;
};

class IHTTPChatServerEvents_Writer : public virtual remoting::IROEventWriter {
public:
    static QUuid IID() { return QUuid(QStringLiteral("{E80B0A2E-96ED-4F38-A6AC-E4E0B59F27F3}")); }
    virtual void OnSystemShutdown(const QUuid &sender, qint32 aShutdownDelay, const QString &aReason) = 0;
    virtual void OnMandatoryClose(const QUuid &sender, const QString &aClientID, const QString &aReason) = 0;
};

class THTTPChatEvents_Writer : public remoting::TROEventWriter, public IHTTPChatEvents_Writer {
public:
    using remoting::TROEventWriter::TROEventWriter;
    void OnLogin(const QUuid &sender, const TUserInfo *aUserInfo) override;
    void OnLogout(const QUuid &sender, const QString &aUserID) override;
    void OnSendMessage(const QUuid &sender, const QString &aSenderUserID, const QString &aMessage,
                       bool aIsPrivateMessage) override;
    void OnNewFileAvailable(const QUuid &sender, const QString &filename, qint64 filesize,
                            const QString &filedir) override;
};

class THTTPChatServerEvents_Writer : public remoting::TROEventWriter, public IHTTPChatServerEvents_Writer {
public:
    using remoting::TROEventWriter::TROEventWriter;
    void OnSystemShutdown(const QUuid &sender, qint32 aShutdownDelay, const QString &aReason) override;
    void OnMandatoryClose(const QUuid &sender, const QString &aClientID, const QString &aReason) override;
};

// ---- event receivers and invokers (client side) -------------------------------------------

class IHTTPChatEvents : public virtual remoting::IInterface {
public:
    static QUuid IID() { return IHTTPChatEvents_Writer::IID(); }
    virtual void OnLogin(const TUserInfo *aUserInfo) = 0;
    virtual void OnLogout(const QString &aUserID) = 0;
    virtual void OnSendMessage(const QString &aSenderUserID, const QString &aMessage, bool aIsPrivateMessage) = 0;
    virtual void OnNewFileAvailable(const QString &filename, qint64 filesize, const QString &filedir) = 0;
};

class IHTTPChatServerEvents : public virtual remoting::IInterface {
public:
    static QUuid IID() { return IHTTPChatServerEvents_Writer::IID(); }
    virtual void OnSystemShutdown(qint32 aShutdownDelay, const QString &aReason) = 0;
    virtual void OnMandatoryClose(const QString &aClientID, const QString &aReason) = 0;
};

class THTTPChatEvents_Invoker : public remoting::TROEventInvoker {
public:
    THTTPChatEvents_Invoker();
    static void Invoke_OnLogin(remoting::IROMessage &msg, remoting::IInterface *target);
    static void Invoke_OnLogout(remoting::IROMessage &msg, remoting::IInterface *target);
    static void Invoke_OnSendMessage(remoting::IROMessage &msg, remoting::IInterface *target);
    static void Invoke_OnNewFileAvailable(remoting::IROMessage &msg, remoting::IInterface *target);
};

class THTTPChatServerEvents_Invoker : public remoting::TROEventInvoker {
public:
    THTTPChatServerEvents_Invoker();
    static void Invoke_OnSystemShutdown(remoting::IROMessage &msg, remoting::IInterface *target);
    static void Invoke_OnMandatoryClose(remoting::IROMessage &msg, remoting::IInterface *target);
};

// The load-time registrations, in their order; run once by a static object of
// this unit, and available for tests that unload and load again.
void RegisterHTTPChatLibrary();
void UnregisterHTTPChatLibrary();
