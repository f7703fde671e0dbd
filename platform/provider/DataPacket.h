#pragma once
// Data packets and deltas of the provider layer (docs/data-packets.md):
// the model, the encoder and the checked decoder.
#include "platform/Exception.h"

#include <QBitArray>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

namespace db {
class ResultRows;
}

namespace provider {

enum class FieldType : quint8 { Boolean = 1, Integer = 2, LargeInt = 3, Float = 4, String = 5, DateTime = 6, Blob = 7 };

enum FieldFlag : quint8 { ffRequired = 1, ffKey = 2, ffAutoInc = 4, ffReadOnly = 8 };

struct FieldDef {
    QString name;
    FieldType type = FieldType::String;
    qint32 size = 0;
    quint8 flags = 0;
    bool isKey() const { return flags & ffKey; }
};

enum class PacketKind : quint8 { Data = 1, Delta = 2, Errors = 3 };
enum class RowChange : quint8 { Insert = 1, Modify = 2, Delete = 3 };

// A cell: an invalid QVariant is a null.
struct DataPacket {
    QString table;
    QList<FieldDef> fields;
    QList<QVariantList> rows;

    int fieldIndex(const QString &name) const; // case ignored; -1 when none
};

struct DeltaRow {
    RowChange change = RowChange::Insert;
    QVariantList original; // modify, delete
    QVariantList current;  // insert, modify
    QBitArray assigned;    // per field: the new value counts (insert, modify)
    QString error;         // error packets only
    qint32 errorCode = 0;
};

struct DeltaPacket {
    QString table;
    QList<FieldDef> fields;
    QList<DeltaRow> rows;
    bool errors = false; // an error packet (kind 3)

    int fieldIndex(const QString &name) const;
};

// "Invalid data packet: ..."
kesta::Exception InvalidPacket(const QString &why);

QByteArray encodePacket(const DataPacket &p);
QByteArray encodeDelta(const DeltaPacket &d);
// Raises InvalidPacket on anything malformed or of another kind.
DataPacket decodePacket(const QByteArray &bytes);
DeltaPacket decodeDelta(const QByteArray &bytes); // kind 2 or 3

// The field kind a database column is given.
FieldType fieldTypeOf(QMetaType type);
// A value converted to the field's type (nulls stay invalid); raises
// EConvertError when it will not convert.
QVariant toFieldValue(const FieldDef &f, const QVariant &v);

// Writes a data packet straight from rows as they stream, so a page never
// needs more memory than its own rows.
class PacketWriter {
public:
    PacketWriter(const QString &table, const QList<FieldDef> &fields);
    void addRow(const QVariantList &cells);
    // Reads up to max rows (-1: all) from rows into the packet; returns how many.
    int addRows(db::ResultRows &rows, int max);
    int rowCount() const { return rows_; }
    QByteArray finish();

private:
    void charge();
    void reserveFor(qsizetype more);

    QList<FieldDef> fields_;
    QByteArray out_;
    qsizetype countAt_ = 0;
    int rows_ = 0;
    qsizetype charged_ = 0; // room of out_ counted against the answer's bounds
};

} // namespace provider
