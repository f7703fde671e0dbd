// The binary codec against docs/binary-message.md: exact bytes, every type,
// absent versus empty, and refusal of anything malformed.
#include "platform/remoting/BinMessage.h"
#include "server/service/HTTPChatLibrary_Intf.h"

#include <gtest/gtest.h>

using namespace remoting;

namespace {

// Hex-to-bytes shorthand for expected byte strings.
QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

// Round-trips a message through its own byte form, giving what a peer reading the stream would
// see.
BinMessage readBack(const BinMessage &m) {
    BinMessage r;
    r.ReadFromStream(m.WriteToStream());
    return r;
}

// Returns the message of the exception thrown by read, or an empty string if read succeeded.
// ReadFromStream sits outside the try, so a header error escapes and fails the calling test
// instead.
QString readError(const std::function<void(BinMessage &)> &read, const QByteArray &bytes) {
    BinMessage r;
    r.ReadFromStream(bytes);
    try {
        read(r);
    } catch (const kesta::Exception &e) {
        return e.message();
    }
    return {};
}

} // namespace

// The ClientID bytes must appear in the order of its text form.
TEST(BinMessage, HeaderAndSumBodyAreTheDocumentedBytes) {
    BinMessage m;
    m.ClientID = QUuid(QStringLiteral("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
    m.InitializeRequestMessage(QStringLiteral("HTTPChatLibrary"), QStringLiteral("HTTPChatService"),
                               QStringLiteral("Sum"));
    m.WriteInteger(QStringLiteral("A"), 2);
    m.WriteInteger(QStringLiteral("B"), 3);
    const QByteArray bytes = m.WriteToStream();
    QByteArray expected = QByteArray("NVXB") + hex("01"
                                                   "01"
                                                   "0000"
                                                   "00112233445566778899AABBCCDDEEFF");
    // Each name travels as one length byte followed by its bytes: 15, 15 and 3 are the lengths of
    // the three names.
    expected += char(15) + QByteArray("HTTPChatLibrary") + char(15) + QByteArray("HTTPChatService") + char(3) +
                QByteArray("Sum");
    expected += hex("0302000000"
                    "0303000000");
    // Comparing hex strings makes a mismatch readable in the failure output.
    EXPECT_EQ(bytes.toHex(), expected.toHex());

    BinMessage r = readBack(m);
    EXPECT_EQ(r.kind(), MessageKind::Request);
    EXPECT_EQ(r.ClientID, m.ClientID);
    EXPECT_EQ(r.messageName(), QStringLiteral("Sum"));
    qint32 a = 0, b = 0;
    r.ReadInteger(QStringLiteral("A"), a);
    r.ReadInteger(QStringLiteral("B"), b);
    EXPECT_EQ(a + b, 5);
}

TEST(BinMessage, EveryTypeRoundTrips) {
    BinMessage m;
    m.InitializeResponseMessage(QStringLiteral("L"), QStringLiteral("I"), QStringLiteral("M"));
    // The text mixes CJK characters, a character outside the BMP (a surrogate pair in UTF-16) and
    // an accented Latin letter.
    const QString wide = QString::fromUtf8("坐席 \xF0\x9F\x98\x80 Zürich");
    // Raw non-ASCII bytes; the length is given because the literal is not treated as text.
    const QByteArray ansi("\xB0\xA1 ansi", 7);
    // A leap day with milliseconds checks that the date-time keeps sub-second precision.
    const QDateTime when(QDate(2024, 2, 29), QTime(23, 59, 58, 500));
    Binary empty, full(QByteArray("\x00\x01\xFF", 3));
    m.WriteUnicodeString(QStringLiteral("w"), wide);
    m.WriteAnsiString(QStringLiteral("a"), ansi);
    // The minimum 32-bit value is written as -2147483647 - 1 because 2147483648 does not fit in an
    // int literal.
    m.WriteInteger(QStringLiteral("i"), -2147483647 - 1);
    m.WriteInt64(QStringLiteral("l"), Q_INT64_C(0x123456789ABCDEF0));
    m.WriteBoolean(QStringLiteral("b"), true);
    m.WriteDateTime(QStringLiteral("d"), when);
    // The three binary cases are absent (nullptr), present but empty, and present with bytes that
    // include zero and 0xFF.
    m.WriteBinary(QStringLiteral("none"), nullptr);
    m.WriteBinary(QStringLiteral("empty"), &empty);
    m.WriteBinary(QStringLiteral("full"), &full);

    BinMessage r = readBack(m);
    QString w;
    QByteArray a;
    qint32 i = 0;
    qint64 l = 0;
    bool b = false;
    QDateTime d;
    // none starts non-null, so only ReadBinary can set it to nullptr. e and f are allocated by
    // ReadBinary and owned by the caller.
    Binary *none = &empty, *e = nullptr, *f = nullptr;
    r.ReadUnicodeString(QStringLiteral("w"), w);
    r.ReadAnsiString(QStringLiteral("a"), a);
    r.ReadInteger(QStringLiteral("i"), i);
    r.ReadInt64(QStringLiteral("l"), l);
    r.ReadBoolean(QStringLiteral("b"), b);
    r.ReadDateTime(QStringLiteral("d"), d);
    r.ReadBinary(QStringLiteral("none"), none);
    r.ReadBinary(QStringLiteral("empty"), e);
    r.ReadBinary(QStringLiteral("full"), f);
    // Takes ownership of the binaries returned by ReadBinary so they are freed.
    std::unique_ptr<Binary> eh(e), fh(f);
    EXPECT_EQ(w, wide);
    EXPECT_EQ(a, ansi);
    EXPECT_EQ(i, -2147483647 - 1);
    EXPECT_EQ(l, Q_INT64_C(0x123456789ABCDEF0));
    EXPECT_TRUE(b);
    EXPECT_EQ(d, when);
    EXPECT_EQ(none, nullptr); // absent stays absent
    ASSERT_NE(e, nullptr);    // empty stays an empty stream
    EXPECT_EQ(e->size(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes(), full.bytes());
}

TEST(BinMessage, DateTimeIsTheDayCount) {
    // The day count starts at midnight on 1899-12-30.
    EXPECT_DOUBLE_EQ(toDayCount(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
    // 1900-01-01 is 2 days after the origin, and noon adds half a day: 2.5.
    EXPECT_DOUBLE_EQ(toDayCount(QDateTime(QDate(1900, 1, 1), QTime(12, 0))), 2.5);
    // The fraction .25 of a day is 6 hours.
    EXPECT_EQ(fromDayCount(45000.25), QDateTime(QDate(2023, 3, 15), QTime(6, 0)));
    BinMessage m;
    m.InitializeResponseMessage(QStringLiteral("L"), QStringLiteral("I"), QStringLiteral("M"));
    m.WriteDateTime(QStringLiteral("Result"), QDateTime(QDate(1900, 1, 1), QTime(12, 0)));
    EXPECT_EQ(m.body().toHex(), QByteArray("06") + QByteArray::fromHex("0000000000000440").toHex());
}

// The array holds one filled structure and one null entry.
TEST(BinMessage, StructuresTravelInAlphabeticalOrderAndArraysWithCount) {
    TUserInfoArray arr;
    TUserInfo *u = arr.Add();
    u->setUserID(QStringLiteral("U"));
    u->setSessionID(QStringLiteral("S"));
    u->setlogintime(QStringLiteral("T"));
    // A null element must travel as an absent structure.
    arr.Add(nullptr);
    BinMessage m;
    m.InitializeResponseMessage(QStringLiteral("L"), QStringLiteral("I"), QStringLiteral("M"));
    m.WriteArray(QStringLiteral("Result"), &arr, TUserInfoArray::staticTypeInfo());
    // array, present, count 2; struct present: logintime, SessionID, UserID; struct absent
    EXPECT_EQ(m.body().toHex(), QByteArray("0901"
                                           "02000000"
                                           "0801"
                                           "01020000005400"
                                           "01020000005300"
                                           "01020000005500"
                                           "0800"));
    BinMessage r = readBack(m);
    TROArray *out = nullptr;
    // ReadArray allocates the array; the caller owns it through the cast below.
    r.ReadArray(QStringLiteral("Result"), TUserInfoArray::staticTypeInfo(), out);
    std::unique_ptr<TUserInfoArray> got(static_cast<TUserInfoArray *>(out));
    ASSERT_EQ(got->Count(), 2);
    EXPECT_EQ(got->ItemAt(0)->UserID(), QStringLiteral("U"));
    EXPECT_EQ(got->ItemAt(0)->logintime(), QStringLiteral("T"));
    // The null entry comes back as nullptr, not as an empty structure.
    EXPECT_EQ(got->ItemAt(1), nullptr);
}

TEST(BinMessage, ExceptionMessageCarriesClassAndText) {
    BinMessage m;
    m.InitializeRequestMessage(QStringLiteral("L"), QStringLiteral("I"), QStringLiteral("Op"));
    m.WriteException(QStringLiteral("EDatabaseError"), QStringLiteral("table is locked"));
    BinMessage r = readBack(m);
    EXPECT_EQ(r.kind(), MessageKind::Exception);
    EXPECT_EQ(r.exceptionClass(), QStringLiteral("EDatabaseError"));
    EXPECT_EQ(r.exceptionText(), QStringLiteral("table is locked"));
    try {
        // The class is not registered yet, so a generic class is raised and the message names the
        // server's type.
        r.raiseServerException();
        FAIL();
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.className(), QStringLiteral("EROUnregisteredServerException"));
        EXPECT_EQ(e.message(),
                  QStringLiteral("An exception of type EDatabaseError was raised on the server: table is locked"));
    }
    // Once the class name is registered, the same class is raised with a shorter prefix.
    RegisterExceptionClass(QStringLiteral("EDatabaseError"));
    try {
        r.raiseServerException();
        FAIL();
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.className(), QStringLiteral("EDatabaseError"));
        EXPECT_EQ(e.message(), QStringLiteral("An exception was raised on the server: table is locked"));
    }
    // With the prefix turned off, only the server's text remains.
    r.RaiseServerExceptionPrefix = false;
    try {
        r.raiseServerException();
        FAIL();
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral("table is locked"));
    }
}

// Cuts the message at every length short of complete, so each cut is a truncation.
TEST(BinMessage, EveryTruncationIsRefusedWithTheParameterName) {
    BinMessage m;
    m.InitializeRequestMessage(QStringLiteral("L"), QStringLiteral("I"), QStringLiteral("M"));
    DeltaApply arr;
    arr.Add()->Delta()->write("xyz");
    m.WriteUnicodeString(QStringLiteral("s"), QStringLiteral("text"));
    m.WriteArray(QStringLiteral("arr"), &arr, DeltaApply::staticTypeInfo());
    m.WriteInt64(QStringLiteral("n"), 7);
    const QByteArray full = m.WriteToStream();
    // body() excludes the header, so this is the header's length.
    const qsizetype headerEnd = full.size() - m.body().size();
    for (qsizetype cut = 0; cut < full.size(); ++cut) {
        const QByteArray part = full.left(cut);
        BinMessage r;
        if (cut < headerEnd) {
            // A cut inside the header must make ReadFromStream itself throw.
            EXPECT_THROW(r.ReadFromStream(part), kesta::Exception) << cut;
            continue;
        }
        // A cut inside the body leaves the header readable, so some later parameter read must be
        // the one that fails.
        r.ReadFromStream(part);
        try {
            QString s;
            TROArray *a = nullptr;
            qint64 n;
            r.ReadUnicodeString(QStringLiteral("s"), s);
            r.ReadArray(QStringLiteral("arr"), DeltaApply::staticTypeInfo(), a);
            // Frees the array before the next read, which may throw.
            delete a;
            r.ReadInt64(QStringLiteral("n"), n);
            ADD_FAILURE() << "cut at " << cut << " was read";
        } catch (const kesta::Exception &e) {
            // Every body truncation must name the parameter being read.
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("Error reading parameter "))) << e.what();
        }
    }
}

TEST(BinMessage, MalformedValuesAreRefused) {
    // Appends raw body bytes to a valid request header so each case tests exactly one malformed
    // value.
    auto msg = [](const char *bodyHex) {
        BinMessage m;
        m.InitializeRequestMessage(QStringLiteral("L"), QStringLiteral("I"), QStringLiteral("M"));
        return m.WriteToStream() + QByteArray::fromHex(bodyHex);
    };
    struct Case {
        const char *body;
        std::function<void(BinMessage &)> read;
        const char *expected;
    };
    const Case cases[] = {
        {"0302000000",
         [](BinMessage &r) {
             bool b;
             r.ReadBoolean(QStringLiteral("isfirst"), b);
         },
         "Error reading parameter isfirst: Value of type 3 found where type 5 was expected"},
        {"0502",
         [](BinMessage &r) {
             bool b;
             r.ReadBoolean(QStringLiteral("isfirst"), b);
         },
         "Error reading parameter isfirst: Invalid Boolean value 2"},
        {"0103000000414243",
         [](BinMessage &r) {
             QString s;
             r.ReadUnicodeString(QStringLiteral("aUserID"), s);
         },
         "Error reading parameter aUserID: Odd byte count 3 for UTF-16 text"},
        {"02FFFFFFFF41",
         [](BinMessage &r) {
             QByteArray s;
             r.ReadAnsiString(QStringLiteral("LoginID"), s);
         },
         "Error reading parameter LoginID: Length 4294967295 exceeds the 1 bytes left in the message"},
        {"0702",
         [](BinMessage &r) {
             Binary *b;
             r.ReadBinary(QStringLiteral("Delta"), b);
         },
         "Error reading parameter Delta: Invalid presence mark 2"},
        {"0901FFFFFF7F0800",
         [](BinMessage &r) {
             TROArray *a;
             r.ReadArray(QStringLiteral("ADeltaArray"), DeltaApply::staticTypeInfo(), a);
         },
         "Error reading parameter ADeltaArray: Array count 2147483647 exceeds what is left in the message"},
        {"06000000000000F87F",
         [](BinMessage &r) {
             QDateTime d;
             r.ReadDateTime(QStringLiteral("Result"), d);
         },
         "Error reading parameter Result: Invalid date-time value nan"},
        {"",
         [](BinMessage &r) {
             qint32 i;
             r.ReadInteger(QStringLiteral("PartSize"), i);
         },
         "Error reading parameter PartSize: Unexpected end of message"},
        {"08010703000000",
         [](BinMessage &r) {
             TROComplexType *t;
             r.ReadStruct(QStringLiteral("aUserInfo"), TUserInfo::staticTypeInfo(), t);
         },
         "Error reading parameter aUserInfo: Exception \"EROException\" with message \"Value of type 7 found where "
         "type 1 was expected\" happens during reading field \"logintime\"."},
    };
    // The body hex is printed alongside any mismatch.
    for (const Case &c : cases) EXPECT_EQ(readError(c.read, msg(c.body)), QString::fromUtf8(c.expected)) << c.body;
}

TEST(BinMessage, ArrayCountHasAStatedLimit) {
    BinMessage m;
    m.InitializeRequestMessage(QStringLiteral("L"), QStringLiteral("I"), QStringLiteral("M"));
    // One more element than the limit allows: 100001.
    const quint32 n = BinMessage::kMaxArrayCount + 1;
    QByteArray body = QByteArray::fromHex("0901");
    // The count is copied in native byte order, which matches the wire only on a little-endian
    // host.
    body.append(reinterpret_cast<const char *>(&n), 4); // little-endian machine
    // Every element is actually present, so the refusal must come from the limit and not from
    // running out of bytes.
    for (quint32 i = 0; i < n; ++i) body.append("\x08\x00", 2);
    const QString error = readError(
        [](BinMessage &r) {
            TROArray *a = nullptr;
            r.ReadArray(QStringLiteral("ADeltaArray"), DeltaApply::staticTypeInfo(), a);
            delete a;
        },
        m.WriteToStream() + body);
    EXPECT_EQ(error,
              QStringLiteral("Error reading parameter ADeltaArray: Array count 100001 exceeds the limit of 100000"));
}

TEST(BinMessage, HeaderIsChecked) {
    BinMessage m;
    m.InitializeRequestMessage(QStringLiteral("L"), QStringLiteral("I"), QStringLiteral("M"));
    const QByteArray good = m.WriteToStream();
    auto patched = [&](int at, char v) {
        QByteArray b = good;
        b[at] = v;
        return b;
    };
    // Each variant alters one header byte or cuts the header short, including an empty input. All
    // of them must throw.
    const QByteArray bad[] = {patched(0, 'X'), patched(4, 2),          patched(5, 0), patched(5, 5),
                              patched(6, 1),   patched(24, char(200)), good.left(23), QByteArray()};
    for (const QByteArray &b : bad) {
        BinMessage r;
        EXPECT_THROW(r.ReadFromStream(b), kesta::Exception);
    }
    QByteArray invalidName = good;
    invalidName[25] = char(0xC3); // "L" replaced by a lone UTF-8 lead byte
    BinMessage r;
    EXPECT_THROW(r.ReadFromStream(invalidName), kesta::Exception);
}

// A structure that may hold another of its kind: a chain as deep as a peer likes.
struct Link : TROComplexType {
    // Owns the rest of the chain; null ends it.
    std::unique_ptr<Link> next;
    static const TypeInfo &staticTypeInfo() {
        // The factory lets the reader create a Link before reading its fields.
        static const TypeInfo info{QStringLiteral("Link"), [] { return new Link; }};
        return info;
    }
    const TypeInfo &typeInfo() const override { return staticTypeInfo(); }
    // Reads the nested "next" structure and takes ownership of it. Every level recurses through
    // the reader, which counts the depth.
    void ReadComplex(Serializer &s) override {
        TROComplexType *n = nullptr;
        s.ReadStruct(QStringLiteral("next"), staticTypeInfo(), n);
        next.reset(static_cast<Link *>(n));
    }
    void WriteComplex(Serializer &s) const override {
        // Writes next as absent when the chain ends here.
        s.WriteStruct(QStringLiteral("next"), next.get(), staticTypeInfo());
    }

    // Builds a chain of exactly length links by prepending; a length of 0 gives nullptr.
    static std::unique_ptr<Link> chain(int length) {
        std::unique_ptr<Link> head;
        for (int i = 0; i < length; ++i) {
            auto l = std::make_unique<Link>();
            l->next = std::move(head);
            head = std::move(l);
        }
        return head;
    }
    // Counts the links by recursion; the deepest case stays within kMaxDepth.
    int length() const { return 1 + (next ? next->length() : 0); }
};

// An array type of Link, used to place a chain one level below an array.
class Chains : public ArrayOf<Link, Chains> {
public:
    static const TypeInfo &arrayTypeInfo() {
        static const TypeInfo info{QStringLiteral("Chains"), [] { return static_cast<TROComplexType *>(new Chains); },
                                   true};
        return info;
    }
};

// An array counts as one level, so one fewer link fits beneath it.
TEST(BinMessage, NestingDepthIsLimited) {
    // Each structure or array read is one level; a value as deep as the limit
    // is read whole, one level more is refused before it is made.
    struct Case {
        const char *what;
        bool inArray;
        int links;
        bool refused;
    };
    const Case cases[] = {
        {"structures to the limit", false, BinMessage::kMaxDepth, false},
        {"structures past the limit", false, BinMessage::kMaxDepth + 1, true},
        {"an array and structures to the limit", true, BinMessage::kMaxDepth - 1, false},
        {"an array and structures past the limit", true, BinMessage::kMaxDepth, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BinMessage m;
        m.InitializeRequestMessage(QStringLiteral("L"), QStringLiteral("I"), QStringLiteral("M"));
        const std::unique_ptr<Link> head = Link::chain(c.links);
        Chains array;
        if (c.inArray) {
            // The array takes ownership of the released chain.
            array.Add(Link::chain(c.links).release());
            m.WriteArray(QStringLiteral("x"), &array, Chains::staticTypeInfo());
        } else {
            m.WriteStruct(QStringLiteral("x"), head.get(), Link::staticTypeInfo());
        }
        BinMessage r = readBack(m);
        QString error;
        int read = 0;
        try {
            if (c.inArray) {
                TROArray *a = nullptr;
                r.ReadArray(QStringLiteral("x"), Chains::staticTypeInfo(), a);
                std::unique_ptr<TROArray> owned(a);
                // The chain sits in the array's only element.
                read = static_cast<Chains *>(a)->ItemAt(0)->length();
            } else {
                TROComplexType *v = nullptr;
                r.ReadStruct(QStringLiteral("x"), Link::staticTypeInfo(), v);
                std::unique_ptr<TROComplexType> owned(v);
                read = static_cast<Link *>(v)->length();
            }
        } catch (const kesta::Exception &e) {
            error = e.message();
        }
        if (c.refused) {
            EXPECT_EQ(error, QStringLiteral("Error reading parameter x: Values nested too deeply"));
        } else {
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
            EXPECT_EQ(read, c.links);
        }
    }
}

// The container holds the event count, then each event as its length followed by its bytes. An
// empty event takes only its zero length.
TEST(BinMessage, EventContainerPacksAndRefusesLies) {
    std::vector<std::shared_ptr<const QByteArray>> ev{std::make_shared<const QByteArray>("one"),
                                                      std::make_shared<const QByteArray>("")};
    const QByteArray c = BinMessage::packEvents(ev);
    EXPECT_EQ(c.toHex(), QByteArray("02000000"
                                    "03000000"
                                    "6f6e65"
                                    "00000000"));
    const auto back = BinMessage::unpackEvents(c);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], QByteArray("one"));
    // A count with no events after it must be refused.
    EXPECT_THROW(BinMessage::unpackEvents(QByteArray::fromHex("FFFFFFFF")), kesta::Exception);
    // One event claims 5 bytes while only 3 follow, so unpacking must throw.
    EXPECT_THROW(BinMessage::unpackEvents(QByteArray::fromHex("01000000"
                                                              "05000000"
                                                              "6f6e65")),
                 kesta::Exception);
}
