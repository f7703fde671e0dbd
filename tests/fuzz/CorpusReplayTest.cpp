// Replays the fuzzers' seed corpora (and whatever reproducers were added to
// them) through the decoders: any input that once broke them stays a test.
#include "fuzz/FuzzDrivers.h"

#include "platform/provider/DataPacket.h"
#include "platform/provider/VariantBinary.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {

// Root of the seed corpora, one subfolder per decoder. KESTA_SOURCE_DIR is pasted in when
// compiling, so the test reads the corpora from the source tree.
const QString kCorpus = QStringLiteral(KESTA_SOURCE_DIR "/fuzz/corpus/");

// Feeds each regular file of the folder to the decoder and returns how many were fed. A file that
// cannot be opened is skipped and not counted, so a missing, empty or unreadable folder returns 0.
// The decoder reports its own findings through gtest, and a crash inside it ends the whole run.
int replay(const QString &folder, void (*decode)(const uint8_t *, size_t)) {
    int n = 0;
    for (const QFileInfo &fi : QDir(folder).entryInfoList(QDir::Files)) {
        QFile f(fi.filePath());
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray b = f.readAll();
        // Tags any failure raised inside the decoder with the file's name, so the input that broke
        // it can be found in the folder.
        SCOPED_TRACE(fi.fileName().toStdString());
        decode(reinterpret_cast<const uint8_t *>(b.constData()), size_t(b.size()));
        ++n;
    }
    return n;
}

// Reads one named seed. A file that cannot be opened records a failure but still returns, handing
// an empty array to the decoding that follows.
QByteArray seed(const char *path) {
    QFile f(kCorpus + QLatin1String(path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    return f.readAll();
}

} // namespace

TEST(FuzzCorpus, EveryCorpusReplays) {
    const struct {
        const char *folder;
        void (*decode)(const uint8_t *, size_t);
    } corpora[] = {
        {"bin", fuzzing::DecodeBinMessage},           {"soap", fuzzing::DecodeSoapRequest},
        {"data_packet", fuzzing::DecodeDataPacket},   {"delta", fuzzing::DecodeDelta},
        {"variant", fuzzing::DecodeVariant},          {"sheet_reader", fuzzing::ReadSheet},
        {"sheet_answer", fuzzing::DecodeSheetAnswer},
    };
    // Each folder must yield at least one decoded file, so a renamed or emptied corpus shows up as
    // a failure instead of passing silently.
    for (const auto &c : corpora) {
        SCOPED_TRACE(c.folder);
        EXPECT_GT(replay(kCorpus + QLatin1String(c.folder), c.decode), 0);
    }
    // The field reports' sheets seed the sheet reader's fuzzing too.
    EXPECT_EQ(replay(QStringLiteral(KESTA_SOURCE_DIR "/tests/spreadsheet/fixtures/xls-faults"), fuzzing::ReadSheet), 4);
}

// The provider seeds are written by make_corpus.py from docs/data-packets.md
// alone: a client written from the document is understood here.
TEST(FuzzCorpus, PacketSeedsWrittenFromTheDocumentDecode) {
    // The checks pin a Chinese text cell, a 64-bit integer and a null cell in the second row, so
    // text encoding, wide integers and nulls are all read as written.
    const provider::DataPacket tasks = provider::decodePacket(seed("data_packet/tasks.bin"));
    EXPECT_EQ(tasks.table, QStringLiteral("calltask"));
    ASSERT_EQ(tasks.fields.size(), 7);
    ASSERT_EQ(tasks.rows.size(), 2);
    EXPECT_EQ(tasks.rows[0][1].toString(), QStringLiteral("张三"));
    // 5000000000 lies beyond the range of a 32-bit integer, so this passes only if the cell keeps
    // all 64 bits.
    EXPECT_EQ(tasks.rows[0][6].toLongLong(), 5000000000LL);
    EXPECT_TRUE(tasks.rows[1][1].isNull());

    const provider::DeltaPacket delta = provider::decodeDelta(seed("delta/insert_modify_delete.bin"));
    ASSERT_EQ(delta.rows.size(), 3);
    EXPECT_EQ(delta.rows[0].change, provider::RowChange::Insert);
    EXPECT_EQ(delta.rows[1].change, provider::RowChange::Modify);
    EXPECT_EQ(delta.rows[1].current[1].toString(), QStringLiteral("changed"));
    EXPECT_EQ(delta.rows[2].change, provider::RowChange::Delete);
    // A delta packet with errors sets the flag instead of throwing.
    EXPECT_TRUE(provider::decodeDelta(seed("delta/errors.bin")).errors);

    EXPECT_EQ(provider::decodeVariant(seed("variant/text.bin")).toString(), QStringLiteral("坐席"));
    // Decoding the variant seed must give back exactly the bytes of the packet seed, byte for
    // byte.
    EXPECT_EQ(provider::decodeVariant(seed("variant/packet.bin")).toByteArray(), seed("data_packet/tasks.bin"));
    // Both seeds must be refused with kesta::Exception. The check fails if they decode or if they
    // throw any other type.
    EXPECT_THROW(provider::decodeVariant(seed("variant/lying_length.bin")), kesta::Exception);
    EXPECT_THROW(provider::decodePacket(seed("data_packet/lying_row_count.bin")), kesta::Exception);
}

// The binary seeds are written by make_corpus.py from docs/binary-message.md
// alone: a client written from the document is understood here.
#include "platform/remoting/BinMessage.h"
#include "server/service/HTTPChatLibrary_Intf.h"

TEST(FuzzCorpus, SeedsWrittenFromTheDocumentDecode) {
    // Loads one seed from the bin folder into a fresh BinMessage. An unopenable file records a
    // failure, and the message then reads an empty array.
    auto load = [](const char *n) {
        QFile f(kCorpus + QStringLiteral("bin/") + QLatin1String(n));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << n;
        remoting::BinMessage m;
        m.ReadFromStream(f.readAll());
        return m;
    };
    remoting::BinMessage sum = load("sum.bin");
    qint32 a = 0, b = 0;
    sum.ReadInteger(QStringLiteral("A"), a);
    sum.ReadInteger(QStringLiteral("B"), b);
    // Both fields are folded into one number so a single check pins them, for instance A = 2 and B
    // = 3 give 23.
    EXPECT_EQ(a * 10 + b, 23);

    remoting::BinMessage users = load("logged_users_response.bin");
    remoting::TROArray *arr = nullptr;
    users.ReadArray(QStringLiteral("Result"), TUserInfoArray::staticTypeInfo(), arr);
    // ReadArray hands back a raw pointer; holding it here frees the array on every way out of the
    // test, including the ASSERTs below.
    std::unique_ptr<remoting::TROArray> hold(arr);
    ASSERT_TRUE(hold);
    // The cast relies on the array having been read with TUserInfoArray's type info just above.
    auto *typed = static_cast<TUserInfoArray *>(arr);
    ASSERT_EQ(typed->Count(), 2);
    EXPECT_EQ(typed->ItemAt(0)->UserID(), QStringLiteral("agent"));
    EXPECT_EQ(typed->ItemAt(0)->logintime(), QStringLiteral("2024-01-01 08:00:00"));
    // Asking for an index past the last of the two items gives nullptr rather than failing.
    EXPECT_EQ(typed->ItemAt(1), nullptr);

    remoting::BinMessage shutdown = load("event_shutdown.bin");
    // The seed decodes as an event message, not a call or a reply.
    EXPECT_EQ(shutdown.kind(), remoting::MessageKind::Event);
    qint32 delay = 0;
    QString reason;
    shutdown.ReadInteger(QStringLiteral("aShutdownDelay"), delay);
    shutdown.ReadUnicodeString(QStringLiteral("aReason"), reason);
    EXPECT_EQ(delay, 5);
    EXPECT_EQ(reason, QString::fromUtf8("服务器重启动\r请重启客户端！！"));
}
