/*
 * Exposes the registered providers as the application-server operations: each AS_ call looks up a
 * provider by name and passes the call on. Packets must arrive as byte arrays, and parameters are
 * converted from and back to [name, value, direction] arrays.
 */
#include "platform/provider/DataSnapModule.h"

#include "platform/provider/VariantBinary.h"

namespace provider {

QByteArray packetOf(const QVariant &v) {
    // Delta and row packets must be byte arrays; any other variant type raises
    // InvalidVariantFormat.
    if (v.typeId() != QMetaType::QByteArray) throw InvalidVariantFormat();
    return v.toByteArray();
}

void TRODataSnapModule::RegisterProvider(TDataSetProvider *provider) { providers_ << provider; }

TDataSetProvider &TRODataSnapModule::ProviderByName(const QString &name) const {
    // Names are matched without regard to case, and the first registered match is used. An unknown
    // name raises the "not exported" error.
    for (TDataSetProvider *p : providers_)
        if (p->Name().compare(name, Qt::CaseInsensitive) == 0) return *p;
    throw kesta::Exception(QStringLiteral("Provider \"%1\" is not exported.").arg(name), QStringLiteral("EDSWriter"));
}

QStringList TRODataSnapModule::ProviderNames() const {
    QStringList names;
    for (TDataSetProvider *p : providers_) names << p->Name();
    return names;
}

QVariant TRODataSnapModule::AS_ApplyUpdates(const QString &ProviderName, const QVariant &Delta, int MaxErrors,
                                            int &ErrorCount, QVariant &OwnerData) {
    Q_UNUSED(OwnerData);
    TDataSetProvider &p = ProviderByName(ProviderName);
    return p.ApplyUpdates(packetOf(Delta), MaxErrors, ErrorCount);
}

QVariant TRODataSnapModule::AS_GetRecords(const QString &ProviderName, int Count, int &RecsOut, int Options,
                                          const QString &CommandText, QVariant &Params, QVariant &OwnerData) {
    Q_UNUSED(OwnerData);
    TDataSetProvider &p = ProviderByName(ProviderName);
    const provider::Params params = paramsFromVariant(Params);
    return p.GetRecords(Count, RecsOut, Options, CommandText, &params);
}

QVariant TRODataSnapModule::AS_DataRequest(const QString &ProviderName, const QVariant &Data) {
    Q_UNUSED(Data);
    // The lookup still runs, so an unknown provider name raises even though the request is
    // otherwise answered with a null.
    ProviderByName(ProviderName);
    return QVariant::fromValue(nullptr); // no provider answers data requests
}

QVariant TRODataSnapModule::AS_GetProviderNames() {
    QVariantList names;
    for (const QString &n : ProviderNames()) names << n;
    return names;
}

QVariant TRODataSnapModule::AS_GetParams(const QString &ProviderName, QVariant &OwnerData) {
    Q_UNUSED(OwnerData);
    return paramsToVariant(ProviderByName(ProviderName).GetParams());
}

QVariant TRODataSnapModule::AS_RowRequest(const QString &ProviderName, const QVariant &Row, int RequestType,
                                          QVariant &OwnerData) {
    Q_UNUSED(OwnerData);
    TDataSetProvider &p = ProviderByName(ProviderName);
    return p.RowRequest(packetOf(Row), RequestType);
}

void TRODataSnapModule::AS_Execute(const QString &ProviderName, const QString &CommandText, QVariant &Params,
                                   QVariant &OwnerData) {
    Q_UNUSED(OwnerData);
    TDataSetProvider &p = ProviderByName(ProviderName);
    provider::Params params = paramsFromVariant(Params);
    p.Execute(CommandText, params);
    // The parameter list is written back after Execute, so any change Execute makes to it reaches
    // the caller.
    Params = paramsToVariant(params);
}

} // namespace provider
