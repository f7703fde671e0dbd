#pragma once
// Variants inside a Binary value: the layout the data packets and the
// application-server operations travel in (docs/data-packets.md, section 1).
#include "platform/Exception.h"
#include "platform/remoting/Types.h"

#include <QByteArray>
#include <QVariant>

#include <memory>

namespace provider {

enum VariantType : quint32 {
    varEmpty = 0,
    varNull = 1,
    varInteger = 3,
    varDouble = 5,
    varDate = 7,
    varOleStr = 8,
    varBoolean = 11,
    varInt64 = 20,
    varVariantArray = 0x200C,
    varByteArray = 0x2011,
};

// "Invalid binary format for a variant".
kesta::Exception InvalidVariantFormat();

// A QVariant in the layout: invalid -> empty, null -> null, bool, int,
// qint64 (and unsigned), double, QDateTime/QDate -> date, QString -> text,
// QByteArray -> array of bytes, QVariantList -> array of variants.
QByteArray encodeVariant(const QVariant &v);
// The reverse; raises InvalidVariantFormat on anything malformed.
QVariant decodeVariant(const QByteArray &bytes);

// A packet (the bytes of an array-of-bytes variant) in a new Binary.
std::unique_ptr<remoting::Binary> packetToBinary(const QByteArray &packet);
// The packet's bytes from a Binary; raises InvalidVariantFormat when the
// Binary is absent, too short or holds no array of bytes.
QByteArray packetFromBinary(const remoting::Binary *binary);

// Variants in Binary values of the application-server operations: null reads
// as an empty variant, and an empty variant is written as an absent Binary.
QVariant variantFromBinary(const remoting::Binary *binary);
std::unique_ptr<remoting::Binary> variantToBinary(const QVariant &v);

// A variant parameter of a message, carried as a Binary value.
QVariant readVariant(remoting::Serializer &s, const QString &name);
void writeVariant(remoting::Serializer &s, const QString &name, const QVariant &v);

} // namespace provider
