#include "platform/provider/AppServer.h"

#include "platform/provider/DataSnapModule.h"
#include "platform/provider/VariantBinary.h"

namespace provider {

using remoting::Binary;
using remoting::IROMessage;
using remoting::TROResponseOptions;
using remoting::TRORemoteDataModule;

namespace {

const QString R = QStringLiteral("Result");

TRODataSnapModule &module(TRORemoteDataModule *instance) {
    return remoting::interfaceCast<TRODataSnapModule>(instance);
}

QVariant readVariant(IROMessage &m, const QString &name) {
    return variantFromBinary(readBinary(m, name).get());
}

void writeVariant(IROMessage &m, const QString &name, const QVariant &v) {
    const auto b = variantToBinary(v);
    m.WriteBinary(name, b.get());
}

void respond(IROMessage &m, const QString &operation) {
    m.InitializeResponseMessage(kAppServerLibraryName, kAppServerServiceName, operation + QStringLiteral("Response"));
}

} // namespace

TAppServer_Invoker::TAppServer_Invoker() {
    RegisterHandler(QStringLiteral("AS_ApplyUpdates"), &Invoke_AS_ApplyUpdates);
    RegisterHandler(QStringLiteral("AS_GetRecords"), &Invoke_AS_GetRecords);
    RegisterHandler(QStringLiteral("AS_DataRequest"), &Invoke_AS_DataRequest);
    RegisterHandler(QStringLiteral("AS_GetProviderNames"), &Invoke_AS_GetProviderNames);
    RegisterHandler(QStringLiteral("AS_GetParams"), &Invoke_AS_GetParams);
    RegisterHandler(QStringLiteral("AS_RowRequest"), &Invoke_AS_RowRequest);
    RegisterHandler(QStringLiteral("AS_Execute"), &Invoke_AS_Execute);
    abstract_ = false;
}

void TAppServer_Invoker::Invoke_AS_ApplyUpdates(TRORemoteDataModule *instance, IROMessage &msg, TROResponseOptions &) {
    QString ProviderName;
    qint32 MaxErrors = 0, ErrorCount = 0;
    msg.ReadUnicodeString(QStringLiteral("ProviderName"), ProviderName);
    const QVariant Delta = readVariant(msg, QStringLiteral("Delta"));
    msg.ReadInteger(QStringLiteral("MaxErrors"), MaxErrors);
    QVariant OwnerData = readVariant(msg, QStringLiteral("OwnerData"));
    int errors = 0;
    const QVariant Result = module(instance).AS_ApplyUpdates(ProviderName, Delta, MaxErrors, errors, OwnerData);
    ErrorCount = errors;
    respond(msg, QStringLiteral("AS_ApplyUpdates"));
    writeVariant(msg, R, Result);
    msg.WriteInteger(QStringLiteral("ErrorCount"), ErrorCount);
    writeVariant(msg, QStringLiteral("OwnerData"), OwnerData);
    msg.Finalize();
}

void TAppServer_Invoker::Invoke_AS_GetRecords(TRORemoteDataModule *instance, IROMessage &msg, TROResponseOptions &) {
    QString ProviderName, CommandText;
    qint32 Count = 0, Options = 0;
    msg.ReadUnicodeString(QStringLiteral("ProviderName"), ProviderName);
    msg.ReadInteger(QStringLiteral("Count"), Count);
    msg.ReadInteger(QStringLiteral("Options"), Options);
    msg.ReadUnicodeString(QStringLiteral("CommandText"), CommandText);
    QVariant Params = readVariant(msg, QStringLiteral("Params"));
    QVariant OwnerData = readVariant(msg, QStringLiteral("OwnerData"));
    int recsOut = 0;
    const QVariant Result =
        module(instance).AS_GetRecords(ProviderName, Count, recsOut, Options, CommandText, Params, OwnerData);
    respond(msg, QStringLiteral("AS_GetRecords"));
    writeVariant(msg, R, Result);
    msg.WriteInteger(QStringLiteral("RecsOut"), recsOut);
    writeVariant(msg, QStringLiteral("Params"), Params);
    writeVariant(msg, QStringLiteral("OwnerData"), OwnerData);
    msg.Finalize();
}

void TAppServer_Invoker::Invoke_AS_DataRequest(TRORemoteDataModule *instance, IROMessage &msg, TROResponseOptions &) {
    QString ProviderName;
    msg.ReadUnicodeString(QStringLiteral("ProviderName"), ProviderName);
    const QVariant Data = readVariant(msg, QStringLiteral("Data"));
    const QVariant Result = module(instance).AS_DataRequest(ProviderName, Data);
    respond(msg, QStringLiteral("AS_DataRequest"));
    writeVariant(msg, R, Result);
    msg.Finalize();
}

void TAppServer_Invoker::Invoke_AS_GetProviderNames(TRORemoteDataModule *instance, IROMessage &msg, TROResponseOptions &) {
    const QVariant Result = module(instance).AS_GetProviderNames();
    respond(msg, QStringLiteral("AS_GetProviderNames"));
    writeVariant(msg, R, Result);
    msg.Finalize();
}

void TAppServer_Invoker::Invoke_AS_GetParams(TRORemoteDataModule *instance, IROMessage &msg, TROResponseOptions &) {
    QString ProviderName;
    msg.ReadUnicodeString(QStringLiteral("ProviderName"), ProviderName);
    QVariant OwnerData = readVariant(msg, QStringLiteral("OwnerData"));
    const QVariant Result = module(instance).AS_GetParams(ProviderName, OwnerData);
    respond(msg, QStringLiteral("AS_GetParams"));
    writeVariant(msg, R, Result);
    writeVariant(msg, QStringLiteral("OwnerData"), OwnerData);
    msg.Finalize();
}

void TAppServer_Invoker::Invoke_AS_RowRequest(TRORemoteDataModule *instance, IROMessage &msg, TROResponseOptions &) {
    QString ProviderName;
    qint32 RequestType = 0;
    msg.ReadUnicodeString(QStringLiteral("ProviderName"), ProviderName);
    const QVariant Row = readVariant(msg, QStringLiteral("Row"));
    msg.ReadInteger(QStringLiteral("RequestType"), RequestType);
    QVariant OwnerData = readVariant(msg, QStringLiteral("OwnerData"));
    const QVariant Result = module(instance).AS_RowRequest(ProviderName, Row, RequestType, OwnerData);
    respond(msg, QStringLiteral("AS_RowRequest"));
    writeVariant(msg, R, Result);
    writeVariant(msg, QStringLiteral("OwnerData"), OwnerData);
    msg.Finalize();
}

void TAppServer_Invoker::Invoke_AS_Execute(TRORemoteDataModule *instance, IROMessage &msg, TROResponseOptions &) {
    QString ProviderName, CommandText;
    msg.ReadUnicodeString(QStringLiteral("ProviderName"), ProviderName);
    msg.ReadUnicodeString(QStringLiteral("CommandText"), CommandText);
    QVariant Params = readVariant(msg, QStringLiteral("Params"));
    QVariant OwnerData = readVariant(msg, QStringLiteral("OwnerData"));
    module(instance).AS_Execute(ProviderName, CommandText, Params, OwnerData);
    respond(msg, QStringLiteral("AS_Execute"));
    writeVariant(msg, QStringLiteral("Params"), Params);
    writeVariant(msg, QStringLiteral("OwnerData"), OwnerData);
    msg.Finalize();
}

// ---- proxy ------------------------------------------------------------------------------

TAppServer_Proxy::TAppServer_Proxy(std::shared_ptr<IROMessage> message,
                                   std::shared_ptr<remoting::IROTransportChannel> channel, bool cloneMessage)
    : TROProxy(std::move(message), std::move(channel), cloneMessage, kAppServerServiceName) {}

QVariant TAppServer_Proxy::AS_ApplyUpdates(const QString &ProviderName, const QVariant &Delta, int MaxErrors,
                                           int &ErrorCount, QVariant &OwnerData) {
    QVariant result;
    Call(kAppServerLibraryName, QStringLiteral("AS_ApplyUpdates"),
         [&](IROMessage &m) {
             m.WriteUnicodeString(QStringLiteral("ProviderName"), ProviderName);
             writeVariant(m, QStringLiteral("Delta"), Delta);
             m.WriteInteger(QStringLiteral("MaxErrors"), MaxErrors);
             writeVariant(m, QStringLiteral("OwnerData"), OwnerData);
         },
         [&](IROMessage &m) {
             result = readVariant(m, R);
             qint32 n = 0;
             m.ReadInteger(QStringLiteral("ErrorCount"), n);
             ErrorCount = n;
             OwnerData = readVariant(m, QStringLiteral("OwnerData"));
         });
    return result;
}

QVariant TAppServer_Proxy::AS_GetRecords(const QString &ProviderName, int Count, int &RecsOut, int Options,
                                         const QString &CommandText, QVariant &Params, QVariant &OwnerData) {
    QVariant result;
    Call(kAppServerLibraryName, QStringLiteral("AS_GetRecords"),
         [&](IROMessage &m) {
             m.WriteUnicodeString(QStringLiteral("ProviderName"), ProviderName);
             m.WriteInteger(QStringLiteral("Count"), Count);
             m.WriteInteger(QStringLiteral("Options"), Options);
             m.WriteUnicodeString(QStringLiteral("CommandText"), CommandText);
             writeVariant(m, QStringLiteral("Params"), Params);
             writeVariant(m, QStringLiteral("OwnerData"), OwnerData);
         },
         [&](IROMessage &m) {
             result = readVariant(m, R);
             qint32 n = 0;
             m.ReadInteger(QStringLiteral("RecsOut"), n);
             RecsOut = n;
             Params = readVariant(m, QStringLiteral("Params"));
             OwnerData = readVariant(m, QStringLiteral("OwnerData"));
         });
    return result;
}

QVariant TAppServer_Proxy::AS_DataRequest(const QString &ProviderName, const QVariant &Data) {
    QVariant result;
    Call(kAppServerLibraryName, QStringLiteral("AS_DataRequest"),
         [&](IROMessage &m) {
             m.WriteUnicodeString(QStringLiteral("ProviderName"), ProviderName);
             writeVariant(m, QStringLiteral("Data"), Data);
         },
         [&](IROMessage &m) { result = readVariant(m, R); });
    return result;
}

QVariant TAppServer_Proxy::AS_GetProviderNames() {
    QVariant result;
    Call(kAppServerLibraryName, QStringLiteral("AS_GetProviderNames"), [](IROMessage &) {},
         [&](IROMessage &m) { result = readVariant(m, R); });
    return result;
}

QVariant TAppServer_Proxy::AS_GetParams(const QString &ProviderName, QVariant &OwnerData) {
    QVariant result;
    Call(kAppServerLibraryName, QStringLiteral("AS_GetParams"),
         [&](IROMessage &m) {
             m.WriteUnicodeString(QStringLiteral("ProviderName"), ProviderName);
             writeVariant(m, QStringLiteral("OwnerData"), OwnerData);
         },
         [&](IROMessage &m) {
             result = readVariant(m, R);
             OwnerData = readVariant(m, QStringLiteral("OwnerData"));
         });
    return result;
}

QVariant TAppServer_Proxy::AS_RowRequest(const QString &ProviderName, const QVariant &Row, int RequestType,
                                         QVariant &OwnerData) {
    QVariant result;
    Call(kAppServerLibraryName, QStringLiteral("AS_RowRequest"),
         [&](IROMessage &m) {
             m.WriteUnicodeString(QStringLiteral("ProviderName"), ProviderName);
             writeVariant(m, QStringLiteral("Row"), Row);
             m.WriteInteger(QStringLiteral("RequestType"), RequestType);
             writeVariant(m, QStringLiteral("OwnerData"), OwnerData);
         },
         [&](IROMessage &m) {
             result = readVariant(m, R);
             OwnerData = readVariant(m, QStringLiteral("OwnerData"));
         });
    return result;
}

void TAppServer_Proxy::AS_Execute(const QString &ProviderName, const QString &CommandText, QVariant &Params,
                                  QVariant &OwnerData) {
    Call(kAppServerLibraryName, QStringLiteral("AS_Execute"),
         [&](IROMessage &m) {
             m.WriteUnicodeString(QStringLiteral("ProviderName"), ProviderName);
             m.WriteUnicodeString(QStringLiteral("CommandText"), CommandText);
             writeVariant(m, QStringLiteral("Params"), Params);
             writeVariant(m, QStringLiteral("OwnerData"), OwnerData);
         },
         [&](IROMessage &m) {
             Params = readVariant(m, QStringLiteral("Params"));
             OwnerData = readVariant(m, QStringLiteral("OwnerData"));
         });
}

} // namespace provider
