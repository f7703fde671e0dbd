// Wire classes of the structures and arrays: element orders per serializer,
// Delta stream ownership, Assign, growth, Delete, Resize, GetIndex and errors.
#include "server/service/HTTPChatLibrary_Intf.h"

#include <gtest/gtest.h>

using namespace remoting;

namespace {

// Records what a wire class asks of its serializer; reads answer "<name>!" and
// fail at one chosen element.
class RecordingSerializer : public Serializer {
public:
    // strict is what RecordStrictOrder reports to the wire class, and failAt names the element
    // whose read throws, so one serializer can drive either element order and one failure.
    explicit RecordingSerializer(bool strict, QString failAt = {}) : strict_(strict), failAt_(std::move(failAt)) {}
    // One entry per call, in call order; writes of strings and streams log the element name
    // followed by the id the wire class passed, so "UserID-1" means id -1.
    QStringList log;

    // The wire classes choose their element order from this answer. The first test expects
    // declaration order with a leading "class:" entry when true, and names sorted ignoring case
    // (logintime, SessionID, UserID) when false.
    bool RecordStrictOrder() const override { return strict_; }
    void ChangeClass(const QString &c) override { log << QStringLiteral("class:") + c; }
    void WriteUnicodeString(const QString &n, const QString &, int id) override { log << n + QString::number(id); }
    // The read is logged and may throw before v is assigned, so a failing element keeps its old
    // value; on success the value is the element name followed by "!".
    void ReadUnicodeString(const QString &n, QString &v, int id, int max) override {
        read(n, id, max);
        v = n + QLatin1Char('!');
    }
    void WriteAnsiString(const QString &n, const QByteArray &, int id) override { log << n + QString::number(id); }
    // Same as the wide-string read, with the value turned to Latin-1 bytes, which is how
    // ProviderName comes back as "ProviderName!".
    void ReadAnsiString(const QString &n, QByteArray &v, int id, int max) override {
        read(n, id, max);
        v = (n + QLatin1Char('!')).toLatin1();
    }
    void WriteInteger(const QString &, qint32) override {}
    void ReadInteger(const QString &, qint32 &) override {}
    void WriteInt64(const QString &, qint64) override {}
    void ReadInt64(const QString &, qint64 &) override {}
    void WriteBoolean(const QString &, bool) override {}
    void ReadBoolean(const QString &, bool &) override {}
    void WriteDateTime(const QString &, const QDateTime &) override {}
    void ReadDateTime(const QString &, QDateTime &) override {}
    // Logs whether a stream was handed over at all, so a test can see whether writing needed a
    // Delta stream without asking the object and perhaps creating one.
    void WriteBinary(const QString &n, const Binary *v, int id) override {
        log << n + QString::number(id) + (v ? QStringLiteral("+stream") : QStringLiteral("+none"));
    }
    // Each read hands back a newly allocated three-byte stream through the reference; the Delta
    // read test expects the object to take it in place of its own.
    void ReadBinary(const QString &n, Binary *&v, int id) override {
        read(n, id, -1);
        v = new Binary(QByteArray("abc"));
    }
    // The trailing 1 or 0 records whether the element pointer was non-null; the array write test
    // relies on null slots still being written with their index.
    void WriteStruct(const QString &n, const TROComplexType *v, const TypeInfo &, int index) override {
        log << QStringLiteral("struct:%1:%2:%3").arg(n).arg(index).arg(v ? 1 : 0);
    }
    // Makes a fresh element of the requested class, so array reads get real objects without any
    // data behind them.
    void ReadStruct(const QString &, const TypeInfo &cls, TROComplexType *&out, int) override { out = cls.create(); }
    void WriteArray(const QString &, const TROArray *, const TypeInfo &) override {}
    void ReadArray(const QString &, const TypeInfo &, TROArray *&) override {}

private:
    // Logs before it throws, so the entry of the failing element is still in the log when the
    // exception leaves.
    void read(const QString &n, int id, int max) {
        log << QStringLiteral("read:%1:%2:%3").arg(n).arg(id).arg(max);
        if (n == failAt_) throw kesta::ConvertError(QStringLiteral("bad value"));
    }
    bool strict_;
    QString failAt_;
};

} // namespace

TEST(WireClasses, ElementOrderFollowsTheSerializer) {
    TUserInfo u;
    DeltatoApply d;
    struct Case {
        const TROComplexType *obj;
        bool strict;
        QStringList expected;
    };
    const Case cases[] = {
        {&u, false, {"logintime-1", "SessionID-1", "UserID-1"}},
        {&u, true, {"class:TUserInfo", "UserID-1", "SessionID-1", "logintime-1"}},
        {&d, false, {"Delta-1+none", "ProviderName-1"}},
        {&d, true, {"class:DeltatoApply", "ProviderName-1", "Delta-1+none"}},
    };
    for (const Case &c : cases) {
        RecordingSerializer s(c.strict);
        // Writing goes through the const interface; the log holds the order the object chose for
        // this serializer.
        c.obj->WriteComplex(s);
        EXPECT_EQ(s.log, c.expected);
    }
    EXPECT_FALSE(d.hasDelta()); // writing created no stream
}

// Delta() creates an empty stream on first call and returns that same stream afterwards, so
// reading it is enough to make hasDelta() true.
TEST(WireClasses, DeltaIsMadeOnFirstReadAndKept) {
    DeltatoApply d;
    Binary *first = d.Delta();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size(), 0);
    EXPECT_EQ(d.Delta(), first);
}

TEST(WireClasses, AssignOfDeltatoApplyCopiesTheWholeStream) {
    DeltatoApply src, dst;
    src.setProviderName("prov");
    src.Delta()->write(QByteArray("0123456789"));
    // The source position is moved on purpose: Assign is expected to copy from the start
    // regardless, and to leave both streams positioned at their end (10).
    src.Delta()->seek(4);
    dst.Assign(&src);
    EXPECT_EQ(dst.ProviderName(), QByteArray("prov"));
    ASSERT_TRUE(dst.hasDelta());
    EXPECT_NE(dst.Delta(), src.Delta());
    EXPECT_EQ(dst.Delta()->bytes(), QByteArray("0123456789"));
    EXPECT_EQ(dst.Delta()->position(), 10);
    EXPECT_EQ(src.Delta()->position(), 10);
    // Growing the source after Assign shows that the target holds its own copy rather than sharing
    // the stream.
    src.Delta()->write("X");
    EXPECT_EQ(dst.Delta()->size(), 10);

    // Assigning from an object that never made a stream drops the target's stream instead of
    // keeping the old bytes.
    DeltatoApply none;
    dst.Assign(&none);
    EXPECT_FALSE(dst.hasDelta());
}

TEST(WireClasses, AssignAcrossClasses) {
    TUserInfo u;
    u.setUserID(QStringLiteral("keep"));
    DeltatoApply d;
    d.setProviderName("p");
    // Assign distinguishes three cases: another wire structure class is ignored, a non-wire object
    // throws, and the same class copies every field.
    u.Assign(&d); // another wire structure: ignored
    EXPECT_EQ(u.UserID(), QStringLiteral("keep"));
    Binary notWire;
    EXPECT_THROW(u.Assign(&notWire), kesta::Exception);
    TUserInfo v;
    v.setUserID(QStringLiteral("a"));
    v.setSessionID(QStringLiteral("b"));
    v.setlogintime(QStringLiteral("c"));
    u.Assign(&v);
    EXPECT_EQ(u.SessionID(), QStringLiteral("b"));
    EXPECT_EQ(u.logintime(), QStringLiteral("c"));
}

TEST(WireClasses, FailedReadKeepsLaterFieldsAndWrapsTheError) {
    TUserInfo u;
    u.setUserID(QStringLiteral("oldU"));
    u.setSessionID(QStringLiteral("oldS"));
    u.setlogintime(QStringLiteral("oldT"));
    // Non-strict order reads logintime first and SessionID second, so the failure comes after one
    // field has already been replaced.
    RecordingSerializer s(false, QStringLiteral("SessionID"));
    try {
        u.ReadComplex(s);
        FAIL();
    } catch (const kesta::Exception &e) {
        // The conversion error is rewrapped: the class becomes EROException and the message names
        // the original exception class, its text and the field being read.
        EXPECT_EQ(e.className(), QStringLiteral("EROException"));
        EXPECT_EQ(e.message(), QStringLiteral("Exception \"EConvertError\" with message \"bad value\" happens during "
                                              "reading field \"SessionID\"."));
    }
    // Fields are assigned as they are read, so logintime holds its new value, the failing
    // SessionID keeps its old one and UserID, never reached, keeps its old one too.
    EXPECT_EQ(u.logintime(), QStringLiteral("logintime!"));
    EXPECT_EQ(u.SessionID(), QStringLiteral("oldS"));
    EXPECT_EQ(u.UserID(), QStringLiteral("oldU"));
    EXPECT_EQ(s.log.first(), QStringLiteral("read:logintime:-1:-1"));
}

TEST(WireClasses, ReadOfDeltaReplacesTheStream) {
    DeltatoApply d;
    RecordingSerializer s(true);
    d.ReadComplex(s);
    // In strict order ProviderName is read as an ANSI string and Delta comes from ReadBinary,
    // whose stream replaces the lazily made one.
    EXPECT_EQ(d.ProviderName(), QByteArray("ProviderName!"));
    ASSERT_TRUE(d.hasDelta());
    EXPECT_EQ(d.Delta()->bytes(), QByteArray("abc"));
}

TEST(WireClasses, GrowthRule) {
    TUserInfoArray a;
    std::vector<int> caps;
    for (int i = 0; i < 100; ++i) {
        const int before = a.capacity();
        a.Add(new TUserInfo);
        if (a.capacity() != before) caps.push_back(a.capacity());
    }
    // The observed capacities fit one rule: above 64 grow by a quarter, above 8 by 16, otherwise
    // by 4; for example 8 to 12, 12 to 28, 60 to 76, 76 to 95, 95 to 118.
    EXPECT_EQ(caps, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
    struct Case {
        int resizeTo, grown;
    } cases[] = {{64, 80}, {65, 81}, {100, 125}, {8, 12}};
    for (const Case &c : cases) {
        TUserInfoArray b;
        b.Resize(c.resizeTo);
        EXPECT_EQ(b.capacity(), c.resizeTo);
        b.Add(nullptr);
        EXPECT_EQ(b.capacity(), c.grown) << c.resizeTo;
    }
}

TEST(WireClasses, NullSlotsCountAndCopyAsNull) {
    TUserInfoArray a;
    // Add() without an argument makes a new element and returns it; Add(nullptr) returns the index
    // of the slot it filled.
    a.Add()->setUserID(QStringLiteral("x"));
    EXPECT_EQ(a.Add(nullptr), 1);
    EXPECT_EQ(a.Count(), 2);
    TUserInfoArray b;
    // Assign copies each element into a new object of its own and keeps a null slot as null.
    b.Assign(&a);
    ASSERT_EQ(b.Count(), 2);
    EXPECT_NE(b.ItemAt(0), a.ItemAt(0));
    EXPECT_EQ(b.ItemAt(0)->UserID(), QStringLiteral("x"));
    EXPECT_EQ(b.ItemAt(1), nullptr);
}

TEST(WireClasses, DeleteAndIndexErrors) {
    DeltaApply a;
    for (int i = 0; i < 3; ++i) a.Add()->setProviderName(QByteArray::number(i));
    try {
        // An out-of-range Delete throws an EROException and leaves the array as it was.
        a.Delete(3);
        FAIL();
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid index 3"));
        EXPECT_EQ(e.className(), QStringLiteral("EROException"));
    }
    EXPECT_EQ(a.Count(), 3);
    DeltatoApply *first = a.ItemAt(0);
    a.Delete(2);
    EXPECT_EQ(a.Count(), 2);
    // After a Delete the capacity equals the count (four slots before, two after), and elements
    // before the deleted index stay where they were.
    EXPECT_EQ(a.capacity(), 2);
    EXPECT_EQ(a.ItemAt(0), first);
    a.Delete(0);
    // Deleting index 0 shifts the later elements down one slot.
    EXPECT_EQ(a.ItemAt(0)->ProviderName(), QByteArray("1"));

    // With one element left, both -1 and 1 are out of range for reading and for replacing, and the
    // message carries the rejected index.
    for (int bad : {-1, 1}) {
        try {
            a.ItemAt(bad);
            FAIL();
        } catch (const kesta::Exception &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Array index out of bounds (%1).").arg(bad));
        }
        EXPECT_THROW(a.ReplaceItemAt(bad, nullptr), kesta::Exception);
    }
}

TEST(WireClasses, ReplaceItemAtKeepsTheSameElement) {
    TUserInfoArray a;
    TUserInfo *e = a.Add();
    e->setUserID(QStringLiteral("same"));
    // Replacing an element with itself must not free it first; the next line reads it again.
    a.ReplaceItemAt(0, e);
    EXPECT_EQ(a.ItemAt(0)->UserID(), QStringLiteral("same")); // still alive
    a.ReplaceItemAt(0, new TUserInfo);
    EXPECT_TRUE(a.ItemAt(0)->UserID().isEmpty());
}

TEST(WireClasses, ResizeSetsCapacityExactly) {
    DeltaApply a;
    for (int i = 0; i < 5; ++i) a.Add();
    // Resize(0) removes every element and releases the capacity.
    a.Resize(0);
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.capacity(), 0);
    a.Resize(3);
    EXPECT_EQ(a.capacity(), 3);
    // Slots made by Resize hold new, empty elements rather than null, and those elements have made
    // no Delta stream.
    ASSERT_NE(a.ItemAt(2), nullptr);
    EXPECT_FALSE(a.ItemAt(2)->hasDelta());
    EXPECT_TRUE(a.ItemAt(2)->ProviderName().isEmpty());
}

TEST(WireClasses, ArrayWritesClassThenElementsByIndex) {
    TUserInfoArray a;
    RecordingSerializer empty(false);
    a.WriteComplex(empty);
    // An empty array still writes its class entry, and nothing else.
    EXPECT_EQ(empty.log, QStringList{QStringLiteral("class:TUserInfoArray")});
    a.Add();
    a.Add(nullptr);
    RecordingSerializer s(false);
    a.WriteComplex(s);
    EXPECT_EQ(s.log, (QStringList{"class:TUserInfoArray", "struct:TUserInfo:0:1", "struct:TUserInfo:1:0"}));
}

TEST(WireClasses, GetIndexFoldsOnlyAsciiLetters) {
    TUserInfoArray a;
    // The Latin-1 E with an acute accent is upper case in the second UserID, which lets the table
    // check that case folding leaves non-ASCII letters alone.
    for (const char *id : {"zhang", "ÉCOLE", "Agent7"}) a.Add()->setUserID(QString::fromUtf8(id));
    // The null slot at index 3 lies in the searched range and must be passed over without failing.
    a.Add(nullptr);
    struct Case {
        const char *find;
        SearchOptions opt;
        int start;
        int expected;
    } cases[] = {
        {"AGENT7", soIgnoreCase, 0, 2}, {"AGENT7", 0, 0, -1},          {"Agent7", 0, 0, 2},
        {"école", soIgnoreCase, 0, -1}, // É and é are different characters here
        {"éCOLE", soIgnoreCase, 0, -1}, {"ÉCOLE", soIgnoreCase, 0, 1}, {"ZHANG", soIgnoreCase, 1, -1},
        {"zhang", soIgnoreCase, 4, -1},
    };
    // Option 0 asks for an exact match; a start of 1 skips "zhang" at index 0, and a start of 4,
    // past the last slot, finds nothing.
    for (const Case &c : cases)
        EXPECT_EQ(a.GetIndex(QStringLiteral("UserID"), QString::fromUtf8(c.find), c.start, c.opt), c.expected)
            << c.find;
    // Search applies the same matching as GetIndex but returns the element instead of its index.
    EXPECT_EQ(a.Search(QStringLiteral("UserID"), QStringLiteral("AGENT7"), 0, soIgnoreCase), a.ItemAt(2));
}

TEST(WireClasses, RegisteredByClassNameIgnoringCase) {
    // Class lookup by name ignores case and returns the single static type info of the class.
    EXPECT_EQ(FindROClass(QStringLiteral("tuserinfoarray")), &TUserInfoArray::staticTypeInfo());
    EXPECT_EQ(FindROClass(QStringLiteral("DELTATOAPPLY")), &DeltatoApply::staticTypeInfo());
    // Unregistering removes every class of the library from lookup until it is registered again,
    // and the test restores the registration for any later test.
    UnregisterHTTPChatLibrary();
    EXPECT_EQ(FindROClass(QStringLiteral("TUserInfo")), nullptr);
    RegisterHTTPChatLibrary();
    EXPECT_NE(FindROClass(QStringLiteral("TUserInfo")), nullptr);
}
