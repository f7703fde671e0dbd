#pragma once
// The binary message (docs/binary-message.md). Values travel without names, so
// the reader must ask for them in the order they were written.
#include "platform/remoting/Message.h"

namespace remoting {

class BinMessage : public IROMessage {
public:
    static constexpr char kMark[4] = {'N', 'V', 'X', 'B'};
    static constexpr quint8 kVersion = 1;
    static constexpr int kMaxDepth = 16;
    // Every element of an array read is made before it is filled: the count is
    // bounded so that a small message cannot make the server build millions.
    static constexpr quint32 kMaxArrayCount = 100000;
    enum Tag : quint8 { tUnicode = 1, tAnsi, tInteger, tInt64, tBoolean, tDateTime, tBinary, tStruct, tArray };

    BinMessage() = default;
    explicit BinMessage(Incoming i) : IROMessage(i) {}

    std::unique_ptr<IROMessage> clone() const override;
    QByteArray contentType() const override { return http::kOctetStream; }

    void InitializeMessage(MessageKind kind, const QString &library, const QString &interfaceName,
                           const QString &messageName) override;
    void WriteException(const QString &className, const QString &text) override;
    QByteArray WriteToStream() const override;
    void ReadFromStream(const QByteArray &bytes) override;
    void FreeStream() override;

    // Serializer
    bool RecordStrictOrder() const override { return false; }
    void ChangeClass(const QString &) override {}
    void WriteUnicodeString(const QString &name, const QString &v, int id = -1) override;
    void ReadUnicodeString(const QString &name, QString &v, int id = -1, int maxLength = -1) override;
    void WriteAnsiString(const QString &name, const QByteArray &v, int id = -1) override;
    void ReadAnsiString(const QString &name, QByteArray &v, int id = -1, int maxLength = -1) override;
    void WriteInteger(const QString &name, qint32 v) override;
    void ReadInteger(const QString &name, qint32 &v) override;
    void WriteInt64(const QString &name, qint64 v) override;
    void ReadInt64(const QString &name, qint64 &v) override;
    void WriteBoolean(const QString &name, bool v) override;
    void ReadBoolean(const QString &name, bool &v) override;
    void WriteDateTime(const QString &name, const QDateTime &v) override;
    void ReadDateTime(const QString &name, QDateTime &v) override;
    void WriteBinary(const QString &name, const Binary *v, int id = -1) override;
    // Sent from where the bytes lie (spans()), not copied into body().
    void WriteBinaryChain(const QString &name, const ByteChain &bytes) override;
    void ReadBinary(const QString &name, Binary *&v, int id = -1) override;
    void WriteStruct(const QString &name, const TROComplexType *v, const TypeInfo &cls, int index = -1) override;
    void ReadStruct(const QString &name, const TypeInfo &cls, TROComplexType *&out, int index = -1) override;
    void WriteArray(const QString &name, const TROArray *v, const TypeInfo &cls) override;
    void ReadArray(const QString &name, const TypeInfo &cls, TROArray *&out) override;

    // The container that GetEventsData hands out: a count, then each event's bytes.
    static QByteArray packEvents(const std::vector<std::shared_ptr<const QByteArray>> &events);
    static std::vector<QByteArray> unpackEvents(const QByteArray &container);

    // Bytes of the body written so far, without the values held elsewhere
    // (for tests of the encoding, and the endpoint when there are none).
    const QByteArray &body() const { return body_; }
    // What WriteToStream puts before body(): the stream is headerBytes() + body().
    QByteArray headerBytes(qsizetype room = 0) const;

    // For the endpoint, whose answers go out piece by piece and whose request
    // bodies outlive their handling. On: a Binary that refers to a mapped
    // stretch of a file is written as a reference (spans()), its bytes
    // never read into the message; and a large Binary value read is a
    // reference to the message's bytes (as valid as they are), not a copy.
    // binariesFrom: the least size of a Binary read in place (the fuzzer
    // reads every one in place).
    void setInPlace(bool on, qint64 binariesFrom = kInPlaceFrom) {
        inPlace_ = on;
        inPlaceFrom_ = binariesFrom;
    }
    // Values whose bytes lie elsewhere, in order, each inserted into body()
    // at its offset: the stream is headerBytes(), then body() with them. A
    // span is a file stretch (setInPlace only) or bytes in memory held by a
    // chain (WriteBinaryChain).
    struct Span {
        qsizetype at;
        std::shared_ptr<const FileSpan> file; // or, when null:
        ByteChain chain;
    };
    const std::vector<Span> &spans() const { return spans_; }
    // Binary values read from this size on are read in place (with setInPlace):
    // smaller ones are copied, so that most values own their bytes.
    static constexpr qint64 kInPlaceFrom = 64 * 1024;

private:
    void tag(Tag t);
    void expectTag(Tag t);
    bool presence();
    quint8 u8();
    quint32 u32();
    QByteArray take(quint32 n);
    void putU32(quint32 v);

    QByteArray body_;         // values written
    std::vector<Span> spans_; // values held elsewhere, between them
    QByteArray in_;           // message read
    qsizetype pos_ = 0;
    bool inPlace_ = false;
    qint64 inPlaceFrom_ = kInPlaceFrom;
};

} // namespace remoting
