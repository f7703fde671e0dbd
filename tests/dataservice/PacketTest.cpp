// The variant layout, data packets and deltas: round trips through the client
// data set, and refusal of anything malformed.
#include "tests/dataservice/DataFixture.h"

#include <QtEndian>

using namespace provider;

namespace {

QByteArray le32(quint32 v) {
    QByteArray b(4, 0);
    qToLittleEndian(v, b.data());
    return b;
}

DataPacket samplePacket() {
    DataPacket p;
    p.table = QStringLiteral("calltask");
    p.fields = {{QStringLiteral("id"), FieldType::Integer, 0, quint8(ffKey | ffAutoInc)},
                {QStringLiteral("ok"), FieldType::Boolean, 0, 0},
                {QStringLiteral("big"), FieldType::LargeInt, 0, 0},
                {QStringLiteral("ratio"), FieldType::Float, 0, 0},
                {QStringLiteral("callname"), FieldType::String, 255, ffRequired},
                {QStringLiteral("credate"), FieldType::DateTime, 0, 0},
                {QStringLiteral("blob"), FieldType::Blob, 0, 0}};
    const QDateTime when(QDate(2024, 3, 1), QTime(8, 30, 15, 250));
    p.rows << QVariantList{
        1, true, qint64(1) << 40, 0.25, QString::fromUtf8("张三 O'Neil"), when, QByteArray("\0\1\2", 3)};
    p.rows << QVariantList{2, QVariant(), QVariant(), QVariant(), QString(), QVariant(), QVariant()};
    return p;
}

} // namespace

TEST(DataVariantLayout, RoundTripsEveryKind) {
    const QVariantList values{QVariant(),
                              42,
                              qint64(-7) << 35,
                              1.5,
                              true,
                              false,
                              QStringLiteral("文本"),
                              QByteArray("packet"),
                              QVariant(QVariantList{QStringLiteral("a"), 1, QVariantList{2}}),
                              QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59))};
    for (const QVariant &v : values) {
        SCOPED_TRACE(v.toString().toStdString());
        EXPECT_EQ(decodeVariant(encodeVariant(v)), v);
    }
    EXPECT_TRUE(decodeVariant(encodeVariant(QVariant::fromValue(nullptr))).isNull());
}

TEST(DataVariantLayout, PacketLayoutIsTypeCodeLengthBytes) {
    const auto b = packetToBinary(QByteArray("xyz"));
    EXPECT_EQ(b->bytes(), le32(8209) + le32(3) + QByteArray("xyz"));
    EXPECT_EQ(packetFromBinary(b.get()), QByteArray("xyz"));
}

TEST(DataVariantLayout, RefusesMalformedValues) {
    const QString msg = QStringLiteral("Invalid binary format for a variant");
    const QList<QByteArray> bad{
        QByteArray(),                                // empty
        QByteArray("\x11\x20\0", 3),                 // fewer than 4 bytes
        le32(8209) + le32(10) + QByteArray("short"), // length beyond the bytes
        le32(8209) + le32(quint32(-1)),              // negative length
        le32(8209) + le32(1) + QByteArray("ab"),     // bytes left over
        le32(8) + le32(0x7FFFFFFF),                  // text longer than the value
        le32(0x2000 | 99),                           // unknown type
        le32(8204) + le32(0x40000000),               // array count beyond the bytes
    };
    for (const QByteArray &b : bad) {
        SCOPED_TRACE(b.toHex().toStdString());
        EXPECT_EQ(dstest::errorOf([&] { decodeVariant(b); }), msg);
    }
    QByteArray deep;
    for (int i = 0; i < 40; ++i) deep += le32(8204) + le32(1);
    deep += le32(0);
    EXPECT_EQ(dstest::errorOf([&] { decodeVariant(deep); }), msg);
    // A packet must be an array of bytes.
    remoting::Binary text(encodeVariant(QStringLiteral("no packet")));
    EXPECT_EQ(dstest::errorOf([&] { packetFromBinary(&text); }), msg);
    EXPECT_EQ(dstest::errorOf([&] { packetFromBinary(nullptr); }), msg);
}

TEST(DataPackets, ClientDataSetReadsWhatTheEncoderWrites) {
    const DataPacket p = samplePacket();
    ClientDataSet cds;
    cds.loadPacket(encodePacket(p));
    EXPECT_EQ(cds.table(), QStringLiteral("calltask"));
    ASSERT_EQ(cds.fields().size(), 7);
    EXPECT_EQ(cds.fields()[4].size, 255);
    EXPECT_TRUE(cds.fields()[0].isKey());
    EXPECT_EQ(cds.fields()[4].flags, ffRequired);
    ASSERT_EQ(cds.rowCount(), 2);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(cds.value(0, i), p.rows[0][i]) << i;
    EXPECT_FALSE(cds.value(1, QStringLiteral("ok")).isValid());
    // An empty string is a value, not a null.
    EXPECT_TRUE(cds.value(1, QStringLiteral("CALLNAME")).isValid());
    EXPECT_EQ(cds.value(1, QStringLiteral("callname")).toString(), QString());
}

TEST(DataPackets, EveryTruncationIsRefusedCleanly) {
    const QByteArray packet = encodePacket(samplePacket());
    for (qsizetype n = 0; n < packet.size(); ++n) {
        EXPECT_THROW(decodePacket(packet.left(n)), kesta::Exception) << n;
    }
    EXPECT_THROW(decodePacket(packet + QByteArray(1, 0)), kesta::Exception);

    ClientDataSet cds;
    cds.loadPacket(packet);
    cds.setValue(0, QStringLiteral("callname"), QStringLiteral("x"));
    cds.append({{QStringLiteral("callname"), QStringLiteral("new")}});
    cds.remove(1);
    const QByteArray delta = cds.delta();
    for (qsizetype n = 0; n < delta.size(); ++n) {
        EXPECT_THROW(decodeDelta(delta.left(n)), kesta::Exception) << n;
    }
    // A huge row count in a short packet is refused before anything is reserved.
    QByteArray lying = encodePacket(DataPacket{QString(), {{QStringLiteral("a"), FieldType::Integer, 0, 0}}, {}});
    qToLittleEndian<quint32>(0xFFFFFFFF, lying.data() + lying.size() - 4);
    EXPECT_THROW(decodePacket(lying), kesta::Exception);
}

TEST(DataPackets, DeltaCarriesChangesInOrder) {
    ClientDataSet cds;
    cds.loadPacket(encodePacket(samplePacket()));
    cds.setValue(1, QStringLiteral("callname"), QStringLiteral("changed"));
    cds.append({{QStringLiteral("callname"), QStringLiteral("added")}, {QStringLiteral("ok"), QVariant()}});
    cds.remove(0);
    EXPECT_EQ(cds.changeCount(), 3);

    const DeltaPacket d = decodeDelta(cds.delta());
    EXPECT_EQ(d.table, QStringLiteral("calltask"));
    ASSERT_EQ(d.rows.size(), 3);
    EXPECT_EQ(d.rows[0].change, RowChange::Modify);
    EXPECT_EQ(d.rows[0].original[0], 2);
    EXPECT_EQ(d.rows[0].current[4], QStringLiteral("changed"));
    EXPECT_TRUE(d.rows[0].assigned.testBit(4));
    EXPECT_FALSE(d.rows[0].assigned.testBit(0));
    EXPECT_EQ(d.rows[1].change, RowChange::Insert);
    EXPECT_TRUE(d.rows[1].assigned.testBit(1)); // an explicit null counts
    EXPECT_FALSE(d.rows[1].current[1].isValid());
    EXPECT_FALSE(d.rows[1].assigned.testBit(0)); // left to the database
    EXPECT_EQ(d.rows[2].change, RowChange::Delete);
    EXPECT_EQ(d.rows[2].original[0], 1);

    // A deleted insert leaves nothing behind.
    ClientDataSet again;
    again.loadPacket(encodePacket(samplePacket()));
    const int row = again.append({{QStringLiteral("callname"), QStringLiteral("gone")}});
    again.remove(row);
    EXPECT_EQ(again.changeCount(), 0);
}
