/*
 * Encodes and decodes the binary packets that carry a table's field definitions and rows (data
 * packets) or its row changes (delta and error packets). Every packet starts with the same header:
 * a mark, a version, a kind, flags, the table name and the field list. Rows follow, as one state
 * byte per cell and then the value when there is one. Encoding goes through put/putText helpers.
 * PacketWriter streams rows into one buffer and charges the buffer's growth against the current
 * answer's bounds. Decoding goes through Reader and checks every count, kind, type and state
 * before it trusts it, and it refuses bytes left after the last row.
 */
#include "platform/provider/DataPacket.h"

#include "platform/db/StoredProc.h"
#include "platform/provider/LittleEndian.h"
#include "platform/remoting/AnswerBudget.h"
#include "platform/remoting/Types.h"

#include <QSet>
#include <QStringDecoder>

namespace provider {

// The error raised for any malformed packet; the decoder throws it wherever a check fails.
kesta::Exception InvalidPacket(const QString &why) {
    return kesta::Exception(QStringLiteral("Invalid data packet: ") + why, QStringLiteral("EDBClient"));
}

namespace {

const char kMark[4] = {'N', 'V', 'D', 'P'};
constexpr quint8 kVersion = 1;
// The byte written before each cell: a null carries no value bytes, and csUnassigned appears only
// in the current side of delta rows.
enum CellState : quint8 { csNull = 0, csValue = 1, csUnassigned = 2 };

// A text is its UTF-8 byte count as a quint32, followed by the bytes, so the reader can check the
// length before it reads.
void putText(QByteArray &out, const QString &s) {
    const QByteArray u = s.toUtf8();
    put<quint32>(out, quint32(u.size()));
    out.append(u);
}

void putHeader(QByteArray &out, PacketKind kind, const QString &table, const QList<FieldDef> &fields) {
    // The count is written as a quint16 and the decoder refuses zero fields, so both ends keep 1
    // to 65535.
    if (fields.isEmpty() || fields.size() > 0xFFFF)
        throw InvalidPacket(QStringLiteral("a packet needs 1 to 65535 fields"));
    // The first 8 bytes are the mark (4), version (1), kind (1) and a zero quint16 of flags;
    // readHeader checks exactly these 8 bytes first.
    out.append(kMark, 4);
    put<quint8>(out, kVersion);
    put<quint8>(out, quint8(kind));
    put<quint16>(out, 0);
    putText(out, table);
    put<quint16>(out, quint16(fields.size()));
    for (const FieldDef &f : fields) {
        putText(out, f.name);
        put<quint8>(out, quint8(f.type));
        put<qint32>(out, f.size);
        // Only the low four bits of the flags are written, because the reader refuses a field
        // whose flags use the high bits.
        put<quint8>(out, f.flags & 0x0F);
    }
}

void putValue(QByteArray &out, const FieldDef &f, const QVariant &raw) {
    // The raw value is converted to the field's type first, so a value that does not fit raises
    // ConvertError before any bytes are written for it.
    const QVariant v = toFieldValue(f, raw);
    switch (f.type) {
    case FieldType::Boolean:
        put<quint8>(out, v.toBool() ? 1 : 0);
        break;
    case FieldType::Integer:
        put<qint32>(out, v.toInt());
        break;
    case FieldType::LargeInt:
        put<qint64>(out, v.toLongLong());
        break;
    case FieldType::Float:
        putDouble(out, v.toDouble());
        break;
    case FieldType::String:
        putText(out, v.toString());
        break;
    case FieldType::DateTime:
        // Date-times travel as a double day count, and readValue turns them back with
        // remoting::fromDayCount.
        putDouble(out, remoting::toDayCount(v.toDateTime()));
        break;
    case FieldType::Blob: {
        const QByteArray b = v.toByteArray();
        put<quint32>(out, quint32(b.size()));
        out.append(b);
        break;
    }
    }
}

// An invalid QVariant and a typed null both count as null.
bool isNullValue(const QVariant &v) { return !v.isValid() || v.isNull(); }

void putCell(QByteArray &out, const FieldDef &f, const QVariant &v) {
    if (isNullValue(v)) {
        put<quint8>(out, csNull);
        return;
    }
    put<quint8>(out, csValue);
    putValue(out, f, v);
}

// About the bytes a cell takes in a packet (texts counted by their UTF-16
// length; the charge after the row corrects what that misses).
qsizetype cellSize(const QVariant &v) {
    // This is only an estimate used to reserve room. A QString of 10 UTF-16 units counts as 19,
    // while its UTF-8 form may take more; the capacity charge made after the row accounts for any
    // difference.
    switch (v.typeId()) {
    case QMetaType::QByteArray:
        return 9 + static_cast<const QByteArray *>(v.constData())->size();
    case QMetaType::QString:
        return 9 + static_cast<const QString *>(v.constData())->size();
    default:
        return 9;
    }
}

void putCells(QByteArray &out, const QList<FieldDef> &fields, const QVariantList &cells, const QBitArray *assigned) {
    for (int i = 0; i < fields.size(); ++i) {
        // When an assigned mask is given, a field whose bit is missing or clear is written as
        // unassigned, whatever its cell holds. A mask shorter than the field list marks the
        // remaining fields unassigned.
        if (assigned && (i >= assigned->size() || !assigned->testBit(i))) {
            put<quint8>(out, csUnassigned);
            continue;
        }
        // value(i) yields an invalid QVariant past the end of a short row, so missing cells are
        // written as nulls.
        putCell(out, fields[i], cells.value(i));
    }
}

// Reader adds checked UTF-8 text to the little-endian reader. A read past the end raises
// InvalidPacket("it ends early").
class Reader : public LittleEndianReader {
public:
    explicit Reader(const QByteArray &b)
        : LittleEndianReader(b, [] { return InvalidPacket(QStringLiteral("it ends early")); }) {}
    QString text() {
        const quint32 n = get<quint32>();
        // The declared length is compared with the bytes left before anything is read, so a huge
        // length fails at once instead of triggering a large allocation.
        if (qsizetype(n) > left()) throw InvalidPacket(QStringLiteral("it ends early"));
        const QByteArray b = bytes(qsizetype(n));
        // A stateless decoder over the whole byte run means that invalid or truncated UTF-8 sets
        // hasError.
        QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString s = dec(b);
        if (dec.hasError()) throw InvalidPacket(QStringLiteral("a text is no UTF-8"));
        return s;
    }
};

struct Header {
    PacketKind kind;
    QString table;
    QList<FieldDef> fields;
};

Header readHeader(Reader &r) {
    r.need(8);
    const QByteArray mark = r.bytes(4);
    // The checks follow the header's byte order, and each one refuses a value outside the ranges
    // PacketKind, FieldType and the flags define.
    if (std::memcmp(mark.constData(), kMark, 4) != 0) throw InvalidPacket(QStringLiteral("no packet mark"));
    if (r.get<quint8>() != kVersion) throw InvalidPacket(QStringLiteral("unknown version"));
    const quint8 kind = r.get<quint8>();
    if (kind < 1 || kind > 3) throw InvalidPacket(QStringLiteral("unknown kind"));
    if (r.get<quint16>() != 0) throw InvalidPacket(QStringLiteral("unknown flags"));
    Header h;
    h.kind = PacketKind(kind);
    h.table = r.text();
    const quint16 count = r.get<quint16>();
    if (count == 0) throw InvalidPacket(QStringLiteral("no fields"));
    QSet<QString> names;
    for (int i = 0; i < count; ++i) {
        FieldDef f;
        f.name = r.text();
        if (f.name.isEmpty()) throw InvalidPacket(QStringLiteral("a field has no name"));
        // Names are compared in lower case, matching fieldIndex, which looks fields up without
        // regard to case; "ID" and "id" in one packet are refused.
        if (names.contains(f.name.toLower())) throw InvalidPacket(QStringLiteral("field %1 twice").arg(f.name));
        names.insert(f.name.toLower());
        const quint8 type = r.get<quint8>();
        if (type < 1 || type > 7) throw InvalidPacket(QStringLiteral("unknown type of field %1").arg(f.name));
        f.type = FieldType(type);
        f.size = r.get<qint32>();
        f.flags = r.get<quint8>();
        if (f.flags & 0xF0) throw InvalidPacket(QStringLiteral("unknown flags of field %1").arg(f.name));
        h.fields << f;
    }
    return h;
}

QVariant readValue(Reader &r, const FieldDef &f) {
    switch (f.type) {
    case FieldType::Boolean: {
        const quint8 b = r.get<quint8>();
        // Only 0 and 1 are accepted, so each boolean has exactly one encoding.
        if (b > 1) throw InvalidPacket(QStringLiteral("a boolean is neither 0 nor 1"));
        return b == 1;
    }
    case FieldType::Integer:
        return r.get<qint32>();
    case FieldType::LargeInt:
        return r.get<qint64>();
    case FieldType::Float:
        return r.getDouble();
    case FieldType::String:
        return r.text();
    case FieldType::DateTime:
        return remoting::fromDayCount(r.getDouble());
    case FieldType::Blob: {
        const quint32 n = r.get<quint32>();
        if (qsizetype(n) > r.left()) throw InvalidPacket(QStringLiteral("it ends early"));
        // As with texts, the blob length is checked against the remaining bytes before they are
        // read.
        return r.bytes(qsizetype(n));
    }
    }
    return {};
}

// Reads f cells; states above maxState are refused. Sets assigned when given.
QVariantList readCells(Reader &r, const QList<FieldDef> &fields, quint8 maxState, QBitArray *assigned) {
    QVariantList cells;
    cells.reserve(fields.size());
    // Every field starts as assigned, and only cells that arrive in the unassigned state clear
    // their bit. The assigned mask is given only when maxState allows csUnassigned, so clearBit
    // never runs on a null mask.
    if (assigned) assigned->fill(true, int(fields.size()));
    for (int i = 0; i < fields.size(); ++i) {
        const quint8 state = r.get<quint8>();
        if (state > maxState) throw InvalidPacket(QStringLiteral("unknown cell state"));
        if (state == csValue) {
            cells << readValue(r, fields[i]);
        } else {
            // Null and unassigned cells both become an invalid QVariant; only the mask tells them
            // apart.
            cells << QVariant();
            if (state == csUnassigned) assigned->clearBit(i);
        }
    }
    return cells;
}

quint32 readRowCount(Reader &r, qsizetype minRowBytes) {
    const quint32 n = r.get<quint32>();
    // Each row takes at least minRowBytes, so the count cannot exceed the bytes left divided by
    // that. For example, with 3 fields and 30 bytes left, a data packet allows at most 10 rows,
    // and a count of 11 is refused before rows.reserve(n).
    if (minRowBytes > 0 && qsizetype(n) > r.left() / minRowBytes) throw InvalidPacket(QStringLiteral("it ends early"));
    return n;
}

int indexOf(const QList<FieldDef> &fields, const QString &name) {
    for (int i = 0; i < fields.size(); ++i)
        if (fields[i].name.compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

} // namespace

int DataPacket::fieldIndex(const QString &name) const { return indexOf(fields, name); }
int DeltaPacket::fieldIndex(const QString &name) const { return indexOf(fields, name); }

// Unsigned 32-bit and all 64-bit integer types map to LargeInt, since an unsigned int can exceed
// the range of qint32. Any type not listed is carried as String.
FieldType fieldTypeOf(QMetaType type) {
    switch (type.id()) {
    case QMetaType::Bool:
        return FieldType::Boolean;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return FieldType::Integer;
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        return FieldType::LargeInt;
    case QMetaType::Double:
    case QMetaType::Float:
        return FieldType::Float;
    case QMetaType::QDateTime:
    case QMetaType::QDate:
    case QMetaType::QTime:
        return FieldType::DateTime;
    case QMetaType::QByteArray:
        return FieldType::Blob;
    default:
        return FieldType::String;
    }
}

QVariant toFieldValue(const FieldDef &f, const QVariant &v) {
    // Nulls return an invalid QVariant, so putCell never reaches this point with a null.
    if (isNullValue(v)) return {};
    bool ok = true;
    QVariant out;
    switch (f.type) {
    case FieldType::Boolean:
        if (v.typeId() == QMetaType::QString) {
            // Strings for boolean fields accept only true/false/1/0, with case and surrounding
            // spaces ignored. For example, " TRUE " gives true and "yes" raises ConvertError.
            const QString s = v.toString().trimmed().toLower();
            if (s == QLatin1String("true") || s == QLatin1String("1"))
                out = true;
            else if (s == QLatin1String("false") || s == QLatin1String("0"))
                out = false;
            else
                ok = false;
        } else {
            out = v.toBool();
        }
        break;
    case FieldType::Integer:
        // toInt fails on text such as "12a" or on numbers out of range, which raises the error
        // below. String and Blob conversions never fail.
        out = v.toInt(&ok);
        break;
    case FieldType::LargeInt:
        out = v.toLongLong(&ok);
        break;
    case FieldType::Float:
        out = v.toDouble(&ok);
        break;
    case FieldType::String:
        out = v.toString();
        break;
    case FieldType::DateTime:
        out = v.toDateTime();
        ok = out.toDateTime().isValid();
        break;
    case FieldType::Blob:
        out = v.toByteArray();
        break;
    }
    if (!ok)
        throw kesta::ConvertError(QStringLiteral("'%1' is not a valid value for field '%2'").arg(v.toString(), f.name));
    return out;
}

// Going through PacketWriter means whole packets are charged against the answer's bounds just like
// streamed ones.
QByteArray encodePacket(const DataPacket &p) {
    PacketWriter w(p.table, p.fields);
    for (const QVariantList &row : p.rows) w.addRow(row);
    return w.finish();
}

QByteArray encodeDelta(const DeltaPacket &d) {
    QByteArray out;
    // An error packet differs from a delta only in its kind and in the error text and code written
    // after each row's change byte.
    putHeader(out, d.errors ? PacketKind::Errors : PacketKind::Delta, d.table, d.fields);
    put<quint32>(out, quint32(d.rows.size()));
    for (const DeltaRow &row : d.rows) {
        put<quint8>(out, quint8(row.change));
        if (d.errors) {
            putText(out, row.error);
            put<qint32>(out, row.errorCode);
        }
        // The cell groups per change must stay in this order, because decodeDelta reads them in
        // the same order. An insert has only current cells, a delete only original cells, and a
        // modify has original cells followed by current ones.
        switch (row.change) {
        case RowChange::Insert:
            putCells(out, d.fields, row.current, &row.assigned);
            break;
        case RowChange::Delete:
            putCells(out, d.fields, row.original, nullptr);
            break;
        case RowChange::Modify:
            putCells(out, d.fields, row.original, nullptr);
            putCells(out, d.fields, row.current, &row.assigned);
            break;
        }
    }
    return out;
}

DataPacket decodePacket(const QByteArray &bytes) {
    Reader r(bytes);
    Header h = readHeader(r);
    if (h.kind != PacketKind::Data) throw InvalidPacket(QStringLiteral("not a data packet"));
    DataPacket p;
    p.table = h.table;
    p.fields = h.fields;
    const quint32 n = readRowCount(r, qsizetype(p.fields.size()));
    p.rows.reserve(n);
    // Passing csValue as the limit means data packets refuse unassigned cells.
    for (quint32 i = 0; i < n; ++i) p.rows << readCells(r, p.fields, csValue, nullptr);
    if (r.left() != 0) throw InvalidPacket(QStringLiteral("bytes after the last row"));
    return p;
}

DeltaPacket decodeDelta(const QByteArray &bytes) {
    Reader r(bytes);
    Header h = readHeader(r);
    // Both Delta and Errors kinds are accepted here; errors records which of the two it was.
    if (h.kind == PacketKind::Data) throw InvalidPacket(QStringLiteral("not a delta"));
    DeltaPacket d;
    d.table = h.table;
    d.fields = h.fields;
    d.errors = h.kind == PacketKind::Errors;
    // Each delta row has at least a change byte plus one state byte per field.
    const quint32 n = readRowCount(r, 1 + qsizetype(d.fields.size()));
    for (quint32 i = 0; i < n; ++i) {
        DeltaRow row;
        const quint8 change = r.get<quint8>();
        if (change < 1 || change > 3) throw InvalidPacket(QStringLiteral("unknown change"));
        row.change = RowChange(change);
        if (d.errors) {
            row.error = r.text();
            row.errorCode = r.get<qint32>();
        }
        switch (row.change) {
        case RowChange::Insert:
            // Only current cells may be unassigned; original cells are always full values or
            // nulls.
            row.current = readCells(r, d.fields, csUnassigned, &row.assigned);
            break;
        case RowChange::Delete:
            row.original = readCells(r, d.fields, csValue, nullptr);
            break;
        case RowChange::Modify:
            row.original = readCells(r, d.fields, csValue, nullptr);
            row.current = readCells(r, d.fields, csUnassigned, &row.assigned);
            break;
        }
        d.rows << row;
    }
    if (r.left() != 0) throw InvalidPacket(QStringLiteral("bytes after the last row"));
    return d;
}

// The header and a zero row count are written up front. countAt_ records where the count sits, so
// finish can patch it once the rows are known.
PacketWriter::PacketWriter(const QString &table, const QList<FieldDef> &fields) : fields_(fields) {
    putHeader(out_, PacketKind::Data, table, fields_);
    countAt_ = out_.size();
    put<quint32>(out_, 0);
}

// The packet is an answer of the request being served: its room counts
// against the bounds of answers, row by row, so an answer too large is
// refused while it grows.
void PacketWriter::charge() {
    // Charges only the growth in capacity since the last charge. For example, if 1024 bytes were
    // already charged and the capacity is now 4096, 3072 more is charged.
    const qsizetype room = out_.capacity();
    if (room <= charged_) return;
    remoting::chargeAnswer(std::size_t(room - charged_));
    charged_ = room;
}

// Room for a row of about that size is charged before it is taken, so that
// a row of large values is refused before the packet grows for it.
void PacketWriter::reserveFor(qsizetype more) {
    const qsizetype need = out_.size() + more;
    if (need <= out_.capacity()) return;
    // The buffer grows by half its capacity, capped at the answer limit, but never to less than
    // the row needs. For example, with capacity 1000, size 900 and a row of about 200 bytes, need
    // is 1100 and 1500 is reserved if the limit allows it.
    const qsizetype room =
        std::max(need, std::min(out_.capacity() + out_.capacity() / 2, qsizetype(remoting::answerLimit())));
    if (room > charged_) {
        remoting::chargeAnswer(std::size_t(room - charged_));
        charged_ = room;
    }
    out_.reserve(room);
}

void PacketWriter::addRow(const QVariantList &cells) {
    putCells(out_, fields_, cells, nullptr);
    ++rows_;
    charge();
}

int PacketWriter::addRows(db::ResultRows &rows, int max) {
    int added = 0;
    const int n = int(fields_.size());
    QVariantList cells(n);
    // max is tested before next(), so reaching the limit never consumes a row that would then be
    // lost. A negative max reads until the rows run out.
    while ((max < 0 || added < max) && rows.next()) {
        qsizetype size = 0;
        for (int i = 0; i < n; ++i) {
            // The cell list is reused for each row, and all cells are read before any bytes are
            // written, so the size estimate covers the whole row.
            cells[i] = rows.value(i);
            size += cellSize(cells[i]);
        }
        reserveFor(size);
        for (int i = 0; i < n; ++i) putCell(out_, fields_[i], cells[i]);
        ++rows_;
        ++added;
        charge();
    }
    return added;
}

QByteArray PacketWriter::finish() {
    // The real row count overwrites the placeholder written by the constructor.
    qToLittleEndian<quint32>(quint32(rows_), out_.data() + countAt_);
    return out_;
}

} // namespace provider
