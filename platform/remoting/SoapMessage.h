#pragma once
// SOAP 1.1, document/literal (docs/soap.md). Parameters are read by name in any
// order; an omitted one takes its empty value. Structures travel in declared
// order. The client identifier travels in the header element ROClientIDHeader.
#include "platform/remoting/Message.h"

#include <vector>

namespace remoting {

class LibraryModel;

class SoapMessage : public IROMessage {
public:
    static constexpr const char *kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
    static constexpr const char *kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
    static constexpr int kMaxDepth = 32;
    static constexpr int kMaxNodes = 200000;

    // The target namespace is "urn:" + the library name. A request read carries
    // no interface name: it is taken for one of serviceName.
    SoapMessage(QString libraryName, QString serviceName);

    std::unique_ptr<IROMessage> clone() const override;
    QByteArray contentType() const override { return http::kTextXml; }
    void InitializeMessage(MessageKind kind, const QString &library, const QString &interfaceName,
                           const QString &messageName) override;
    void WriteException(const QString &className, const QString &text) override;
    void Finalize() override;
    QByteArray WriteToStream() const override;
    void ReadFromStream(const QByteArray &bytes) override;
    void FreeStream() override;

    bool RecordStrictOrder() const override { return true; }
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
    void ReadBinary(const QString &name, Binary *&v, int id = -1) override;
    void WriteStruct(const QString &name, const TROComplexType *v, const TypeInfo &cls, int index = -1) override;
    void ReadStruct(const QString &name, const TypeInfo &cls, TROComplexType *&out, int index = -1) override;
    void WriteArray(const QString &name, const TROArray *v, const TypeInfo &cls) override;
    void ReadArray(const QString &name, const TypeInfo &cls, TROArray *&out) override;

    // The parsed request, element by element (local names; namespaces ignored).
    struct Node {
        QString name;
        QString text;
        bool nil = false;
        std::vector<Node> children;
        const Node *child(const QString &n) const;
    };

private:
    template <class F>
    void within(const Node *n, bool array, F &&f);
    const Node *find(const QString &name, int index) const;
    QString requireText(const QString &name, int index, bool &present) const;
    void text(const QString &name, const QString &value);
    void nilElement(const QString &name);
    void element(const QString &name, const TROComplexType *v);

    QString ns_;
    QString service_;
    QByteArray body_;   // XML of the body's element, written so far
    bool open_ = false; // the body's element still open
    Node root_;         // the body element read
    struct Frame {
        const Node *node;
        bool array;
    };
    std::vector<Frame> stack_;
};

// The WSDL for a library's services, with the endpoint's address.
QByteArray GenerateWsdl(const LibraryModel &model, const QString &location);

} // namespace remoting
