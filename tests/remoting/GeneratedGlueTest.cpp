// The glue generator (tools/rodlgen) on a definition of its own that uses every
// kind of value and direction it knows (fixtures/ProbeLibrary.rodl): the
// generated proxy, invoker, wire classes, event writer and event invoker meet
// through both message formats, in process, with no product linked in. The
// generator's refusals of a bad properties file are run through the tool.
#include "tests/remoting/ProbeLibrary_Intf.h"
#include "tests/remoting/ProbeLibrary_Invk.h"

#include "platform/remoting/Access.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Service.h"
#include "platform/remoting/SoapMessage.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace remoting;

namespace {

// Hands each request straight to the class factory, as the endpoint would.
class InProcessChannel : public IROTransportChannel {
public:
    // Dispatch clones the message so that the server side reads the serialized request bytes, runs
    // ProcessMessage on that copy, and then reads the server's serialized response back into the
    // caller's message. A response of kind Exception is raised again on the caller's side.
    void Dispatch(IROMessage &msg) override {
        std::unique_ptr<IROMessage> server = msg.clone();
        server->ReadFromStream(msg.WriteToStream());
        options = ProcessMessage(*server);
        msg.ReadFromStream(server->WriteToStream());
        if (msg.kind() == MessageKind::Exception) msg.raiseServerException();
    }
    // These are the response options that ProcessMessage returned for the latest dispatch.
    // ResponseOptionsFollowTheRule reads them after each call.
    TROResponseOptions options = 0;
};

class Probe : public TRORemoteDataModule, public IProbeService {
public:
    // Echo changes every Out so the test can see each one come back. "mixed Case" upper-cased has
    // 10 characters, so Count returns 10, and the result 2^40 does not fit in 32 bits.
    qint64 Echo(bool Flag, QString &Text, QByteArray &Bytes, QDateTime &When, qint32 &Count) override {
        Text = Text.toUpper();
        Bytes += Flag ? "+yes" : "+no";
        When = When.addDays(1);
        Count = qint32(Text.size());
        return Q_INT64_C(1) << 40;
    }
    // Pack names its result after the passed Item, or "none" when Item is null. The new array's
    // single item records how many items came in: two passed gives "count 2", and a null array
    // gives "count -1".
    std::unique_ptr<TProbeItem> Pack(const TProbeItem *Item, TProbeItems *&Items, std::unique_ptr<Binary> &Data,
                                     QString &Note) override {
        auto result = std::make_unique<TProbeItem>();
        result->setName(Item ? Item->Name() + QStringLiteral("!") : QStringLiteral("none"));
        result->setcode(Item ? Item->code() : QByteArray());
        // The array passed in is replaced; both stay the invoker's to free.
        auto *fresh = new TProbeItems;
        fresh->Add()->setName(QStringLiteral("count %1").arg(Items ? Items->Count() : -1));
        Items = fresh;
        Data = std::make_unique<Binary>(QByteArray("out", 3));
        Note = QStringLiteral("packed");
        return result;
    }
    void Nothing() override { ++calls; }
    void Forced(qint32 Value) override { calls += Value; }
    // The exception text carries the byte count, so the 5 bytes the test sends give "failed with 5
    // bytes". A null Data gives -1.
    void Fail(const Binary *Data) override {
        throw ROException(QStringLiteral("failed with %1 bytes").arg(Data ? Data->size() : -1));
    }
    int calls = 0;
};

// Each test runs twice: the parameter true sends every call as a SoapMessage, and false sends it
// as a BinMessage.
class GeneratedGlue : public ::testing::TestWithParam<bool> {
protected:
    // The login check is switched off so the probe operations answer without a session. The
    // factory under kProbeServiceName makes a Probe and a generated invoker. The proxy is taken
    // only after both channel and message are set on the service.
    void SetUp() override {
        setLoginRequired(false);
        RegisterClassFactory(std::make_shared<TROPooledClassFactory>(
            kProbeServiceName, [] { return std::unique_ptr<TRORemoteDataModule>(std::make_unique<Probe>()); },
            [] { return std::make_unique<TProbeService_Invoker>(); }));
        service.Channel = channel;
        service.Message =
            GetParam()
                ? std::shared_ptr<IROMessage>(std::make_shared<SoapMessage>(kProbeLibraryName, kProbeServiceName))
                : std::shared_ptr<IROMessage>(std::make_shared<BinMessage>());
        proxy = service.As<IProbeService>();
    }
    // Undoes both changes made in SetUp, so tests outside this suite find no probe factory and
    // login required again.
    void TearDown() override {
        UnregisterClassFactory(kProbeServiceName);
        setLoginRequired(true);
    }

    std::shared_ptr<InProcessChannel> channel = std::make_shared<InProcessChannel>();
    TRORemoteService service{QStringLiteral("probe")};
    std::shared_ptr<IProbeService> proxy;
};

TEST_P(GeneratedGlue, ValuesTravelInAndOutInEveryDirection) {
    QString text = QStringLiteral("mixed Case");
    QByteArray bytes = "raw";
    // 2024 is a leap year, so adding one day on the server gives 29 February. This checks that the
    // whole date travels both ways.
    QDateTime when(QDate(2024, 2, 28), QTime(23, 30));
    qint32 count = -1;
    EXPECT_EQ(proxy->Echo(true, text, bytes, when, count), Q_INT64_C(1) << 40);
    EXPECT_EQ(text, QStringLiteral("MIXED CASE"));
    EXPECT_EQ(bytes, QByteArray("raw+yes"));
    EXPECT_EQ(when, QDateTime(QDate(2024, 2, 29), QTime(23, 30)));
    EXPECT_EQ(count, 10);
    // Echo has a result and Outs, so no roNoResponse bit is set.
    EXPECT_EQ(channel->options, 0u);
}

TEST_P(GeneratedGlue, ObjectsTravelAndTheCallerOwnsWhatComesBack) {
    TProbeItem item;
    item.setName(QStringLiteral("crate"));
    item.setcode("C-1");
    item.Data()->write("payload");
    TProbeItems passed;
    passed.Add();
    passed.Add();
    // items starts out pointing at the caller's own stack array, and the call replaces the pointer
    // itself.
    TProbeItems *items = &passed;
    std::unique_ptr<Binary> data;
    QString note = QStringLiteral("stale");
    std::unique_ptr<TProbeItem> result = proxy->Pack(&item, items, data, note);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Name(), QStringLiteral("crate!"));
    EXPECT_EQ(result->code(), QByteArray("C-1"));
    // The variable now holds the array the response carried; the one passed is untouched.
    ASSERT_NE(items, &passed);
    // The array that came back in the response is heap-allocated and now the caller's, so it is
    // wrapped here to be freed.
    std::unique_ptr<TProbeItems> answered(items);
    ASSERT_EQ(answered->Count(), 1);
    EXPECT_EQ(answered->ItemAt(0)->Name(), QStringLiteral("count 2"));
    EXPECT_EQ(passed.Count(), 2);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->bytes(), QByteArray("out"));
    EXPECT_EQ(note, QStringLiteral("packed"));
}

TEST_P(GeneratedGlue, ResponseOptionsFollowTheRule) {
    // Neither a result nor an Out parameter: no response needed...
    proxy->Nothing();
    // Nothing has neither a result nor an Out, so the invoker asks for no response at all.
    EXPECT_EQ(channel->options, unsigned(roNoResponse));
    // ...unless the definition forces an answer.
    proxy->Forced(3);
    EXPECT_EQ(channel->options, 0u);
}

// First a server-side exception crosses the channel and keeps its message. Then, with the factory
// unregistered, the later calls fail without any server answer.
TEST_P(GeneratedGlue, AFailureReachesTheCallerWithItsOutsEmptied) {
    const Binary sent(QByteArray(5, 'x'));
    try {
        proxy->Fail(&sent);
        ADD_FAILURE() << "no exception";
    } catch (const kesta::Exception &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("failed with 5 bytes"))) << e.message().toStdString();
    }
    // A call that fails before it is answered leaves text Outs empty.
    UnregisterClassFactory(kProbeServiceName);
    TProbeItems *items = nullptr;
    std::unique_ptr<Binary> data = std::make_unique<Binary>(QByteArray("old"));
    QString note = QStringLiteral("stale");
    // With no factory left for the service, Pack throws before any Out is filled from a response.
    EXPECT_THROW(proxy->Pack(nullptr, items, data, note), kesta::Exception);
    EXPECT_TRUE(note.isEmpty());
    // The Binary Out that held "old" on entry is released rather than left as it was.
    EXPECT_FALSE(data);
    // Numbers are no text: they keep the caller's value.
    QString text = QStringLiteral("kept");
    QByteArray bytes = "kept";
    QDateTime when;
    qint32 count = 7;
    EXPECT_THROW(proxy->Echo(false, text, bytes, when, count), kesta::Exception);
    // The integer Out keeps the 7 the caller put in.
    EXPECT_EQ(count, 7);
    EXPECT_EQ(text, QStringLiteral("kept"));
}

// The generated test names end in Bin for false and Soap for true.
INSTANTIATE_TEST_SUITE_P(Formats, GeneratedGlue, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Soap" : "Bin"; });

// The expected flags per operation come from the probe's properties file. RegisterClient and
// GetEventsData are checked as the platform declares them. The not-logged-in text names Pack as
// the operation to call first.
TEST(GeneratedGlueDeclarations, PropertiesComeFromThePropertiesFile) {
    const TProbeService_Invoker invoker;
    struct Case {
        const char *operation;
        bool beforeLogin, neverBlocks;
    };
    for (const Case &c : {Case{"Echo", true, true}, Case{"Pack", true, false}, Case{"Nothing", false, false},
                          // The platform's own operations, as the platform declares them.
                          Case{"RegisterClient", true, true}, Case{"GetEventsData", false, true}}) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(invoker.OpenBeforeLogin(QString::fromLatin1(c.operation)), c.beforeLogin);
        EXPECT_EQ(invoker.NeverBlocks(QString::fromLatin1(c.operation)), c.neverBlocks);
    }
    EXPECT_EQ(notLoggedInText(), QStringLiteral("Not logged in: call Pack first"));
}

// Heard records each event it receives as one line of its log.
class Heard : public IProbeEvents {
public:
    void OnPing() override { log << QStringLiteral("ping"); }
    // OnItem joins name, code, data bytes and size with slashes, so the test's item gives
    // "box/B/d/6000000000".
    void OnItem(const TProbeItem *Item, qint64 Size) override {
        log << QStringLiteral("%1/%2/%3/%4")
                   .arg(Item->Name(), QString::fromLatin1(Item->code()), QString::fromLatin1(Item->Data()->bytes()))
                   .arg(Size);
    }
    QStringList log;
};

TEST(GeneratedGlueEvents, WrittenEventsReachTheReceiversHandlers) {
    EventRepository events;
    const QUuid session = QUuid::createUuid();
    events.AddSession(session, kProbeEventsSink);
    auto writer = events.Writer<IProbeEvents_Writer>();
    // The same session both writes and reads the events here, so excluding the sender is switched
    // off.
    writer->setExcludeSender(false);
    writer->OnPing(session);
    TProbeItem item;
    item.setName(QStringLiteral("box"));
    item.setcode("B");
    item.Data()->write("d");
    // 6000000000 is beyond the 32-bit range, so this checks that Size travels as a 64-bit value.
    writer->OnItem(session, &item, Q_INT64_C(6000000000));

    Heard heard;
    auto invoker = CreateEventInvoker(kProbeEventsSink);
    ASSERT_TRUE(invoker);
    // Each stored event is a binary message. The invoker created for kProbeEventsSink decodes it
    // and calls the matching handler on heard, in the order the events were written.
    for (const auto &bytes : events.GetEventsData(session)) {
        BinMessage m;
        m.ReadFromStream(bytes);
        EXPECT_EQ(m.interfaceName(), kProbeEventsSink);
        invoker->Invoke(m, &heard);
    }
    EXPECT_EQ(heard.log, (QStringList{QStringLiteral("ping"), QStringLiteral("box/B/d/6000000000")}));
}

// The generator refuses a properties file it cannot honour, naming the line.
TEST(GeneratedGlueTool, RefusesPropertiesItCannotHonour) {
    struct Case {
        const char *properties, *error;
    };
    const Case cases[] = {
        {"[ProbeService]\nEcho  never-blocks\nNoSuchOp  before-login\n", ":3: no operation NoSuchOp in ProbeService"},
        {"[ProbeService]\nEcho  blocks-never\n", ":2: unknown property \"blocks-never\""},
        {"Echo  never-blocks\n", ":1: an operation outside a [service] section"},
        {"[NoSuchService]\n", ":1: no service NoSuchService in the definition"},
        {"[ProbeService]\nEcho proves-agent\nPack proves-agent\n", ":3: a second proves-agent"},
        {"binary-values: strings\n", ":1: unknown setting"},
    };
    // One temporary directory serves every case, and bad.properties is rewritten and truncated
    // each time.
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.properties);
        const QString props = dir.filePath(QStringLiteral("bad.properties"));
        QFile f(props);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.properties);
        f.close();
        QProcess p;
        // The generator gets the probe definition, the properties file, an output directory and
        // "probe" as its arguments.
        p.start(QStringLiteral(RODLGEN),
                {QStringLiteral(PROBE_RODL), props, dir.filePath(QStringLiteral("out")), QStringLiteral("probe")});
        // The 30-second wait only guards against a hang. The generator is expected to stop on its
        // own with an error.
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_NE(p.exitCode(), 0);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_TRUE(err.contains(QString::fromLatin1(c.error))) << err.toStdString();
        // A refusal leaves no output directory behind, so a bad properties file produces no
        // partial glue.
        EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("out"))).exists());
    }
}

} // namespace
