#pragma once
// The application-server service: its invoker (server side, dispatching the
// AS_ operations to a TRODataSnapModule) and its proxy (client side). Binary
// values carry variants (docs/data-packets.md).
#include "platform/remoting/Client.h"
#include "platform/remoting/Service.h"

#include <QVariant>

namespace provider {

inline const QString kAppServerLibraryName = QStringLiteral("AppServerLibrary");
inline const QString kAppServerServiceName = QStringLiteral("pelixIAppServer");

class TAppServer_Invoker : public remoting::TROInvoker {
public:
    TAppServer_Invoker();

    static void Invoke_AS_ApplyUpdates(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg, remoting::TROResponseOptions &options);
    static void Invoke_AS_GetRecords(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg, remoting::TROResponseOptions &options);
    static void Invoke_AS_DataRequest(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg, remoting::TROResponseOptions &options);
    static void Invoke_AS_GetProviderNames(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg, remoting::TROResponseOptions &options);
    static void Invoke_AS_GetParams(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg, remoting::TROResponseOptions &options);
    static void Invoke_AS_RowRequest(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg, remoting::TROResponseOptions &options);
    static void Invoke_AS_Execute(remoting::TRORemoteDataModule *instance, remoting::IROMessage &msg, remoting::TROResponseOptions &options);
};

// Client side of pelixIAppServer.
class TAppServer_Proxy : public remoting::TROProxy {
public:
    TAppServer_Proxy(std::shared_ptr<remoting::IROMessage> message,
                     std::shared_ptr<remoting::IROTransportChannel> channel, bool cloneMessage = false);

    QVariant AS_ApplyUpdates(const QString &ProviderName, const QVariant &Delta, int MaxErrors, int &ErrorCount,
                             QVariant &OwnerData);
    QVariant AS_GetRecords(const QString &ProviderName, int Count, int &RecsOut, int Options,
                           const QString &CommandText, QVariant &Params, QVariant &OwnerData);
    QVariant AS_DataRequest(const QString &ProviderName, const QVariant &Data);
    QVariant AS_GetProviderNames();
    QVariant AS_GetParams(const QString &ProviderName, QVariant &OwnerData);
    QVariant AS_RowRequest(const QString &ProviderName, const QVariant &Row, int RequestType, QVariant &OwnerData);
    void AS_Execute(const QString &ProviderName, const QString &CommandText, QVariant &Params, QVariant &OwnerData);

protected:
    QString ServiceInterfaceName() const override { return kAppServerServiceName; }
};

} // namespace provider
