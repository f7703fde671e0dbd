/*
 * Encodes and decodes the binary message. It has a 24-byte fixed header (mark, version, kind, two
 * zero flag bytes, 16-byte client ID), then three length-prefixed UTF-8 names, then values, each
 * led by a one-byte tag, with numbers little-endian. Writers append to body_, except values whose
 * bytes lie elsewhere: these are recorded in spans_ at their body offset and spliced in by
 * WriteToStream. ReadFromStream checks and consumes the header. Each Read call then consumes the
 * next tagged value at pos_ through u8, u32 and take, which throw at the end of in_.
 */
#include "platform/remoting/BinMessage.h"

#include "platform/remoting/FileBytes.h"

#include <QStringDecoder>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace remoting {

// Each message made here gets a fresh random client ID. clone copies the ID over, and
// ReadFromStream replaces it with the one received.
IROMessage::IROMessage() : ClientID(QUuid::createUuid()) {}

void IROMessage::InitializeMessage(MessageKind kind, const QString &library, const QString &interfaceName,
                                   const QString &messageName) {
    kind_ = kind;
    library_ = library;
    interface_ = interfaceName;
    message_ = messageName;
    exClass_.clear();
    exText_.clear();
}

// Without the prefix flag, the bare server text is raised. With it, a registered class gets a
// prefixed text, and an unregistered one has its name put into the text and is reported as
// kUnregisteredServerException.
void IROMessage::raiseServerException() const {
    if (!RaiseServerExceptionPrefix)
        throw kesta::Exception(exText_, IsExceptionClassRegistered(exClass_)
                                            ? exClass_
                                            : QString::fromLatin1(kUnregisteredServerException));
    if (IsExceptionClassRegistered(exClass_))
        throw kesta::Exception(QStringLiteral("An exception was raised on the server: %1").arg(exText_), exClass_);
    throw kesta::Exception(
        QStringLiteral("An exception of type %1 was raised on the server: %2").arg(exClass_, exText_),
        QString::fromLatin1(kUnregisteredServerException));
}

namespace {

QByteArray nameBytes(const QString &s) {
    QByteArray b = s.toUtf8();
    // A name's length is written in one byte, so names over 255 UTF-8 bytes are refused; the error
    // quotes only the first 40 characters.
    if (b.size() > 255) throw ROException(QStringLiteral("Name too long: %1").arg(s.left(40)));
    return b;
}

QString validUtf8(const QByteArray &b) {
    // Stateless decoding plus hasError turns any invalid sequence into an exception instead of
    // replacement characters.
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = dec(b);
    if (dec.hasError()) throw ROException(QStringLiteral("Invalid UTF-8 in a name"));
    return s;
}
} // namespace

std::unique_ptr<IROMessage> BinMessage::clone() const {
    // The clone carries only the client ID and the exception-prefix flag; its kind, names and
    // values start empty.
    auto m = std::make_unique<BinMessage>(Incoming{});
    m->ClientID = ClientID;
    m->RaiseServerExceptionPrefix = RaiseServerExceptionPrefix;
    return m;
}

void BinMessage::InitializeMessage(MessageKind kind, const QString &library, const QString &interfaceName,
                                   const QString &messageName) {
    IROMessage::InitializeMessage(kind, library, interfaceName, messageName);
    body_.clear();
    spans_.clear();
    in_.clear();
    pos_ = 0;
    depth_ = 0;
}

void BinMessage::FreeStream() {
    body_.clear();
    // squeeze frees the buffers' memory. InitializeMessage only clears them and keeps their
    // capacity for reuse.
    body_.squeeze();
    spans_.clear();
    in_.clear();
    in_.squeeze();
    pos_ = 0;
}

void BinMessage::WriteException(const QString &className, const QString &text) {
    kind_ = MessageKind::Exception;
    body_.clear();
    spans_.clear();
    exClass_ = className;
    exText_ = text;
    WriteUnicodeString(QStringLiteral("Class"), className);
    WriteUnicodeString(QStringLiteral("Message"), text);
}

QByteArray BinMessage::WriteToStream() const {
    qsizetype size = body_.size();
    // The output is sized first: headerBytes reserves room for the body plus every span, so the
    // buffer is allocated once.
    for (const Span &s : spans_) size += s.file ? s.file->size() : qsizetype(s.chain.size());
    QByteArray out = headerBytes(size);
    qsizetype from = 0;
    for (const Span &s : spans_) {
        // Each span sits at offset at within body_. The body bytes up to there go first, then the
        // span's bytes. For example, a 10-byte body with one 100-byte span at 6 gives body[0..6),
        // the 100 bytes, then body[6..10).
        out.append(body_.constData() + from, s.at - from);
        if (s.file) {
            const QByteArray bytes = s.file->read();
            // The length before them is written already: a file that shrank meanwhile cannot be sent.
            if (bytes.size() != s.file->size())
                throw ROException(QStringLiteral("The file got shorter while it was sent"));
            out.append(bytes);
        } else {
            s.chain.appendTo(out);
        }
        from = s.at;
    }
    // The body after the last span, or all of it when there are none.
    out.append(body_.constData() + from, body_.size() - from);
    return out;
}

void BinMessage::WriteBinaryChain(const QString &, const ByteChain &bytes) {
    tag(tBinary);
    // A chain is always written as present. Its length goes into the body, but its bytes go only
    // into spans_.
    body_.append(char(1));
    putU32(quint32(bytes.size()));
    spans_.push_back({body_.size(), nullptr, bytes});
}

QByteArray BinMessage::headerBytes(qsizetype room) const {
    QByteArray out;
    const QByteArray l = nameBytes(library_), i = nameBytes(interface_), m = nameBytes(message_);
    // Room for the 24 fixed bytes, the three one-byte name lengths, the names, and what follows.
    out.reserve(24 + 3 + l.size() + i.size() + m.size() + room);
    out.append(kMark, 4);
    out.append(char(kVersion));
    out.append(char(kind_));
    out.append(2, '\0');
    // toRfc4122 yields 16 bytes, filling header bytes 8 to 23.
    out.append(ClientID.toRfc4122());
    for (const QByteArray *n : {&l, &i, &m}) {
        out.append(char(n->size()));
        out.append(*n);
    }
    return out;
}

quint8 BinMessage::u8() {
    // Each reader checks the bytes left before it reads, so a truncated message throws instead of
    // reading past in_.
    if (in_.size() - pos_ < 1) throw ROException(QStringLiteral("Unexpected end of message"));
    return quint8(in_.at(pos_++));
}

quint32 BinMessage::u32() {
    if (in_.size() - pos_ < 4) throw ROException(QStringLiteral("Unexpected end of message"));
    quint32 v = qFromLittleEndian<quint32>(in_.constData() + pos_);
    pos_ += 4;
    return v;
}

QByteArray BinMessage::take(quint32 n) {
    // Compared in 64 bits, so a length near 4 GiB cannot wrap the test.
    if (quint64(in_.size() - pos_) < n)
        throw ROException(
            QStringLiteral("Length %1 exceeds the %2 bytes left in the message").arg(n).arg(in_.size() - pos_));
    QByteArray b = in_.mid(pos_, n);
    pos_ += n;
    return b;
}

void BinMessage::putU32(quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    body_.append(b, 4);
}

void BinMessage::ReadFromStream(const QByteArray &bytes) {
    in_ = bytes;
    pos_ = 0;
    depth_ = 0;
    body_.clear();
    spans_.clear();
    exClass_.clear();
    exText_.clear();
    // 24 bytes is the fixed header; take bounds-checks the names that follow.
    if (in_.size() < 24 || std::memcmp(in_.constData(), kMark, 4) != 0)
        throw ROException(QStringLiteral("Not a binary message"));
    if (quint8(in_.at(4)) != kVersion)
        throw ROException(QStringLiteral("Unsupported binary message version %1").arg(quint8(in_.at(4))));
    const quint8 k = quint8(in_.at(5));
    // Only kinds 1 to 4 are accepted, checked before the cast to MessageKind.
    if (k < 1 || k > 4) throw ROException(QStringLiteral("Unknown message kind %1").arg(k));
    if (in_.at(6) != 0 || in_.at(7) != 0) throw ROException(QStringLiteral("Unknown message flags"));
    kind_ = MessageKind(k);
    ClientID = QUuid::fromRfc4122(QByteArrayView(in_.constData() + 8, 16));
    pos_ = 24;
    QString names[3];
    // Each name is a one-byte length and that many UTF-8 bytes, read in the order library,
    // interface, message.
    for (QString &n : names) n = validUtf8(take(u8()));
    library_ = names[0];
    interface_ = names[1];
    message_ = names[2];
    if (kind_ == MessageKind::Exception) {
        // An exception message's values are read here; a broken one is refused as a whole.
        depth_ = 1;
        // Read in the order WriteException wrote them, so raiseServerException has the class and
        // text without further reads.
        ReadUnicodeString(QStringLiteral("Class"), exClass_);
        ReadUnicodeString(QStringLiteral("Message"), exText_);
        depth_ = 0;
    }
}

void BinMessage::tag(Tag t) { body_.append(char(t)); }

void BinMessage::expectTag(Tag t) {
    if (in_.size() - pos_ < 1) throw ROException(QStringLiteral("Unexpected end of message"));
    // Peeks first: pos_ moves past the tag only when it matches.
    const quint8 got = quint8(in_.at(pos_));
    if (got != t)
        throw ROException(QStringLiteral("Value of type %1 found where type %2 was expected").arg(got).arg(int(t)));
    ++pos_;
}

// The mark before a value that may be absent.
bool BinMessage::presence() {
    const quint8 present = u8();
    // Only 0 and 1 are valid; any other byte is refused rather than taken as present.
    if (present > 1) throw ROException(QStringLiteral("Invalid presence mark %1").arg(present));
    return present == 1;
}

void BinMessage::WriteUnicodeString(const QString &, const QString &v, int) {
    tag(tUnicode);
    // The length is in bytes, twice the UTF-16 unit count: "ab" is written as the tag, 4, then
    // four bytes.
    putU32(quint32(v.size() * 2));
    const qsizetype at = body_.size();
    body_.resize(at + v.size() * 2);
    // Converts each UTF-16 unit to little-endian directly into the resized body, with no
    // intermediate buffer.
    qToLittleEndian<quint16>(v.utf16(), v.size(), body_.data() + at);
}

void BinMessage::ReadUnicodeString(const QString &name, QString &v, int, int) {
    readParam(name, [&] {
        expectTag(tUnicode);
        const quint32 n = u32();
        // An odd count cannot hold whole UTF-16 units.
        if (n % 2) throw ROException(QStringLiteral("Odd byte count %1 for UTF-16 text").arg(n));
        const QByteArray b = take(n);
        QString s(qsizetype(n / 2), Qt::Uninitialized);
        qFromLittleEndian<quint16>(b.constData(), n / 2, reinterpret_cast<quint16 *>(s.data()));
        v = s;
    });
}

void BinMessage::WriteAnsiString(const QString &, const QByteArray &v, int) {
    tag(tAnsi);
    putU32(quint32(v.size()));
    body_.append(v);
}

void BinMessage::ReadAnsiString(const QString &name, QByteArray &v, int, int) {
    readParam(name, [&] {
        expectTag(tAnsi);
        v = take(u32());
    });
}

void BinMessage::WriteInteger(const QString &, qint32 v) {
    tag(tInteger);
    // A signed value goes as its 32 bits; ReadInteger casts them back to qint32.
    putU32(quint32(v));
}

void BinMessage::ReadInteger(const QString &name, qint32 &v) {
    readParam(name, [&] {
        expectTag(tInteger);
        v = qint32(u32());
    });
}

void BinMessage::WriteInt64(const QString &, qint64 v) {
    tag(tInt64);
    char b[8];
    qToLittleEndian(v, b);
    body_.append(b, 8);
}

void BinMessage::ReadInt64(const QString &name, qint64 &v) {
    readParam(name, [&] {
        expectTag(tInt64);
        const QByteArray b = take(8);
        v = qFromLittleEndian<qint64>(b.constData());
    });
}

void BinMessage::WriteBoolean(const QString &, bool v) {
    tag(tBoolean);
    body_.append(char(v ? 1 : 0));
}

void BinMessage::ReadBoolean(const QString &name, bool &v) {
    readParam(name, [&] {
        expectTag(tBoolean);
        const quint8 b = u8();
        // Only 0 and 1 are accepted, as with the presence mark.
        if (b > 1) throw ROException(QStringLiteral("Invalid Boolean value %1").arg(b));
        v = b == 1;
    });
}

void BinMessage::WriteDateTime(const QString &, const QDateTime &v) {
    tag(tDateTime);
    char b[8];
    // Stored as the 8 little-endian bytes of toDayCount's result; ReadDateTime reads them as a
    // double and passes it to fromDayCount.
    qToLittleEndian(toDayCount(v), b);
    body_.append(b, 8);
}

void BinMessage::ReadDateTime(const QString &name, QDateTime &v) {
    readParam(name, [&] {
        expectTag(tDateTime);
        const QByteArray b = take(8);
        const double d = qFromLittleEndian<double>(b.constData());
        v = fromDayCount(d);
    });
}

void BinMessage::WriteBinary(const QString &, const Binary *v, int) {
    tag(tBinary);
    // The presence byte lets a null Binary come back as nullptr from ReadBinary.
    body_.append(char(v ? 1 : 0));
    if (!v) return;
    // A mapped file span writes only its length here. Its bytes are read from the file when
    // WriteToStream runs.
    if (inPlace_ && v->fileSpan() && v->fileSpan()->mapped()) {
        putU32(quint32(v->size()));
        spans_.push_back({body_.size(), v->fileSpan(), {}});
        return;
    }
    const QByteArray &bytes = v->bytes();
    putU32(quint32(bytes.size()));
    body_.append(bytes);
}

void BinMessage::ReadBinary(const QString &name, Binary *&v, int) {
    readParam(name, [&] {
        expectTag(tBinary);
        if (!presence()) {
            v = nullptr;
            return;
        }
        const quint32 n = u32();
        // In place only when enabled, when the value is at least inPlaceFrom_ bytes, and when all
        // of it is in the message. The Binary then points into in_ without a copy. Otherwise take
        // copies the bytes, or throws when they run short.
        if (inPlace_ && n >= inPlaceFrom_ && quint64(in_.size() - pos_) >= n) {
            v = new Binary(QByteArray::fromRawData(in_.constData() + pos_, qsizetype(n)));
            pos_ += n;
            return;
        }
        v = new Binary(take(n));
    });
}

void BinMessage::WriteStruct(const QString &, const TROComplexType *v, const TypeInfo &, int) {
    tag(tStruct);
    body_.append(char(v ? 1 : 0));
    if (!v) return;
    nested([&] { v->WriteComplex(*this); });
}

void BinMessage::ReadStruct(const QString &name, const TypeInfo &cls, TROComplexType *&out, int) {
    readParam(name, [&] {
        expectTag(tStruct);
        out = nullptr;
        if (!presence()) return;
        // Checked before the object is created, so nesting past kMaxDepth fails without building
        // it.
        if (depth_ >= kMaxDepth) throw ROException(QStringLiteral("Values nested too deeply"));
        // The unique_ptr frees a partly read object if ReadComplex throws; out then stays null.
        std::unique_ptr<TROComplexType> obj(cls.create());
        nested([&] { obj->ReadComplex(*this); });
        out = obj.release();
    });
}

void BinMessage::WriteArray(const QString &, const TROArray *v, const TypeInfo &) {
    tag(tArray);
    body_.append(char(v ? 1 : 0));
    if (!v) return;
    // The count comes before the elements, so the reader can size the array before filling it.
    putU32(quint32(v->Count()));
    nested([&] { v->WriteComplex(*this); });
}

void BinMessage::ReadArray(const QString &name, const TypeInfo &cls, TROArray *&out) {
    readParam(name, [&] {
        expectTag(tArray);
        out = nullptr;
        if (!presence()) return;
        if (depth_ >= kMaxDepth) throw ROException(QStringLiteral("Values nested too deeply"));
        const quint32 n = u32();
        // Every element takes at least two bytes: a count beyond that is a lie.
        if (quint64(n) * 2 > quint64(in_.size() - pos_))
            throw ROException(QStringLiteral("Array count %1 exceeds what is left in the message").arg(n));
        if (n > kMaxArrayCount)
            throw ROException(QStringLiteral("Array count %1 exceeds the limit of %2").arg(n).arg(kMaxArrayCount));
        std::unique_ptr<TROComplexType> obj(cls.create());
        auto *arr = dynamic_cast<TROArray *>(obj.get());
        // When the class does not make a TROArray, the unique_ptr frees what was created.
        if (!arr) throw ROException(QStringLiteral("%1 is not an array class").arg(cls.name));
        arr->Resize(int(n));
        nested([&] { arr->ReadComplex(*this); });
        // Ownership passes to out only after every element has been read.
        obj.release();
        out = arr;
    });
}

QByteArray BinMessage::packEvents(const std::vector<std::shared_ptr<const QByteArray>> &events) {
    // 4 bytes for the count plus a 4-byte length before each event, so out is allocated once:
    // events of 3 and 5 bytes take 4 + 7 + 9 = 20 bytes.
    qsizetype total = 4;
    for (const auto &e : events) total += 4 + e->size();
    QByteArray out;
    out.reserve(total);
    char b[4];
    qToLittleEndian(quint32(events.size()), b);
    out.append(b, 4);
    for (const auto &e : events) {
        qToLittleEndian(quint32(e->size()), b);
        out.append(b, 4);
        out.append(*e);
    }
    return out;
}

std::vector<QByteArray> BinMessage::unpackEvents(const QByteArray &c) {
    std::vector<QByteArray> out;
    qsizetype pos = 0;
    auto u32 = [&]() -> quint32 {
        if (c.size() - pos < 4) throw ROException(QStringLiteral("Unexpected end of the event data"));
        quint32 v = qFromLittleEndian<quint32>(c.constData() + pos);
        pos += 4;
        return v;
    };
    const quint32 n = u32();
    // Each event needs at least its 4-byte length, so a count that cannot fit is refused before
    // reserve allocates for it.
    if (quint64(n) * 4 > quint64(c.size() - pos))
        throw ROException(QStringLiteral("Event count exceeds the event data"));
    out.reserve(n);
    for (quint32 i = 0; i < n; ++i) {
        const quint32 len = u32();
        // A length running past the data is refused before mid, so no event is silently cut short.
        if (quint64(len) > quint64(c.size() - pos))
            throw ROException(QStringLiteral("Event length exceeds the event data"));
        out.push_back(c.mid(pos, len));
        pos += len;
    }
    return out;
}

} // namespace remoting
