#pragma once
// The data-packet provider bound to a dataset: hands out its rows as data
// packets and applies deltas back to the database (the resolver).
#include "platform/provider/DataPacket.h"
#include "platform/provider/DataSet.h"

namespace provider {

enum ProviderOption : unsigned { poAllowCommandText = 1, poUseQuoteChar = 2 };
enum GetRecordOption : int { grMetaData = 1, grReset = 2 };
enum RowRequestType : int { rrRefresh = 1 };

class TDataSetProvider {
public:
    TDataSetProvider(QString name, TDataSet *dataSet, unsigned options = poAllowCommandText | poUseQuoteChar);

    const QString &Name() const { return name_; }
    TDataSet *DataSet() const { return dataSet_; }
    unsigned Options() const { return options_; }

    // Every operation takes the dataset's guard for its whole run.

    // Up to count rows (-1: all, 0: fields only) of the dataset's result. An
    // open dataset is read where it stands; a closed one is opened (with
    // commandText and params when given) and continues after the rows handed
    // out before, unless options carry grReset. The dataset is closed again
    // before this returns.
    QByteArray GetRecords(int count, int &recsOut, int options, const QString &commandText = {},
                          const Params *params = nullptr);
    // Applies a delta in one transaction; answers the error packet.
    QByteArray ApplyUpdates(const QByteArray &delta, int maxErrors, int &errorCount);
    Params GetParams();
    QByteArray RowRequest(const QByteArray &row, int requestType);
    void Execute(const QString &commandText, Params &params);

private:
    void useCommandText(const QString &commandText);
    QList<FieldDef> fieldsOf(const QSqlRecord &columns, const QString &table);

    QString name_;
    TDataSet *dataSet_;
    unsigned options_;
};

// The resolver: applies d on db in one transaction. Values are bound; names
// are quoted as the database's identifiers. maxErrors -1: no limit.
DeltaPacket applyDelta(QSqlDatabase db, TDataSet &errorSource, const DeltaPacket &d, const QString &table,
                       int maxErrors, int &errorCount);

} // namespace provider
