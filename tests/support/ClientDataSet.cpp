/*
 * Loads a decoded packet into rows that keep both their original and current cells, then logs
 * inserts, first edits and deletes in order_ so that delta() replays them in the order made.
 * Entries in order_ are live row indices, or negative numbers pointing into deleted_, which keeps
 * the originals of deleted rows after they leave rows_. Because remove() shifts later row indices
 * down, it also renumbers every entry in order_ that pointed past the removed row.
 */
#include "tests/support/ClientDataSet.h"

#include "platform/provider/VariantBinary.h"

namespace provider {

void ClientDataSet::loadPacket(const QByteArray &packet) {
    DataPacket p = decodePacket(packet);
    table_ = p.table;
    fields_ = p.fields;
    rows_.clear();
    deleted_.clear();
    order_.clear();
    for (QVariantList &cells : p.rows) {
        Row r;
        r.original = cells;
        r.current = std::move(cells);
        // Loaded rows start with no field assigned; a bit is set only when append or setValue
        // writes that field.
        r.assigned.fill(false, int(fields_.size()));
        rows_ << r;
    }
}

void ClientDataSet::loadBinary(const remoting::TROBinaryMemoryStream *binary) { loadPacket(packetFromBinary(binary)); }

int ClientDataSet::fieldIndex(const QString &name) const {
    for (int i = 0; i < fields_.size(); ++i)
        if (fields_[i].name.compare(name, Qt::CaseInsensitive) == 0) return i;
    // Lookup ignores case, so "NAME" and "name" find the same field; an unknown name throws rather
    // than returning -1.
    throw kesta::DatabaseError(QStringLiteral("Field '%1' not found").arg(name));
}

QVariant ClientDataSet::value(int row, const QString &field) const {
    return rows_.at(row).current.value(fieldIndex(field));
}

ClientDataSet::Row &ClientDataSet::row(int index) {
    if (index < 0 || index >= rows_.size()) throw kesta::Exception(QStringLiteral("Row %1 out of range").arg(index));
    return rows_[index];
}

int ClientDataSet::append(const QVariantMap &values) {
    Row r;
    r.inserted = true;
    // Inserted rows have no original values; fields not given in `values` stay as null QVariants.
    r.current.resize(fields_.size());
    r.assigned.fill(false, int(fields_.size()));
    for (auto it = values.begin(); it != values.end(); ++it) {
        const int i = fieldIndex(it.key());
        r.current[i] = toFieldValue(fields_[i], it.value());
        r.assigned.setBit(i);
    }
    rows_ << r;
    // The new row is logged by its index, the last one in rows_.
    order_ << int(rows_.size() - 1);
    return int(rows_.size() - 1);
}

void ClientDataSet::setValue(int index, const QString &field, const QVariant &v) {
    Row &r = row(index);
    const int i = fieldIndex(field);
    r.current[i] = toFieldValue(fields_[i], v);
    r.assigned.setBit(i);
    // Only the first edit of a loaded row is logged; an inserted row is already logged by append,
    // and later edits just change current.
    if (!r.inserted && !r.modified) {
        r.modified = true;
        order_ << index;
    }
}

void ClientDataSet::remove(int index) {
    Row r = row(index);
    // An inserted row that is removed leaves no trace in the log; a loaded row's earlier Modify
    // entry is replaced by a Delete.
    order_.removeAll(index);
    if (!r.inserted) {
        DeltaRow d;
        d.change = RowChange::Delete;
        d.original = r.original;
        deleted_ << d;
        // The first delete stores -1, which delta() maps back through -(-1) - 1 = 0 to
        // deleted_[0].
        order_ << -int(deleted_.size());
    }
    rows_.removeAt(index);
    // Example: with order_ [3] and row 1 removed, the entry becomes 2; negative delete entries are
    // never above index and stay unchanged.
    for (int &o : order_)
        if (o > index) --o;
}

int ClientDataSet::changeCount() const { return int(order_.size()); }

QByteArray ClientDataSet::delta() const {
    DeltaPacket d;
    d.table = table_;
    d.fields = fields_;
    for (int o : order_) {
        if (o < 0) {
            d.rows << deleted_.at(-o - 1);
            continue;
        }
        const Row &r = rows_.at(o);
        DeltaRow dr;
        dr.change = r.inserted ? RowChange::Insert : RowChange::Modify;
        // An Insert carries no original values, only current and assigned.
        if (!r.inserted) dr.original = r.original;
        dr.current = r.current;
        dr.assigned = r.assigned;
        d.rows << dr;
    }
    return encodeDelta(d);
}

} // namespace provider
