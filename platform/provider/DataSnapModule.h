#pragma once
// The data module base: a service object that publishes its providers to
// clients through the application-server operations (AS_...).
#include "platform/provider/Provider.h"
#include "platform/remoting/Service.h"

#include <QStringList>
#include <QVariant>

namespace provider {

class TRODataSnapModule : public remoting::TRORemoteDataModule {
public:
    // Exported providers answer the AS_ operations; the module owns none of them.
    void RegisterProvider(TDataSetProvider *provider);
    // Raises "Provider "%s" is not exported." for a name that is not.
    TDataSetProvider &ProviderByName(const QString &name) const;
    QStringList ProviderNames() const;

    QVariant AS_ApplyUpdates(const QString &ProviderName, const QVariant &Delta, int MaxErrors, int &ErrorCount,
                             QVariant &OwnerData);
    QVariant AS_GetRecords(const QString &ProviderName, int Count, int &RecsOut, int Options,
                           const QString &CommandText, QVariant &Params, QVariant &OwnerData);
    QVariant AS_DataRequest(const QString &ProviderName, const QVariant &Data);
    QVariant AS_GetProviderNames();
    QVariant AS_GetParams(const QString &ProviderName, QVariant &OwnerData);
    QVariant AS_RowRequest(const QString &ProviderName, const QVariant &Row, int RequestType, QVariant &OwnerData);
    void AS_Execute(const QString &ProviderName, const QString &CommandText, QVariant &Params, QVariant &OwnerData);

private:
    QList<TDataSetProvider *> providers_;
};

// The packet bytes a variant must hold; raises "Invalid binary format for a variant".
QByteArray packetOf(const QVariant &v);

} // namespace provider
