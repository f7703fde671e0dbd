// Replays the fuzzers' seed corpus (and whatever crash reproducers were added to
// it) through the decoders: any input that once broke them stays a test.
#include "platform/remoting/fuzz/FuzzDrivers.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {

int replay(const QString &sub, void (*decode)(const uint8_t *, size_t)) {
    QDir dir(QStringLiteral(KESTA_FUZZ_CORPUS "/") + sub);
    int n = 0;
    for (const QFileInfo &fi : dir.entryInfoList(QDir::Files)) {
        QFile f(fi.filePath());
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray b = f.readAll();
        SCOPED_TRACE(fi.fileName().toStdString());
        decode(reinterpret_cast<const uint8_t *>(b.constData()), size_t(b.size()));
        ++n;
    }
    return n;
}

} // namespace

TEST(FuzzCorpus, BinaryMessagesReplay) { EXPECT_GT(replay(QStringLiteral("bin"), fuzzing::DecodeBinMessage), 0); }

TEST(FuzzCorpus, SoapRequestsReplay) { EXPECT_GT(replay(QStringLiteral("soap"), fuzzing::DecodeSoapRequest), 0); }

// The binary seeds are written by make_corpus.py from docs/binary-message.md
// alone: a client written from the document is understood here.
#include "platform/remoting/BinMessage.h"
#include "server/service/HTTPChatLibrary_Intf.h"

TEST(FuzzCorpus, SeedsWrittenFromTheDocumentDecode) {
    auto load = [](const char *n) {
        QFile f(QStringLiteral(KESTA_FUZZ_CORPUS "/bin/") + QLatin1String(n));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << n;
        remoting::BinMessage m;
        m.ReadFromStream(f.readAll());
        return m;
    };
    remoting::BinMessage sum = load("sum.bin");
    qint32 a = 0, b = 0;
    sum.ReadInteger(QStringLiteral("A"), a);
    sum.ReadInteger(QStringLiteral("B"), b);
    EXPECT_EQ(a * 10 + b, 23);

    remoting::BinMessage users = load("logged_users_response.bin");
    remoting::TROArray *arr = nullptr;
    users.ReadArray(QStringLiteral("Result"), TUserInfoArray::staticTypeInfo(), arr);
    std::unique_ptr<remoting::TROArray> hold(arr);
    ASSERT_TRUE(hold);
    auto *typed = static_cast<TUserInfoArray *>(arr);
    ASSERT_EQ(typed->Count(), 2);
    EXPECT_EQ(typed->ItemAt(0)->UserID(), QStringLiteral("agent"));
    EXPECT_EQ(typed->ItemAt(0)->logintime(), QStringLiteral("2024-01-01 08:00:00"));
    EXPECT_EQ(typed->ItemAt(1), nullptr);

    remoting::BinMessage shutdown = load("event_shutdown.bin");
    EXPECT_EQ(shutdown.kind(), remoting::MessageKind::Event);
    qint32 delay = 0;
    QString reason;
    shutdown.ReadInteger(QStringLiteral("aShutdownDelay"), delay);
    shutdown.ReadUnicodeString(QStringLiteral("aReason"), reason);
    EXPECT_EQ(delay, 5);
    EXPECT_EQ(reason, QString::fromUtf8("服务器重启动\r请重启客户端！！"));
}
