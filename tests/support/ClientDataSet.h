#pragma once
// A client data set as the agents' desktop clients keep one: loads a data
// packet, records inserts, edits and deletes, and writes them as a delta.
// The server never needs one; tests and benchmarks play the client with it.
#include "platform/provider/DataPacket.h"

#include <QVariantMap>

namespace remoting {
class TROBinaryMemoryStream;
}

namespace provider {

class ClientDataSet {
public:
    void loadPacket(const QByteArray &packet);
    // From a Binary holding a packet variant (SelectData, GetCityinfo).
    void loadBinary(const remoting::TROBinaryMemoryStream *binary);

    const QString &table() const { return table_; }
    void setTable(const QString &t) { table_ = t; }
    const QList<FieldDef> &fields() const { return fields_; }
    int fieldIndex(const QString &name) const; // raises "Field 'x' not found"
    int rowCount() const { return int(rows_.size()); }
    QVariant value(int row, const QString &field) const;
    QVariant value(int row, int field) const { return rows_.at(row).current.value(field); }

    // Changes, kept in the change log.
    int append(const QVariantMap &values); // returns the new row
    void setValue(int row, const QString &field, const QVariant &v);
    void remove(int row);
    int changeCount() const;
    QByteArray delta() const; // kind 2; every change in the order made

private:
    struct Row {
        QVariantList original;
        QVariantList current;
        QBitArray assigned;
        bool inserted = false;
        bool modified = false;
    };
    Row &row(int index);

    QString table_;
    QList<FieldDef> fields_;
    QList<Row> rows_;
    QList<DeltaRow> deleted_;
    QList<int> order_; // change order: row index, or -(1 + index into deleted_)
};

} // namespace provider
