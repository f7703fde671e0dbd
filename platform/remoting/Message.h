#pragma once
// A message: the envelope of one request, response, exception or event, and the
// serializer of its values. BinMessage is the binary form (docs/binary-message.md),
// SoapMessage the SOAP 1.1 form (docs/soap.md).
#include "platform/remoting/ByteChain.h"
#include "platform/remoting/HttpTypes.h"
#include "platform/remoting/Types.h"

#include <memory>
#include <string>

namespace remoting {

enum class MessageKind : quint8 { Request = 1, Response = 2, Exception = 3, Event = 4 };

enum TParamAttribute : unsigned { paIsDateTime = 1, paIsArrayElement = 2 };
using TParamAttributes = unsigned;

enum TROResponseOption : unsigned { roNoResponse = 1, roDontEncrypt = 2 };
using TROResponseOptions = unsigned;

class IROMessage : public Serializer {
public:
    // A new message gets a random client identifier, the key of its session.
    IROMessage();
    // For messages that are about to be read: their identifier comes with them.
    struct Incoming {};
    explicit IROMessage(Incoming) {}
    ~IROMessage() override = default;

    // A fresh message with the same settings and client identifier, without content.
    virtual std::unique_ptr<IROMessage> clone() const = 0;
    // What the HTTP transport sends with the bytes.
    virtual QByteArray contentType() const = 0;

    // Starts a new message; earlier content is dropped.
    virtual void InitializeMessage(MessageKind kind, const QString &library, const QString &interfaceName,
                                   const QString &messageName);
    void InitializeRequestMessage(const QString &l, const QString &i, const QString &m) {
        InitializeMessage(MessageKind::Request, l, i, m);
    }
    void InitializeResponseMessage(const QString &l, const QString &i, const QString &m) {
        InitializeMessage(MessageKind::Response, l, i, m);
    }
    void InitializeEventMessage(const QString &l, const QString &i, const QString &m) {
        InitializeMessage(MessageKind::Event, l, i, m);
    }
    // A Binary value whose bytes are held elsewhere (the event log). A format
    // that can send them as they lie does so; the others copy them.
    virtual void WriteBinaryChain(const QString &name, const ByteChain &bytes) {
        const Binary joined(bytes.joined());
        WriteBinary(name, &joined);
    }
    // Turns the message into an exception message carrying class name and text.
    virtual void WriteException(const QString &className, const QString &text) = 0;

    virtual void Finalize() {}
    virtual QByteArray WriteToStream() const = 0;
    // Reads the envelope; values are read afterwards with the Read* calls.
    // Raises on anything malformed.
    virtual void ReadFromStream(const QByteArray &bytes) = 0;

    // Drops the bytes of the last exchange.
    virtual void FreeStream() {}

    MessageKind kind() const { return kind_; }
    const QString &libraryName() const { return library_; }
    const QString &interfaceName() const { return interface_; }
    const QString &messageName() const { return message_; }
    const QString &exceptionClass() const { return exClass_; }
    const QString &exceptionText() const { return exText_; }

    QUuid ClientID;
    // Where a request came from: the client's network address ("10.0.0.7",
    // "::1"); empty when it did not come over the network.
    std::string Origin;
    // On: server exceptions read "An exception ... was raised on the server: %s".
    bool RaiseServerExceptionPrefix = true;

    // Raises the exception this (exception) message carries, as the client sees it.
    [[noreturn]] void raiseServerException() const;

protected:
    // Top-level reads are parameters: their errors name the parameter.
    template <class F>
    void readParam(const QString &name, F &&f) {
        if (depth_ > 0) {
            f();
            return;
        }
        try {
            f();
        } catch (const kesta::Exception &e) {
            throw ROException(QStringLiteral("Error reading parameter %1: %2").arg(name, e.message()));
        }
    }

    // Runs f one level deeper; the level comes back however f ends.
    template <class F>
    void nested(F &&f) {
        struct Restore {
            int &depth;
            ~Restore() { --depth; }
        } restore{++depth_};
        f();
    }

    MessageKind kind_ = MessageKind::Request;
    QString library_, interface_, message_;
    QString exClass_, exText_;
    int depth_ = 0; // nesting of the value being written or read
};

// Client-side class of server errors whose class is not known here.
inline constexpr const char *kUnregisteredServerException = "EROUnregisteredServerException";

} // namespace remoting
