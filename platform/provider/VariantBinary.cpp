#include "platform/provider/VariantBinary.h"

#include "platform/provider/LittleEndian.h"

#include "platform/remoting/Types.h"

#include <QDate>
#include <QDateTime>

namespace provider {

kesta::Exception InvalidVariantFormat() {
    return kesta::Exception(QStringLiteral("Invalid binary format for a variant"), QStringLiteral("EVariantError"));
}

namespace {

constexpr int kMaxDepth = 16;

void encodeInto(QByteArray &out, const QVariant &v, int depth) {
    if (depth > kMaxDepth) throw InvalidVariantFormat();
    if (!v.isValid()) {
        put<quint32>(out, varEmpty);
        return;
    }
    if (v.isNull()) { // a database null; Qt 6 no longer calls an empty string null
        put<quint32>(out, varNull);
        return;
    }
    switch (v.typeId()) {
    case QMetaType::Bool:
        put<quint32>(out, varBoolean);
        put<quint16>(out, v.toBool() ? 0xFFFF : 0);
        return;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        put<quint32>(out, varInteger);
        put<qint32>(out, v.toInt());
        return;
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        put<quint32>(out, varInt64);
        put<qint64>(out, v.toLongLong());
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        put<quint32>(out, varDouble);
        putDouble(out, v.toDouble());
        return;
    case QMetaType::QDateTime:
        put<quint32>(out, varDate);
        putDouble(out, remoting::toDayCount(v.toDateTime()));
        return;
    case QMetaType::QDate:
        put<quint32>(out, varDate);
        putDouble(out, remoting::toDayCount(v.toDate().startOfDay()));
        return;
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        put<quint32>(out, varByteArray);
        put<qint32>(out, qint32(b.size()));
        out.append(b);
        return;
    }
    case QMetaType::QVariantList: {
        const QVariantList l = v.toList();
        put<quint32>(out, varVariantArray);
        put<qint32>(out, qint32(l.size()));
        for (const QVariant &e : l) encodeInto(out, e, depth + 1);
        return;
    }
    default: {
        const QString s = v.toString();
        put<quint32>(out, varOleStr);
        put<qint32>(out, qint32(s.size()));
        for (QChar c : s) put<quint16>(out, c.unicode());
        return;
    }
    }
}

class Reader : public LittleEndianReader {
public:
    explicit Reader(const QByteArray &b) : LittleEndianReader(b, InvalidVariantFormat) {}
    qint32 length(qsizetype unit) {
        const qint32 n = get<qint32>();
        if (n < 0 || qsizetype(n) > left() / unit) throw InvalidVariantFormat();
        return n;
    }

    QVariant variant(int depth) {
        if (depth > kMaxDepth) throw InvalidVariantFormat();
        switch (get<quint32>()) {
        case varEmpty:
            return {};
        case varNull:
            return QVariant::fromValue(nullptr);
        case varInteger:
            return get<qint32>();
        case varDouble:
            return getDouble();
        case varDate:
            return remoting::fromDayCount(getDouble());
        case varOleStr: {
            const qint32 n = length(2);
            QString s(n, Qt::Uninitialized);
            for (qint32 i = 0; i < n; ++i) s[i] = QChar(get<quint16>());
            return s;
        }
        case varBoolean:
            return get<quint16>() != 0;
        case varInt64:
            return get<qint64>();
        case varByteArray:
            return bytes(length(1));
        case varVariantArray: {
            const qint32 n = length(4); // every element has at least its type code
            QVariantList l;
            l.reserve(n);
            for (qint32 i = 0; i < n; ++i) l << variant(depth + 1);
            return l;
        }
        default:
            throw InvalidVariantFormat();
        }
    }
};

} // namespace

QByteArray encodeVariant(const QVariant &v) {
    QByteArray out;
    encodeInto(out, v, 0);
    return out;
}

QVariant decodeVariant(const QByteArray &bytes) {
    if (bytes.size() < 4) throw InvalidVariantFormat();
    Reader r(bytes);
    QVariant v = r.variant(0);
    if (r.left() != 0) throw InvalidVariantFormat();
    return v;
}

std::unique_ptr<remoting::Binary> packetToBinary(const QByteArray &packet) {
    QByteArray out;
    out.reserve(packet.size() + 8);
    put<quint32>(out, varByteArray);
    put<qint32>(out, qint32(packet.size()));
    out.append(packet);
    return std::make_unique<remoting::Binary>(std::move(out));
}

QByteArray packetFromBinary(const remoting::Binary *binary) {
    if (!binary || binary->size() < 4) throw InvalidVariantFormat();
    const QByteArray &b = binary->bytes();
    Reader r(b);
    if (r.get<quint32>() != varByteArray) throw InvalidVariantFormat();
    const qint32 n = r.length(1);
    if (r.left() != n) throw InvalidVariantFormat();
    return b.mid(8, n);
}

QVariant variantFromBinary(const remoting::Binary *binary) {
    if (!binary || binary->size() == 0) return {};
    return decodeVariant(binary->bytes());
}

std::unique_ptr<remoting::Binary> variantToBinary(const QVariant &v) {
    if (!v.isValid()) return nullptr;
    return std::make_unique<remoting::Binary>(encodeVariant(v));
}

QVariant readVariant(remoting::Serializer &s, const QString &name) {
    return variantFromBinary(remoting::readBinary(s, name).get());
}

void writeVariant(remoting::Serializer &s, const QString &name, const QVariant &v) {
    const auto b = variantToBinary(v);
    s.WriteBinary(name, b.get());
}

} // namespace provider
