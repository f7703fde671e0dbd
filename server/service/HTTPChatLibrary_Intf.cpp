#include "server/service/HTTPChatLibrary_Intf.h"

#include "platform/text/CodePage.h"

#include <QFile>

using namespace remoting;

QByteArray HTTPChatLibraryRodl() {
    Q_INIT_RESOURCE(HTTPChatLibrary);
    QFile f(QStringLiteral(":/RODLFILE"));
    if (!f.open(QIODevice::ReadOnly)) throw ROException(QStringLiteral("The resource RODLFILE is missing"));
    QByteArray rodl = f.readAll();
    // Clients read the code page of the AnsiString values from the definition
    // itself: it is the server's setting, not a fixed part of the library.
    const qsizetype library = rodl.indexOf("<Library ");
    const qsizetype end = library < 0 ? -1 : rodl.indexOf('>', library);
    if (end < 0) throw ROException(QStringLiteral("The resource RODLFILE is not a service definition"));
    rodl.insert(end + 1, QByteArray("\n<CustomAttributes>\n<AnsiCodePage Value=\"") + text::ansiCodeset() +
                             "\" />\n</CustomAttributes>");
    return rodl;
}

// ---- TUserInfo ------------------------------------------------------------------------

const TypeInfo &TUserInfo::staticTypeInfo() {
    static const TypeInfo t{QStringLiteral("TUserInfo"), [] { return static_cast<TROComplexType *>(new TUserInfo); },
                            false};
    return t;
}

void TUserInfo::Assign(const Persistent *source) {
    TROComplexType::Assign(source);
    auto *s = dynamic_cast<const TUserInfo *>(source);
    if (!s) return;
    fUserID = s->fUserID;
    fSessionID = s->fSessionID;
    flogintime = s->flogintime;
}

void TUserInfo::WriteComplex(Serializer &s) const {
    if (s.RecordStrictOrder()) {
        s.ChangeClass(QStringLiteral("TUserInfo"));
        s.WriteUnicodeString(QStringLiteral("UserID"), fUserID);
        s.WriteUnicodeString(QStringLiteral("SessionID"), fSessionID);
        s.WriteUnicodeString(QStringLiteral("logintime"), flogintime);
    } else {
        s.WriteUnicodeString(QStringLiteral("logintime"), flogintime);
        s.WriteUnicodeString(QStringLiteral("SessionID"), fSessionID);
        s.WriteUnicodeString(QStringLiteral("UserID"), fUserID);
    }
}

namespace {
void readText(Serializer &s, const QString &name, QString &field) {
    QString v = field;
    try {
        s.ReadUnicodeString(name, v, -1, -1);
    } catch (...) {
        rethrowFieldReadError(name);
    }
    field = v;
}
} // namespace

void TUserInfo::ReadComplex(Serializer &s) {
    if (s.RecordStrictOrder()) {
        readText(s, QStringLiteral("UserID"), fUserID);
        readText(s, QStringLiteral("SessionID"), fSessionID);
        readText(s, QStringLiteral("logintime"), flogintime);
    } else {
        readText(s, QStringLiteral("logintime"), flogintime);
        readText(s, QStringLiteral("SessionID"), fSessionID);
        readText(s, QStringLiteral("UserID"), fUserID);
    }
}

QVariant TUserInfo::propertyValue(const QString &name) const {
    if (name.compare(QLatin1String("UserID"), Qt::CaseInsensitive) == 0) return fUserID;
    if (name.compare(QLatin1String("SessionID"), Qt::CaseInsensitive) == 0) return fSessionID;
    if (name.compare(QLatin1String("logintime"), Qt::CaseInsensitive) == 0) return flogintime;
    return {};
}

// ---- DeltatoApply ------------------------------------------------------------------------

const TypeInfo &DeltatoApply::staticTypeInfo() {
    static const TypeInfo t{QStringLiteral("DeltatoApply"),
                            [] { return static_cast<TROComplexType *>(new DeltatoApply); }, false};
    return t;
}

Binary *DeltatoApply::Delta() {
    if (!fDelta) fDelta = std::make_unique<Binary>();
    return fDelta.get();
}

void DeltatoApply::setDelta(Binary *v) {
    if (v != fDelta.get()) fDelta.reset(v);
}

void DeltatoApply::Assign(const Persistent *source) {
    TROComplexType::Assign(source);
    auto *s = dynamic_cast<const DeltatoApply *>(source);
    if (!s || s == this) return;
    fProviderName = s->fProviderName;
    if (s->fDelta)
        Delta()->copyFrom(*s->fDelta);
    else
        fDelta.reset();
}

void DeltatoApply::WriteComplex(Serializer &s) const {
    if (s.RecordStrictOrder()) {
        s.ChangeClass(QStringLiteral("DeltatoApply"));
        s.WriteAnsiString(QStringLiteral("ProviderName"), fProviderName);
        s.WriteBinary(QStringLiteral("Delta"), fDelta.get());
    } else {
        s.WriteBinary(QStringLiteral("Delta"), fDelta.get());
        s.WriteAnsiString(QStringLiteral("ProviderName"), fProviderName);
    }
}

void DeltatoApply::ReadComplex(Serializer &s) {
    auto readName = [&] {
        QByteArray v = fProviderName;
        try {
            s.ReadAnsiString(QStringLiteral("ProviderName"), v, -1, -1);
        } catch (...) {
            rethrowFieldReadError(QStringLiteral("ProviderName"));
        }
        fProviderName = v;
    };
    auto readDelta = [&] {
        Binary *v = fDelta.get();
        try {
            s.ReadBinary(QStringLiteral("Delta"), v, -1);
        } catch (...) {
            rethrowFieldReadError(QStringLiteral("Delta"));
        }
        setDelta(v);
    };
    if (s.RecordStrictOrder()) {
        readName();
        readDelta();
    } else {
        readDelta();
        readName();
    }
}

QVariant DeltatoApply::propertyValue(const QString &name) const {
    if (name.compare(QLatin1String("ProviderName"), Qt::CaseInsensitive) == 0) return QString::fromLocal8Bit(fProviderName);
    return {};
}

// ---- arrays --------------------------------------------------------------------------------

const TypeInfo &TUserInfoArray::arrayTypeInfo() {
    static const TypeInfo t{QStringLiteral("TUserInfoArray"),
                            [] { return static_cast<TROComplexType *>(new TUserInfoArray); }, true};
    return t;
}

const TypeInfo &DeltaApply::arrayTypeInfo() {
    static const TypeInfo t{QStringLiteral("DeltaApply"), [] { return static_cast<TROComplexType *>(new DeltaApply); },
                            true};
    return t;
}

// ---- proxy -----------------------------------------------------------------------------------

namespace {
const QString R = QStringLiteral("Result");
} // namespace

THTTPChatService_Proxy::THTTPChatService_Proxy(std::shared_ptr<IROMessage> message,
                                               std::shared_ptr<IROTransportChannel> channel, bool cloneMessage,
                                               const QString &interfaceName)
    : TROProxy(std::move(message), std::move(channel), cloneMessage, interfaceName) {}

QString THTTPChatService_Proxy::Login(const QString &aUserID) {
    QString result;
    Call(kHTTPChatLibraryName, QStringLiteral("Login"),
         [&](IROMessage &m) { m.WriteUnicodeString(QStringLiteral("aUserID"), aUserID); },
         [&](IROMessage &m) { m.ReadUnicodeString(R, result); });
    return result;
}

void THTTPChatService_Proxy::Logout() { Call(kHTTPChatLibraryName, QStringLiteral("Logout"), {}, {}); }

bool THTTPChatService_Proxy::CheckLoginUser(const QByteArray &LoginID) {
    bool result = false;
    Call(kHTTPChatLibraryName, QStringLiteral("CheckLoginUser"),
         [&](IROMessage &m) { m.WriteAnsiString(QStringLiteral("LoginID"), LoginID); },
         [&](IROMessage &m) { m.ReadBoolean(R, result); });
    return result;
}

bool THTTPChatService_Proxy::DeleteLoguser(const QByteArray &LoginID) {
    bool result = false;
    Call(kHTTPChatLibraryName, QStringLiteral("DeleteLoguser"),
         [&](IROMessage &m) { m.WriteAnsiString(QStringLiteral("LoginID"), LoginID); },
         [&](IROMessage &m) { m.ReadBoolean(R, result); });
    return result;
}

void THTTPChatService_Proxy::SendMessage(const QString &aMessageText, const QString &aDestination) {
    Call(kHTTPChatLibraryName, QStringLiteral("SendMessage"),
         [&](IROMessage &m) {
             m.WriteUnicodeString(QStringLiteral("aMessageText"), aMessageText);
             m.WriteUnicodeString(QStringLiteral("aDestination"), aDestination);
         },
         {});
}

std::unique_ptr<TUserInfoArray> THTTPChatService_Proxy::GetLoggedUsers() {
    std::unique_ptr<TUserInfoArray> result;
    Call(kHTTPChatLibraryName, QStringLiteral("GetLoggedUsers"), {},
         [&](IROMessage &m) { result = readArray<TUserInfoArray>(m, R); });
    return result;
}

QDateTime THTTPChatService_Proxy::GetServerTime() {
    QDateTime result;
    Call(kHTTPChatLibraryName, QStringLiteral("GetServerTime"), {},
         [&](IROMessage &m) { m.ReadDateTime(R, result); });   // paIsDateTime
    return result;
}

qint32 THTTPChatService_Proxy::Sum(qint32 A, qint32 B) {
    qint32 result = 0;
    Call(kHTTPChatLibraryName, QStringLiteral("Sum"),
         [&](IROMessage &m) {
             m.WriteInteger(QStringLiteral("A"), A);
             m.WriteInteger(QStringLiteral("B"), B);
         },
         [&](IROMessage &m) { m.ReadInteger(R, result); });
    return result;
}

bool THTTPChatService_Proxy::Userlogin(const QByteArray &username, const QByteArray &password, QByteArray &lineid,
                                       QByteArray &Calloutadd, QByteArray &Callinadd, QByteArray &IPadd,
                                       QByteArray &Mobileadd, QByteArray &UserType) {
    lineid.clear();
    Calloutadd.clear();
    Callinadd.clear();
    IPadd.clear();
    Mobileadd.clear();
    UserType.clear();
    bool result = false;
    Call(kHTTPChatLibraryName, QStringLiteral("Userlogin"),
         [&](IROMessage &m) {
             m.WriteAnsiString(QStringLiteral("username"), username);
             m.WriteAnsiString(QStringLiteral("password"), password);
         },
         [&](IROMessage &m) {
             m.ReadBoolean(R, result);
             m.ReadAnsiString(QStringLiteral("lineid"), lineid);
             m.ReadAnsiString(QStringLiteral("Calloutadd"), Calloutadd);
             m.ReadAnsiString(QStringLiteral("Callinadd"), Callinadd);
             m.ReadAnsiString(QStringLiteral("IPadd"), IPadd);
             m.ReadAnsiString(QStringLiteral("Mobileadd"), Mobileadd);
             m.ReadAnsiString(QStringLiteral("UserType"), UserType);
         });
    return result;
}

bool THTTPChatService_Proxy::CheckConnect(const QByteArray &Userid) {
    bool result = false;
    Call(kHTTPChatLibraryName, QStringLiteral("CheckConnect"),
         [&](IROMessage &m) { m.WriteAnsiString(QStringLiteral("Userid"), Userid); },
         [&](IROMessage &m) { m.ReadBoolean(R, result); });
    return result;
}

void THTTPChatService_Proxy::ApplyUpdatess(DeltaApply *&ADeltaArray) {
    Call(kHTTPChatLibraryName, QStringLiteral("ApplyUpdatess"),
         [&](IROMessage &m) {
             m.WriteArray(QStringLiteral("ADeltaArray"), ADeltaArray, DeltaApply::staticTypeInfo());
         },
         [&](IROMessage &m) {
             // The array passed in stays the caller's; the variable now holds the new one.
             ADeltaArray = readArray<DeltaApply>(m, QStringLiteral("ADeltaArray")).release();
         });
}

void THTTPChatService_Proxy::UpdateData(const Binary *Delta) {
    Call(kHTTPChatLibraryName, QStringLiteral("UpdateData"),
         [&](IROMessage &m) { m.WriteBinary(QStringLiteral("Delta"), Delta); }, {});
}

std::unique_ptr<Binary> THTTPChatService_Proxy::SelectData(qint32 PageSize, qint32 PageCurren, const QByteArray &FdName,
                                                           const QByteArray &SelectStr, const QByteArray &FromStr,
                                                           const QByteArray &WhereStr, const QByteArray &OrderbyStr,
                                                           qint32 &CountRows, qint32 &CountPage) {
    std::unique_ptr<Binary> result;
    Call(kHTTPChatLibraryName, QStringLiteral("SelectData"),
         [&](IROMessage &m) {
             m.WriteInteger(QStringLiteral("PageSize"), PageSize);
             m.WriteInteger(QStringLiteral("PageCurren"), PageCurren);
             m.WriteAnsiString(QStringLiteral("FdName"), FdName);
             m.WriteAnsiString(QStringLiteral("SelectStr"), SelectStr);
             m.WriteAnsiString(QStringLiteral("FromStr"), FromStr);
             m.WriteAnsiString(QStringLiteral("WhereStr"), WhereStr);
             m.WriteAnsiString(QStringLiteral("OrderbyStr"), OrderbyStr);
         },
         [&](IROMessage &m) {
             result = readBinary(m, R);
             m.ReadInteger(QStringLiteral("CountRows"), CountRows);
             m.ReadInteger(QStringLiteral("CountPage"), CountPage);
         });
    return result;
}

bool THTTPChatService_Proxy::Updata(const QByteArray &Updatasql) {
    bool result = false;
    Call(kHTTPChatLibraryName, QStringLiteral("Updata"),
         [&](IROMessage &m) { m.WriteAnsiString(QStringLiteral("Updatasql"), Updatasql); },
         [&](IROMessage &m) { m.ReadBoolean(R, result); });
    return result;
}

std::unique_ptr<Binary> THTTPChatService_Proxy::DownloadFilePart(const QByteArray &Filename, qint32 PartNo,
                                                                 qint32 PartSize) {
    std::unique_ptr<Binary> result;
    Call(kHTTPChatLibraryName, QStringLiteral("DownloadFilePart"),
         [&](IROMessage &m) {
             m.WriteAnsiString(QStringLiteral("Filename"), Filename);
             m.WriteInteger(QStringLiteral("PartNo"), PartNo);
             m.WriteInteger(QStringLiteral("PartSize"), PartSize);
         },
         [&](IROMessage &m) { result = readBinary(m, R); });
    return result;
}

qint32 THTTPChatService_Proxy::Getfilesizess(const QByteArray &Filename) {
    qint32 result = 0;
    Call(kHTTPChatLibraryName, QStringLiteral("Getfilesizess"),
         [&](IROMessage &m) { m.WriteAnsiString(QStringLiteral("Filename"), Filename); },
         [&](IROMessage &m) { m.ReadInteger(R, result); });
    return result;
}

std::unique_ptr<Binary> THTTPChatService_Proxy::GetCityinfo(const QByteArray &sqlstr) {
    std::unique_ptr<Binary> result;
    Call(kHTTPChatLibraryName, QStringLiteral("GetCityinfo"),
         [&](IROMessage &m) { m.WriteAnsiString(QStringLiteral("sqlstr"), sqlstr); },
         [&](IROMessage &m) { result = readBinary(m, R); });
    return result;
}

bool THTTPChatService_Proxy::GetRecFile(const QByteArray &Ext, const QByteArray &Phone, const QByteArray &Calldate,
                                        QByteArray &Recfilename, QByteArray &ShortDir) {
    Recfilename.clear();
    ShortDir.clear();
    bool result = false;
    Call(kHTTPChatLibraryName, QStringLiteral("GetRecFile"),
         [&](IROMessage &m) {
             m.WriteAnsiString(QStringLiteral("Ext"), Ext);
             m.WriteAnsiString(QStringLiteral("Phone"), Phone);
             m.WriteAnsiString(QStringLiteral("Calldate"), Calldate);
         },
         [&](IROMessage &m) {
             m.ReadBoolean(R, result);
             m.ReadAnsiString(QStringLiteral("Recfilename"), Recfilename);
             m.ReadAnsiString(QStringLiteral("ShortDir"), ShortDir);
         });
    return result;
}

QByteArray THTTPChatService_Proxy::MobileCall(const QByteArray &MobileNumber, const QByteArray &CallNumber,
                                              const QByteArray &Calltype) {
    QByteArray result;
    Call(kHTTPChatLibraryName, QStringLiteral("MobileCall"),
         [&](IROMessage &m) {
             m.WriteAnsiString(QStringLiteral("MobileNumber"), MobileNumber);
             m.WriteAnsiString(QStringLiteral("CallNumber"), CallNumber);
             m.WriteAnsiString(QStringLiteral("Calltype"), Calltype);
         },
         [&](IROMessage &m) { m.ReadAnsiString(R, result); });
    return result;
}

void THTTPChatService_Proxy::uploadchunk(bool isfirst, const QString &filedir, const QString &filename,
                                         const Binary *filedata) {
    Call(kHTTPChatLibraryName, QStringLiteral("uploadchunk"),
         [&](IROMessage &m) {
             m.WriteBoolean(QStringLiteral("isfirst"), isfirst);
             m.WriteUnicodeString(QStringLiteral("filedir"), filedir);
             m.WriteUnicodeString(QStringLiteral("filename"), filename);
             m.WriteBinary(QStringLiteral("filedata"), filedata);
         },
         {});
}

void THTTPChatService_Proxy::uploadfinished(const QString &filename, qint64 filesize, const QString &filedir) {
    Call(kHTTPChatLibraryName, QStringLiteral("uploadfinished"),
         [&](IROMessage &m) {
             m.WriteUnicodeString(QStringLiteral("filename"), filename);
             m.WriteInt64(QStringLiteral("filesize"), filesize);
             m.WriteUnicodeString(QStringLiteral("filedir"), filedir);
         },
         {});
}

QString THTTPChatService_Proxy::Getrecdir() {
    QString result;
    Call(kHTTPChatLibraryName, QStringLiteral("Getrecdir"), {}, [&](IROMessage &m) { m.ReadUnicodeString(R, result); });
    return result;
}

// ---- event writers ------------------------------------------------------------------------------

void THTTPChatEvents_Writer::OnLogin(const QUuid &sender, const TUserInfo *aUserInfo) {
    writeEvent(sender, kHTTPChatLibraryName, kHTTPChatEventsSink, QStringLiteral("OnLogin"), [&](IROMessage &m) {
        m.WriteStruct(QStringLiteral("aUserInfo"), aUserInfo, TUserInfo::staticTypeInfo());
    });
}

void THTTPChatEvents_Writer::OnLogout(const QUuid &sender, const QString &aUserID) {
    writeEvent(sender, kHTTPChatLibraryName, kHTTPChatEventsSink, QStringLiteral("OnLogout"),
               [&](IROMessage &m) { m.WriteUnicodeString(QStringLiteral("aUserID"), aUserID); });
}

void THTTPChatEvents_Writer::OnSendMessage(const QUuid &sender, const QString &aSenderUserID, const QString &aMessage,
                                           bool aIsPrivateMessage) {
    writeEvent(sender, kHTTPChatLibraryName, kHTTPChatEventsSink, QStringLiteral("OnSendMessage"), [&](IROMessage &m) {
        m.WriteUnicodeString(QStringLiteral("aSenderUserID"), aSenderUserID);
        m.WriteUnicodeString(QStringLiteral("aMessage"), aMessage);
        m.WriteBoolean(QStringLiteral("aIsPrivateMessage"), aIsPrivateMessage);
    });
}

void THTTPChatEvents_Writer::OnNewFileAvailable(const QUuid &sender, const QString &filename, qint64 filesize,
                                                const QString &filedir) {
    writeEvent(sender, kHTTPChatLibraryName, kHTTPChatEventsSink, QStringLiteral("OnNewFileAvailable"),
               [&](IROMessage &m) {
                   m.WriteUnicodeString(QStringLiteral("filename"), filename);
                   m.WriteInt64(QStringLiteral("filesize"), filesize);
                   m.WriteUnicodeString(QStringLiteral("filedir"), filedir);
               });
}

void THTTPChatServerEvents_Writer::OnSystemShutdown(const QUuid &sender, qint32 aShutdownDelay, const QString &aReason) {
    writeEvent(sender, kHTTPChatLibraryName, kHTTPChatServerEventsSink, QStringLiteral("OnSystemShutdown"),
               [&](IROMessage &m) {
                   m.WriteInteger(QStringLiteral("aShutdownDelay"), aShutdownDelay);
                   m.WriteUnicodeString(QStringLiteral("aReason"), aReason);
               });
}

void THTTPChatServerEvents_Writer::OnMandatoryClose(const QUuid &sender, const QString &aClientID,
                                                    const QString &aReason) {
    writeEvent(sender, kHTTPChatLibraryName, kHTTPChatServerEventsSink, QStringLiteral("OnMandatoryClose"),
               [&](IROMessage &m) {
                   m.WriteUnicodeString(QStringLiteral("aClientID"), aClientID);
                   m.WriteUnicodeString(QStringLiteral("aReason"), aReason);
               });
}

// ---- event invokers -----------------------------------------------------------------------------

namespace {
template <class I> I &receiver(IInterface *target) { return interfaceCast<I>(target); }
} // namespace

THTTPChatEvents_Invoker::THTTPChatEvents_Invoker() {
    RegisterHandler(QStringLiteral("OnLogin"), &Invoke_OnLogin);
    RegisterHandler(QStringLiteral("OnLogout"), &Invoke_OnLogout);
    RegisterHandler(QStringLiteral("OnSendMessage"), &Invoke_OnSendMessage);
    RegisterHandler(QStringLiteral("OnNewFileAvailable"), &Invoke_OnNewFileAvailable);
}

void THTTPChatEvents_Invoker::Invoke_OnLogin(IROMessage &msg, IInterface *target) {
    TROComplexType *read = nullptr;
    msg.ReadStruct(QStringLiteral("aUserInfo"), TUserInfo::staticTypeInfo(), read);
    std::unique_ptr<TUserInfo> info(static_cast<TUserInfo *>(read));
    receiver<IHTTPChatEvents>(target).OnLogin(info.get());
}

void THTTPChatEvents_Invoker::Invoke_OnLogout(IROMessage &msg, IInterface *target) {
    QString aUserID;
    msg.ReadUnicodeString(QStringLiteral("aUserID"), aUserID);
    receiver<IHTTPChatEvents>(target).OnLogout(aUserID);
}

void THTTPChatEvents_Invoker::Invoke_OnSendMessage(IROMessage &msg, IInterface *target) {
    QString sender, text;
    bool priv = false;
    msg.ReadUnicodeString(QStringLiteral("aSenderUserID"), sender);
    msg.ReadUnicodeString(QStringLiteral("aMessage"), text);
    msg.ReadBoolean(QStringLiteral("aIsPrivateMessage"), priv);
    receiver<IHTTPChatEvents>(target).OnSendMessage(sender, text, priv);
}

void THTTPChatEvents_Invoker::Invoke_OnNewFileAvailable(IROMessage &msg, IInterface *target) {
    QString filename, filedir;
    qint64 filesize = 0;
    msg.ReadUnicodeString(QStringLiteral("filename"), filename);
    msg.ReadInt64(QStringLiteral("filesize"), filesize);
    msg.ReadUnicodeString(QStringLiteral("filedir"), filedir);
    receiver<IHTTPChatEvents>(target).OnNewFileAvailable(filename, filesize, filedir);
}

THTTPChatServerEvents_Invoker::THTTPChatServerEvents_Invoker() {
    RegisterHandler(QStringLiteral("OnSystemShutdown"), &Invoke_OnSystemShutdown);
    RegisterHandler(QStringLiteral("OnMandatoryClose"), &Invoke_OnMandatoryClose);
}

void THTTPChatServerEvents_Invoker::Invoke_OnSystemShutdown(IROMessage &msg, IInterface *target) {
    qint32 delay = 0;
    QString reason;
    msg.ReadInteger(QStringLiteral("aShutdownDelay"), delay);
    msg.ReadUnicodeString(QStringLiteral("aReason"), reason);
    receiver<IHTTPChatServerEvents>(target).OnSystemShutdown(delay, reason);
}

void THTTPChatServerEvents_Invoker::Invoke_OnMandatoryClose(IROMessage &msg, IInterface *target) {
    QString client, reason;
    msg.ReadUnicodeString(QStringLiteral("aClientID"), client);
    msg.ReadUnicodeString(QStringLiteral("aReason"), reason);
    receiver<IHTTPChatServerEvents>(target).OnMandatoryClose(client, reason);
}

// ---- registrations at load --------------------------------------------------------------------------

void RegisterHTTPChatLibrary() {
    RegisterROClass(TUserInfo::staticTypeInfo());
    RegisterROClass(DeltatoApply::staticTypeInfo());
    RegisterROClass(DeltaApply::staticTypeInfo());
    RegisterROClass(TUserInfoArray::staticTypeInfo());
    RegisterProxyClass(IHTTPChatService::IID(),
                       [](std::shared_ptr<IROMessage> m, std::shared_ptr<IROTransportChannel> c, bool clone,
                          const QString &iface) -> std::shared_ptr<void> {
                           std::shared_ptr<IHTTPChatService> p =
                               std::make_shared<THTTPChatService_Proxy>(std::move(m), std::move(c), clone, iface);
                           return std::static_pointer_cast<void>(p);
                       });
    RegisterEventWriterClass(IHTTPChatEvents_Writer::IID(), [](EventRepository *r) -> std::shared_ptr<IROEventWriter> {
        return std::make_shared<THTTPChatEvents_Writer>(r);
    });
    RegisterEventInvokerClass(kHTTPChatEventsSink, [] { return std::make_unique<THTTPChatEvents_Invoker>(); });
    RegisterEventWriterClass(IHTTPChatServerEvents_Writer::IID(),
                             [](EventRepository *r) -> std::shared_ptr<IROEventWriter> {
                                 return std::make_shared<THTTPChatServerEvents_Writer>(r);
                             });
    RegisterEventInvokerClass(kHTTPChatServerEventsSink,
                              [] { return std::make_unique<THTTPChatServerEvents_Invoker>(); });
}

void UnregisterHTTPChatLibrary() {
    UnregisterROClass(TUserInfo::staticTypeInfo());
    UnregisterROClass(DeltatoApply::staticTypeInfo());
    UnregisterROClass(DeltaApply::staticTypeInfo());
    UnregisterROClass(TUserInfoArray::staticTypeInfo());
    UnregisterProxyClass(IHTTPChatService::IID());
    UnregisterEventWriterClass(IHTTPChatEvents_Writer::IID());
    UnregisterEventInvokerClass(kHTTPChatEventsSink);
    UnregisterEventWriterClass(IHTTPChatServerEvents_Writer::IID());
    UnregisterEventInvokerClass(kHTTPChatServerEventsSink);
}

namespace {
struct LoadTimeRegistration {
    LoadTimeRegistration() { RegisterHTTPChatLibrary(); }
    ~LoadTimeRegistration() { UnregisterHTTPChatLibrary(); }
} g_registration;
} // namespace
