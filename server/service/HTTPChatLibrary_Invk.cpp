#include "server/service/HTTPChatLibrary_Invk.h"

#include "server/service/HTTPChatLibrary_Intf.h"

using namespace remoting;

namespace {

IHTTPChatService &service(TRORemoteDataModule *instance) { return interfaceCast<IHTTPChatService>(instance); }

} // namespace

THTTPChatService_Invoker::THTTPChatService_Invoker() {
    RegisterHandler(QStringLiteral("Login"), &Invoke_Login);
    RegisterHandler(QStringLiteral("Logout"), &Invoke_Logout);
    RegisterHandler(QStringLiteral("CheckLoginUser"), &Invoke_CheckLoginUser);
    RegisterHandler(QStringLiteral("DeleteLoguser"), &Invoke_DeleteLoguser);
    RegisterHandler(QStringLiteral("SendMessage"), &Invoke_SendMessage);
    RegisterHandler(QStringLiteral("GetLoggedUsers"), &Invoke_GetLoggedUsers);
    RegisterHandler(QStringLiteral("GetServerTime"), &Invoke_GetServerTime);
    RegisterHandler(QStringLiteral("Sum"), &Invoke_Sum);
    RegisterHandler(QStringLiteral("Userlogin"), &Invoke_Userlogin);
    RegisterHandler(QStringLiteral("CheckConnect"), &Invoke_CheckConnect);
    RegisterHandler(QStringLiteral("ApplyUpdatess"), &Invoke_ApplyUpdatess);
    RegisterHandler(QStringLiteral("UpdateData"), &Invoke_UpdateData);
    RegisterHandler(QStringLiteral("SelectData"), &Invoke_SelectData);
    RegisterHandler(QStringLiteral("Updata"), &Invoke_Updata);
    RegisterHandler(QStringLiteral("DownloadFilePart"), &Invoke_DownloadFilePart);
    RegisterHandler(QStringLiteral("Getfilesizess"), &Invoke_Getfilesizess);
    RegisterHandler(QStringLiteral("GetCityinfo"), &Invoke_GetCityinfo);
    RegisterHandler(QStringLiteral("GetRecFile"), &Invoke_GetRecFile);
    RegisterHandler(QStringLiteral("MobileCall"), &Invoke_MobileCall);
    RegisterHandler(QStringLiteral("uploadchunk"), &Invoke_uploadchunk);
    RegisterHandler(QStringLiteral("uploadfinished"), &Invoke_uploadfinished);
    RegisterHandler(QStringLiteral("Getrecdir"), &Invoke_Getrecdir);
    // What a session may call before its agent has proved itself.
    AllowBeforeLogin(QStringLiteral("Userlogin"));
    AllowBeforeLogin(QStringLiteral("Sum"));
    AllowBeforeLogin(QStringLiteral("GetServerTime"));
    abstract_ = false;
}

void THTTPChatService_Invoker::Invoke_Login(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QString aUserID;
    msg.ReadUnicodeString(QStringLiteral("aUserID"), aUserID);
    IHTTPChatService &svc = service(instance);
    const QString Result = svc.Login(aUserID);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("LoginResponse"));
    msg.WriteUnicodeString(QStringLiteral("Result"), Result);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_Logout(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    IHTTPChatService &svc = service(instance);
    svc.Logout();
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("LogoutResponse"));
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_CheckLoginUser(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QByteArray LoginID;
    msg.ReadAnsiString(QStringLiteral("LoginID"), LoginID);
    IHTTPChatService &svc = service(instance);
    const bool Result = svc.CheckLoginUser(LoginID);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("CheckLoginUserResponse"));
    msg.WriteBoolean(QStringLiteral("Result"), Result);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_DeleteLoguser(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QByteArray LoginID;
    msg.ReadAnsiString(QStringLiteral("LoginID"), LoginID);
    IHTTPChatService &svc = service(instance);
    const bool Result = svc.DeleteLoguser(LoginID);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("DeleteLoguserResponse"));
    msg.WriteBoolean(QStringLiteral("Result"), Result);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_SendMessage(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QString aMessageText;
    QString aDestination;
    msg.ReadUnicodeString(QStringLiteral("aMessageText"), aMessageText);
    msg.ReadUnicodeString(QStringLiteral("aDestination"), aDestination);
    IHTTPChatService &svc = service(instance);
    svc.SendMessage(aMessageText, aDestination);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("SendMessageResponse"));
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_GetLoggedUsers(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    IHTTPChatService &svc = service(instance);
    std::unique_ptr<TUserInfoArray> Result = svc.GetLoggedUsers();
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("GetLoggedUsersResponse"));
    msg.WriteArray(QStringLiteral("Result"), Result.get(), TUserInfoArray::staticTypeInfo());
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_GetServerTime(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    IHTTPChatService &svc = service(instance);
    const QDateTime Result = svc.GetServerTime();
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("GetServerTimeResponse"));
    msg.WriteDateTime(QStringLiteral("Result"), Result);   // paIsDateTime
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_Sum(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    qint32 A = 0;
    qint32 B = 0;
    msg.ReadInteger(QStringLiteral("A"), A);
    msg.ReadInteger(QStringLiteral("B"), B);
    IHTTPChatService &svc = service(instance);
    const qint32 Result = svc.Sum(A, B);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("SumResponse"));
    msg.WriteInteger(QStringLiteral("Result"), Result);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_Userlogin(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QByteArray username;
    QByteArray password;
    QByteArray lineid;
    QByteArray Calloutadd;
    QByteArray Callinadd;
    QByteArray IPadd;
    QByteArray Mobileadd;
    QByteArray UserType;
    msg.ReadAnsiString(QStringLiteral("username"), username);
    msg.ReadAnsiString(QStringLiteral("password"), password);
    IHTTPChatService &svc = service(instance);
    const bool Result = svc.Userlogin(username, password, lineid, Calloutadd, Callinadd, IPadd, Mobileadd, UserType);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("UserloginResponse"));
    msg.WriteBoolean(QStringLiteral("Result"), Result);
    msg.WriteAnsiString(QStringLiteral("lineid"), lineid);
    msg.WriteAnsiString(QStringLiteral("Calloutadd"), Calloutadd);
    msg.WriteAnsiString(QStringLiteral("Callinadd"), Callinadd);
    msg.WriteAnsiString(QStringLiteral("IPadd"), IPadd);
    msg.WriteAnsiString(QStringLiteral("Mobileadd"), Mobileadd);
    msg.WriteAnsiString(QStringLiteral("UserType"), UserType);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_CheckConnect(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QByteArray Userid;
    msg.ReadAnsiString(QStringLiteral("Userid"), Userid);
    IHTTPChatService &svc = service(instance);
    const bool Result = svc.CheckConnect(Userid);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("CheckConnectResponse"));
    msg.WriteBoolean(QStringLiteral("Result"), Result);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_ApplyUpdatess(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    std::unique_ptr<DeltaApply> ADeltaArray_in;
    DeltaApply *ADeltaArray = nullptr;
    std::unique_ptr<DeltaApply> ADeltaArray_out;
    ADeltaArray_in = readArray<DeltaApply>(msg, QStringLiteral("ADeltaArray"));
    ADeltaArray = ADeltaArray_in.get();
    IHTTPChatService &svc = service(instance);
    try {
        svc.ApplyUpdatess(ADeltaArray);
    } catch (...) {
        // A replacement made before the operation failed is freed too.
        if (ADeltaArray != ADeltaArray_in.get()) delete ADeltaArray;
        throw;
    }
    // The operation may have put another array in the variable: both are freed, each once.
    if (ADeltaArray != ADeltaArray_in.get()) ADeltaArray_out.reset(ADeltaArray);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("ApplyUpdatessResponse"));
    msg.WriteArray(QStringLiteral("ADeltaArray"), ADeltaArray, DeltaApply::staticTypeInfo());
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_UpdateData(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    std::unique_ptr<Binary> Delta;
    Delta = readBinary(msg, QStringLiteral("Delta"));
    IHTTPChatService &svc = service(instance);
    svc.UpdateData(Delta.get());
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("UpdateDataResponse"));
    msg.Finalize();
    options = remoting::roNoResponse;
}

void THTTPChatService_Invoker::Invoke_SelectData(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    qint32 PageSize = 0;
    qint32 PageCurren = 0;
    QByteArray FdName;
    QByteArray SelectStr;
    QByteArray FromStr;
    QByteArray WhereStr;
    QByteArray OrderbyStr;
    qint32 CountRows = 0;
    qint32 CountPage = 0;
    msg.ReadInteger(QStringLiteral("PageSize"), PageSize);
    msg.ReadInteger(QStringLiteral("PageCurren"), PageCurren);
    msg.ReadAnsiString(QStringLiteral("FdName"), FdName);
    msg.ReadAnsiString(QStringLiteral("SelectStr"), SelectStr);
    msg.ReadAnsiString(QStringLiteral("FromStr"), FromStr);
    msg.ReadAnsiString(QStringLiteral("WhereStr"), WhereStr);
    msg.ReadAnsiString(QStringLiteral("OrderbyStr"), OrderbyStr);
    IHTTPChatService &svc = service(instance);
    std::unique_ptr<Binary> Result = svc.SelectData(PageSize, PageCurren, FdName, SelectStr, FromStr, WhereStr,
                                                     OrderbyStr, CountRows, CountPage);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("SelectDataResponse"));
    msg.WriteBinary(QStringLiteral("Result"), Result.get());
    msg.WriteInteger(QStringLiteral("CountRows"), CountRows);
    msg.WriteInteger(QStringLiteral("CountPage"), CountPage);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_Updata(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QByteArray Updatasql;
    msg.ReadAnsiString(QStringLiteral("Updatasql"), Updatasql);
    IHTTPChatService &svc = service(instance);
    const bool Result = svc.Updata(Updatasql);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("UpdataResponse"));
    msg.WriteBoolean(QStringLiteral("Result"), Result);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_DownloadFilePart(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QByteArray Filename;
    qint32 PartNo = 0;
    qint32 PartSize = 0;
    msg.ReadAnsiString(QStringLiteral("Filename"), Filename);
    msg.ReadInteger(QStringLiteral("PartNo"), PartNo);
    msg.ReadInteger(QStringLiteral("PartSize"), PartSize);
    IHTTPChatService &svc = service(instance);
    std::unique_ptr<Binary> Result = svc.DownloadFilePart(Filename, PartNo, PartSize);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("DownloadFilePartResponse"));
    msg.WriteBinary(QStringLiteral("Result"), Result.get());
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_Getfilesizess(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QByteArray Filename;
    msg.ReadAnsiString(QStringLiteral("Filename"), Filename);
    IHTTPChatService &svc = service(instance);
    const qint32 Result = svc.Getfilesizess(Filename);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("GetfilesizessResponse"));
    msg.WriteInteger(QStringLiteral("Result"), Result);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_GetCityinfo(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QByteArray sqlstr;
    msg.ReadAnsiString(QStringLiteral("sqlstr"), sqlstr);
    IHTTPChatService &svc = service(instance);
    std::unique_ptr<Binary> Result = svc.GetCityinfo(sqlstr);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("GetCityinfoResponse"));
    msg.WriteBinary(QStringLiteral("Result"), Result.get());
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_GetRecFile(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QByteArray Ext;
    QByteArray Phone;
    QByteArray Calldate;
    QByteArray Recfilename;
    QByteArray ShortDir;
    msg.ReadAnsiString(QStringLiteral("Ext"), Ext);
    msg.ReadAnsiString(QStringLiteral("Phone"), Phone);
    msg.ReadAnsiString(QStringLiteral("Calldate"), Calldate);
    IHTTPChatService &svc = service(instance);
    const bool Result = svc.GetRecFile(Ext, Phone, Calldate, Recfilename, ShortDir);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("GetRecFileResponse"));
    msg.WriteBoolean(QStringLiteral("Result"), Result);
    msg.WriteAnsiString(QStringLiteral("Recfilename"), Recfilename);
    msg.WriteAnsiString(QStringLiteral("ShortDir"), ShortDir);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_MobileCall(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QByteArray MobileNumber;
    QByteArray CallNumber;
    QByteArray Calltype;
    msg.ReadAnsiString(QStringLiteral("MobileNumber"), MobileNumber);
    msg.ReadAnsiString(QStringLiteral("CallNumber"), CallNumber);
    msg.ReadAnsiString(QStringLiteral("Calltype"), Calltype);
    IHTTPChatService &svc = service(instance);
    const QByteArray Result = svc.MobileCall(MobileNumber, CallNumber, Calltype);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("MobileCallResponse"));
    msg.WriteAnsiString(QStringLiteral("Result"), Result);
    msg.Finalize();
    Q_UNUSED(options);
}

void THTTPChatService_Invoker::Invoke_uploadchunk(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    bool isfirst = false;
    QString filedir;
    QString filename;
    std::unique_ptr<Binary> filedata;
    msg.ReadBoolean(QStringLiteral("isfirst"), isfirst);
    msg.ReadUnicodeString(QStringLiteral("filedir"), filedir);
    msg.ReadUnicodeString(QStringLiteral("filename"), filename);
    filedata = readBinary(msg, QStringLiteral("filedata"));
    IHTTPChatService &svc = service(instance);
    svc.uploadchunk(isfirst, filedir, filename, filedata.get());
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("uploadchunkResponse"));
    msg.Finalize();
    options = remoting::roNoResponse;
}

void THTTPChatService_Invoker::Invoke_uploadfinished(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    QString filename;
    qint64 filesize = 0;
    QString filedir;
    msg.ReadUnicodeString(QStringLiteral("filename"), filename);
    msg.ReadInt64(QStringLiteral("filesize"), filesize);
    msg.ReadUnicodeString(QStringLiteral("filedir"), filedir);
    IHTTPChatService &svc = service(instance);
    svc.uploadfinished(filename, filesize, filedir);
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("uploadfinishedResponse"));
    msg.Finalize();
    options = remoting::roNoResponse;
}

void THTTPChatService_Invoker::Invoke_Getrecdir(TRORemoteDataModule *instance, IROMessage &msg,
                                             TROResponseOptions &options) {
    IHTTPChatService &svc = service(instance);
    const QString Result = svc.Getrecdir();
    msg.InitializeResponseMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                  QStringLiteral("GetrecdirResponse"));
    msg.WriteUnicodeString(QStringLiteral("Result"), Result);
    msg.Finalize();
    Q_UNUSED(options);
}
