/*
 * Converts remoting calls to and from SOAP XML, and builds a WSDL description of a library model.
 * Writing appends raw UTF-8 XML text to body_ piece by piece. InitializeMessage opens the
 * operation element, and WriteToStream wraps body_ in an envelope with an optional client-ID
 * header. Reading parses the bytes into a tree of Node values, keeps the first Body child as
 * root_, and then answers each Read* call through stack_. In stack_, a struct frame finds values
 * by element name and an array frame finds them by position. ReadFromStream must come before any
 * read, because find throws while stack_ is empty.
 */
#include "platform/remoting/SoapMessage.h"

#include "platform/remoting/XmlLimits.h"

#include "platform/remoting/Rodl.h"
#include "platform/text/CodePage.h"

#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace remoting {

namespace {

// XML text; CR is escaped so that it survives the parser's line-end folding.
// XML 1.0 cannot carry control characters other than tab, line feed and
// carriage return, nor U+FFFE, U+FFFF or a lone surrogate, not even as
// references: a document holding one is unreadable to every parser. They are
// sent as U+FFFD so the rest of the message still arrives.
QString xmlCarriable(const QString &s) {
    QString out = s;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t u = out[i].unicode();
        bool bad = (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') || u == 0xFFFE || u == 0xFFFF;
        // A high surrogate is kept only when a low surrogate follows it directly.
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 < out.size() && QChar::isLowSurrogate(out[i + 1].unicode())) {
                // Steps over the low half so the next pass does not flag it as a lone low
                // surrogate.
                ++i;
                continue;
            }
            bad = true;
        } else if (QChar::isLowSurrogate(u)) {
            bad = true;
        }
        if (bad) out[i] = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

// Cleans the text first, then escapes it. The single quote is left as is, so the result fits
// element content and double-quoted attributes; for example "a<b\r" becomes "a&lt;b&#13;".
QString escape(const QString &raw) {
    const QString s = xmlCarriable(raw);
    QString out;
    // The extra 8 is only a starting guess; the string still grows for longer entity output.
    out.reserve(s.size() + 8);
    for (QChar c : s) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\r':
            out += QLatin1String("&#13;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Writes local time with milliseconds and no zone offset, which ReadDateTime reads back as local
// time. An invalid value is written as 1899-12-30T00:00:00.000.
QString dateTimeText(const QDateTime &v) {
    const QDateTime l = v.isValid() ? v.toLocalTime() : QDateTime(QDate(1899, 12, 30), QTime(0, 0));
    return l.date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('T') +
           l.time().toString(QStringLiteral("HH:mm:ss.zzz"));
}

} // namespace

// Returns the first child with that local name, or null; later children with the same name are
// never reached by name.
const SoapMessage::Node *SoapMessage::Node::child(const QString &n) const {
    for (const Node &c : children)
        if (c.name == n) return &c;
    return nullptr;
}

// ns_ is "urn:" followed by the library name, and clone relies on that prefix being exactly four
// characters.
SoapMessage::SoapMessage(QString libraryName, QString serviceName)
    : ns_(QStringLiteral("urn:") + libraryName), service_(std::move(serviceName)) {
    library_ = libraryName;
    interface_ = service_;
}

std::unique_ptr<IROMessage> SoapMessage::clone() const {
    // mid(4) removes "urn:" to rebuild the constructor argument, then ns_ is copied as it is. Only
    // the configuration is carried over, not the written body or the parsed tree.
    auto m = std::make_unique<SoapMessage>(ns_.mid(4), service_);
    m->ns_ = ns_;
    m->ClientID = ClientID;
    m->RaiseServerExceptionPrefix = RaiseServerExceptionPrefix;
    return m;
}

void SoapMessage::InitializeMessage(MessageKind kind, const QString &library, const QString &interfaceName,
                                    const QString &messageName) {
    IROMessage::InitializeMessage(kind, library, interfaceName, messageName);
    // The closing tag is added later, by Finalize or, while open_ is still set, by WriteToStream.
    body_ = QByteArrayLiteral("<") + messageName.toUtf8() + " xmlns=\"" + ns_.toUtf8() + "\">";
    open_ = true;
    // Clears everything left from a previous read, so this message is now only for writing.
    root_ = Node();
    stack_.clear();
    depth_ = 0;
}

void SoapMessage::Finalize() {
    // A fault body is already complete and WriteException clears open_, so nothing is appended. A
    // second Finalize also does nothing.
    if (!open_ || kind_ == MessageKind::Exception) return;
    body_ += "</" + message_.toUtf8() + ">";
    open_ = false;
}

void SoapMessage::FreeStream() {
    body_.clear();
    root_ = Node();
    stack_.clear();
}

// Throws away whatever was written so far and replaces it with a whole fault. The text appears
// both as faultstring and as Message.
void SoapMessage::WriteException(const QString &className, const QString &text) {
    kind_ = MessageKind::Exception;
    exClass_ = className;
    exText_ = text;
    open_ = false;
    // Because arg is given all three values in one call, a "%" inside the escaped text is not
    // substituted again.
    body_ = QStringLiteral("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>%1</faultstring>"
                           "<detail><Exception xmlns=\"%2\"><ClassName>%3</ClassName><Message>%1</Message>"
                           "</Exception></detail></soap:Fault>")
                .arg(escape(text), ns_, escape(className))
                .toUtf8();
}

// Leaves body_ untouched, so the closing operation tag goes only into this output while open_ is
// set. The message can therefore be serialized before Finalize without being changed.
QByteArray SoapMessage::WriteToStream() const {
    QByteArray out;
    out.reserve(body_.size() + 512);
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<soap:Envelope xmlns:soap=\"";
    out += kEnvelopeNs;
    out += "\" xmlns:xsi=\"";
    out += kXsiNs;
    out += "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
    // The header is sent only when ClientID is not null.
    if (!ClientID.isNull()) {
        out += "<soap:Header><ROClientIDHeader xmlns=\"" + ns_.toUtf8() + "\"><ID>" + guidText(ClientID).toUtf8() +
               "</ID></ROClientIDHeader></soap:Header>";
    }
    out += "<soap:Body>";
    out += body_;
    if (open_) out += "</" + message_.toUtf8() + ">";
    out += "</soap:Body></soap:Envelope>\n";
    return out;
}

// All state is reset first, so if parsing throws, stack_ stays empty and any later read throws "No
// message has been read".
void SoapMessage::ReadFromStream(const QByteArray &bytes) {
    exClass_.clear();
    exText_.clear();
    body_.clear();
    open_ = false;
    stack_.clear();
    depth_ = 0;
    root_ = Node();

    // Attribute counts are checked on the raw bytes before the reader sees them.
    if (maxAttributesPerElement(bytes) > kMaxXmlAttributes)
        throw ROException(
            QStringLiteral("SOAP message has an element with more than %1 attributes").arg(kMaxXmlAttributes));
    QXmlStreamReader r(bytes);
    Node doc;
    // path holds the open elements, starting from the doc sentinel. Only the innermost open node's
    // children vector grows, so pointers to its ancestors on path stay valid.
    std::vector<Node *> path{&doc};
    std::vector<QString> nsPath{QString()};
    int nodes = 0;
    const Node *envelope = nullptr;
    while (!r.atEnd()) {
        switch (r.readNext()) {
        case QXmlStreamReader::DTD:
            // No document type: it is the door to entity expansion.
            throw ROException(QStringLiteral("A SOAP message must not carry a document type declaration"));
        case QXmlStreamReader::EntityReference:
            throw ROException(QStringLiteral("Undeclared entity in the SOAP message"));
        case QXmlStreamReader::StartElement: {
            // path.size() includes the sentinel, so it equals the depth the new element would
            // have, and depths above kMaxDepth are rejected.
            if (++nodes > kMaxNodes) throw ROException(QStringLiteral("SOAP message has too many elements"));
            if (int(path.size()) > kMaxDepth) throw ROException(QStringLiteral("SOAP message nested too deeply"));
            Node n;
            n.name = r.name().toString();
            // Only the local attribute name is compared, so nil with any prefix and the value
            // "true" or "1" marks the node as nil.
            for (const auto &a : r.attributes())
                if (a.name() == QLatin1String("nil") &&
                    (a.value() == QLatin1String("true") || a.value() == QLatin1String("1")))
                    n.nil = true;
            path.back()->children.push_back(std::move(n));
            // The pointer is taken after the node is stored, so it points at the copy inside the
            // parent's vector.
            path.push_back(&path.back()->children.back());
            nsPath.push_back(r.namespaceUri().toString());
            break;
        }
        case QXmlStreamReader::EndElement:
            path.pop_back();
            nsPath.pop_back();
            break;
        case QXmlStreamReader::Characters:
            // Text outside the root element is ignored. Text chunks, CDATA included, and
            // whitespace between child elements are added to the open element's text.
            if (path.size() > 1) path.back()->text += r.text();
            break;
        default:
            break;
        }
    }
    // A truncated or malformed document shows up here as a reader error after the loop.
    if (r.hasError()) throw ROException(QStringLiteral("Invalid SOAP message: %1").arg(r.errorString()));
    // Names are compared as local names, so Envelope, Body and Header match whatever prefix or
    // namespace they carry.
    if (doc.children.size() != 1 || doc.children[0].name != QLatin1String("Envelope"))
        throw ROException(QStringLiteral("Not a SOAP envelope"));
    envelope = &doc.children[0];
    const Node *body = envelope->child(QStringLiteral("Body"));
    if (!body) throw ROException(QStringLiteral("The SOAP envelope has no Body"));
    const Node *header = envelope->child(QStringLiteral("Header"));
    // With no usable header, ClientID stays null.
    ClientID = QUuid();
    if (header) {
        if (const Node *h = header->child(QStringLiteral("ROClientIDHeader"))) {
            if (const Node *id = h->child(QStringLiteral("ID"))) {
                const QString t = id->text.trimmed();
                if (!t.isEmpty()) {
                    ClientID = QUuid::fromString(t);
                    // fromString returns null on failure. Null is accepted only when the text is
                    // exactly the literal compared here, and the error message quotes at most 60
                    // characters.
                    if (ClientID.isNull() && t != QLatin1String("{00000000-0000-0000-0000-000000000000}"))
                        throw ROException(
                            QStringLiteral("Invalid client identifier in the SOAP header: %1").arg(t.left(60)));
                }
            }
        }
    }
    const Node *op = nullptr;
    // Only the first Body child is used; any further children are ignored.
    for (const Node &c : body->children) {
        op = &c;
        break;
    }
    if (!op) throw ROException(QStringLiteral("The SOAP body is empty"));
    // root_ takes a copy of the subtree, so nothing points into doc once this function returns.
    root_ = *op;
    message_ = root_.name;
    library_ = ns_.mid(4);
    interface_ = service_; // SOAP does not carry it: the endpoint serves one service
    // A soap:Fault matches by its local name. The class name defaults to "Exception" unless
    // detail/Exception/ClassName is present.
    if (message_ == QLatin1String("Fault")) {
        kind_ = MessageKind::Exception;
        const Node *fs = root_.child(QStringLiteral("faultstring"));
        exText_ = fs ? fs->text : QString();
        exClass_ = QStringLiteral("Exception");
        if (const Node *d = root_.child(QStringLiteral("detail")))
            if (const Node *e = d->child(QStringLiteral("Exception")))
                if (const Node *c = e->child(QStringLiteral("ClassName"))) exClass_ = c->text;
        // Returns without pushing a frame, so value reads on a fault message throw.
        return;
    }
    // The kind is decided only by the "Response" suffix of the operation element's name.
    kind_ = message_.endsWith(QLatin1String("Response")) ? MessageKind::Response : MessageKind::Request;
    // The root frame stores null rather than &root_, so find resolves it to the root_ of whichever
    // object is being read.
    stack_.push_back({nullptr, false});
}

// Reads the values inside n, one level deeper.
template <class F>
void SoapMessage::within(const Node *n, bool array, F &&f) {
    // The Pop guard removes the frame even when f throws, which keeps stack_ balanced for the
    // caller's frame.
    stack_.push_back({n, array});
    struct Pop {
        std::vector<Frame> &stack;
        ~Pop() { stack.pop_back(); }
    } pop{stack_};
    nested(f);
}

const SoapMessage::Node *SoapMessage::find(const QString &name, int index) const {
    // This also fires after InitializeMessage or a fault read, since both leave stack_ empty.
    if (stack_.empty()) throw ROException(QStringLiteral("No message has been read"));
    Frame f = stack_.back();
    if (!f.node) f.node = &root_; // the root frame survives copies of the message
    // Inside an array, values are found by position and the name is ignored; a negative index or
    // one past the end gives null. For example, index 3 in an array of three gives null.
    if (f.array) return index >= 0 && size_t(index) < f.node->children.size() ? &f.node->children[index] : nullptr;
    // Inside a struct, values are found by name and the index is ignored.
    return f.node->child(name);
}

QString SoapMessage::requireText(const QString &name, int index, bool &present) const {
    const Node *n = find(name, index);
    // An absent node and an xsi:nil node both count as not present and give a null string.
    present = n && !n->nil;
    return present ? n->text : QString();
}

void SoapMessage::text(const QString &name, const QString &value) {
    // Only the value is escaped; the element name is written as given.
    body_ += "<" + name.toUtf8() + ">" + escape(value).toUtf8() + "</" + name.toUtf8() + ">";
}

void SoapMessage::nilElement(const QString &name) { body_ += "<" + name.toUtf8() + " xsi:nil=\"true\"/>"; }

// A structure or an array: its values inside an element of the given name.
void SoapMessage::element(const QString &name, const TROComplexType *v) {
    // A null value becomes a self-closed element with xsi:nil, using the xsi prefix that
    // WriteToStream declares on the envelope.
    if (!v) return nilElement(name);
    body_ += "<" + name.toUtf8() + ">";
    nested([&] { v->WriteComplex(*this); });
    body_ += "</" + name.toUtf8() + ">";
}

void SoapMessage::WriteUnicodeString(const QString &name, const QString &v, int) { text(name, v); }

void SoapMessage::ReadUnicodeString(const QString &name, QString &v, int id, int) {
    readParam(name, [&] {
        bool present;
        // id is passed as the index, which matters only when the enclosing frame is an array.
        v = requireText(name, id, present);
    });
}

void SoapMessage::WriteAnsiString(const QString &name, const QByteArray &v, int) {
    text(name, text::fromAnsiChecked(v));
}

void SoapMessage::ReadAnsiString(const QString &name, QByteArray &v, int id, int) {
    readParam(name, [&] {
        bool present;
        v = text::toAnsiChecked(requireText(name, id, present));
    });
}

void SoapMessage::WriteInteger(const QString &name, qint32 v) { text(name, QString::number(v)); }

// An absent or nil value reads as 0. Present text must parse once trimmed, so " 42 " gives 42,
// while empty text fails toInt and throws.
void SoapMessage::ReadInteger(const QString &name, qint32 &v) {
    readParam(name, [&] {
        bool present, ok = true;
        const QString t = requireText(name, -1, present).trimmed();
        v = present ? t.toInt(&ok) : 0;
        if (!ok) throw kesta::ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(t.left(40)));
    });
}

void SoapMessage::WriteInt64(const QString &name, qint64 v) { text(name, QString::number(v)); }

// Same rules as ReadInteger, but with a 64-bit range.
void SoapMessage::ReadInt64(const QString &name, qint64 &v) {
    readParam(name, [&] {
        bool present, ok = true;
        const QString t = requireText(name, -1, present).trimmed();
        v = present ? t.toLongLong(&ok) : 0;
        if (!ok) throw kesta::ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(t.left(40)));
    });
}

void SoapMessage::WriteBoolean(const QString &name, bool v) {
    text(name, v ? QStringLiteral("true") : QStringLiteral("false"));
}

// Only true, 1, false and 0 are accepted, case-sensitively and after trimming, so "True" throws;
// an absent or nil value reads as false.
void SoapMessage::ReadBoolean(const QString &name, bool &v) {
    readParam(name, [&] {
        bool present;
        const QString t = requireText(name, -1, present).trimmed();
        if (!present)
            v = false;
        else if (t == QLatin1String("true") || t == QLatin1String("1"))
            v = true;
        else if (t == QLatin1String("false") || t == QLatin1String("0"))
            v = false;
        else
            throw kesta::ConvertError(QStringLiteral("'%1' is not a valid boolean value").arg(t.left(40)));
    });
}

void SoapMessage::WriteDateTime(const QString &name, const QDateTime &v) { text(name, dateTimeText(v)); }

// An absent or nil value gives fromDayCount(0). Text with a Z or an offset is converted to local
// time, and text without one is already local.
void SoapMessage::ReadDateTime(const QString &name, QDateTime &v) {
    readParam(name, [&] {
        bool present;
        const QString t = requireText(name, -1, present).trimmed();
        if (!present) {
            v = fromDayCount(0);
            return;
        }
        QDateTime d = QDateTime::fromString(t, Qt::ISODateWithMs);
        if (!d.isValid())
            throw kesta::ConvertError(QStringLiteral("'%1' is not a valid date and time").arg(t.left(40)));
        if (d.timeSpec() != Qt::LocalTime) d = d.toLocalTime();
        v = d;
    });
}

void SoapMessage::WriteBinary(const QString &name, const Binary *v, int) {
    if (!v) return nilElement(name);
    // Base64 is written as one unbroken run.
    body_ += "<" + name.toUtf8() + ">" + v->bytes().toBase64() + "</" + name.toUtf8() + ">";
}

void SoapMessage::ReadBinary(const QString &name, Binary *&v, int id) {
    readParam(name, [&] {
        bool present;
        QString t = requireText(name, id, present);
        if (!present) {
            v = nullptr;
            return;
        }
        // Whitespace is removed so wrapped base64 still decodes. toLatin1 turns any non-Latin-1
        // character into '?', which then fails the strict decode.
        t.remove(QRegularExpression(QStringLiteral("\\s")));
        auto r = QByteArray::fromBase64Encoding(t.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!r) throw kesta::ConvertError(QStringLiteral("Invalid base64 data"));
        // The caller takes ownership of the new Binary; it stays null when the value is absent or
        // nil.
        v = new Binary(*r);
    });
}

void SoapMessage::WriteStruct(const QString &name, const TROComplexType *v, const TypeInfo &, int) { element(name, v); }

// out is null for an absent or nil element. The new object is held by the unique_ptr until
// ReadComplex finishes, so a throwing read frees it.
void SoapMessage::ReadStruct(const QString &name, const TypeInfo &cls, TROComplexType *&out, int index) {
    readParam(name, [&] {
        out = nullptr;
        const Node *n = find(name, index);
        if (!n || n->nil) return;
        std::unique_ptr<TROComplexType> obj(cls.create());
        within(n, false, [&] { obj->ReadComplex(*this); });
        out = obj.release();
    });
}

void SoapMessage::WriteArray(const QString &name, const TROArray *v, const TypeInfo &) { element(name, v); }

// Arrays are always looked up by name, with index -1, even inside another array.
void SoapMessage::ReadArray(const QString &name, const TypeInfo &cls, TROArray *&out) {
    readParam(name, [&] {
        out = nullptr;
        const Node *n = find(name, -1);
        if (!n || n->nil) return;
        std::unique_ptr<TROComplexType> obj(cls.create());
        auto *arr = dynamic_cast<TROArray *>(obj.get());
        if (!arr) throw ROException(QStringLiteral("%1 is not an array class").arg(cls.name));
        // The array is sized to the number of child elements before the items are read, and the
        // items are then found by position in an array frame.
        arr->Resize(int(n->children.size()));
        within(n, true, [&] { arr->ReadComplex(*this); });
        // obj and arr are the same object, so releasing obj hands ownership to out.
        obj.release();
        out = arr;
    });
}

// ---- WSDL ---------------------------------------------------------------------------------

namespace {

// Built-in names are matched case-insensitively, so "Int64" gives xs:long. Struct and array names
// become tns: references, and every other name falls back to xs:string.
QString xsdType(const LibraryModel &m, const QString &t) {
    const QString l = t.toLower();
    if (l == QLatin1String("widestring") || l == QLatin1String("ansistring") || l == QLatin1String("utf8string"))
        return QStringLiteral("xs:string");
    if (l == QLatin1String("integer")) return QStringLiteral("xs:int");
    if (l == QLatin1String("int64")) return QStringLiteral("xs:long");
    if (l == QLatin1String("boolean")) return QStringLiteral("xs:boolean");
    if (l == QLatin1String("datetime")) return QStringLiteral("xs:dateTime");
    if (l == QLatin1String("double")) return QStringLiteral("xs:double");
    if (l == QLatin1String("binary")) return QStringLiteral("xs:base64Binary");
    if (m.findStruct(t) || m.findArray(t)) return QStringLiteral("tns:") + t;
    return QStringLiteral("xs:string");
}

// Matches the writer, which sends xsi:nil for a null Binary, struct or array.
bool nillable(const LibraryModel &m, const QString &t) {
    return t.compare(QLatin1String("Binary"), Qt::CaseInsensitive) == 0 || m.findStruct(t) || m.findArray(t);
}

struct Op {
    QString name;
    std::vector<RodlParam> in, out;
};

// Result parameters go to the front of out, so a response sequence starts with the result. InOut
// parameters appear in both lists.
std::vector<Op> operationsOf(const RodlService &s) {
    std::vector<Op> ops;
    for (const auto &i : s.interfaces)
        for (const auto &o : i.operations) {
            Op op{o.name, {}, {}};
            for (const auto &p : o.params)
                if (p.flag == QLatin1String("Result")) op.out.push_back(p);
            for (const auto &p : o.params) {
                if (p.flag == QLatin1String("In") || p.flag == QLatin1String("InOut")) op.in.push_back(p);
                if (p.flag == QLatin1String("Out") || p.flag == QLatin1String("InOut")) op.out.push_back(p);
            }
            ops.push_back(std::move(op));
        }
    // The operations every service has.
    const RodlParam clientId{QStringLiteral("ClientID"), QStringLiteral("Widestring"), QStringLiteral("In")};
    const RodlParam types{QStringLiteral("EventTypes"), QStringLiteral("Widestring"), QStringLiteral("In")};
    ops.push_back({QStringLiteral("RegisterEventClient"), {clientId, types}, {}});
    ops.push_back({QStringLiteral("UnregisterEventClient"), {clientId, types}, {}});
    ops.push_back({QStringLiteral("RegisterClient"), {clientId}, {}});
    ops.push_back({QStringLiteral("UnregisterClient"), {clientId}, {}});
    ops.push_back({QStringLiteral("GetEventsData"),
                   {clientId},
                   {{QStringLiteral("Result"), QStringLiteral("Integer"), QStringLiteral("Result")},
                    {QStringLiteral("EventsData"), QStringLiteral("Binary"), QStringLiteral("Out")}}});
    return ops;
}

} // namespace

// All services share one schema. Each operation gets an element named after it and a "Response"
// element, a message for each, and then every service gets its own portType, binding and service
// entries.
QByteArray GenerateWsdl(const LibraryModel &m, const QString &location) {
    QByteArray buf;
    QXmlStreamWriter w(&buf);
    w.setAutoFormatting(true);
    const QString tns = QStringLiteral("urn:") + m.name;
    const QString xs = QStringLiteral("http://www.w3.org/2001/XMLSchema");
    const QString wsdl = QStringLiteral("http://schemas.xmlsoap.org/wsdl/");
    const QString soap = QStringLiteral("http://schemas.xmlsoap.org/wsdl/soap/");
    w.writeStartDocument();
    w.writeNamespace(wsdl, QStringLiteral("wsdl"));
    w.writeNamespace(soap, QStringLiteral("soap"));
    w.writeNamespace(xs, QStringLiteral("xs"));
    w.writeNamespace(tns, QStringLiteral("tns"));
    w.writeStartElement(wsdl, QStringLiteral("definitions"));
    w.writeAttribute(QStringLiteral("name"), m.name);
    w.writeAttribute(QStringLiteral("targetNamespace"), tns);

    auto element = [&](const RodlParam &p, bool array = false) {
        w.writeEmptyElement(xs, QStringLiteral("element"));
        w.writeAttribute(QStringLiteral("name"), p.name);
        w.writeAttribute(QStringLiteral("type"), xsdType(m, p.dataType));
        // Every element is optional, because the reader turns an absent value into its default.
        w.writeAttribute(QStringLiteral("minOccurs"), QStringLiteral("0"));
        if (array) w.writeAttribute(QStringLiteral("maxOccurs"), QStringLiteral("unbounded"));
        if (nillable(m, p.dataType)) w.writeAttribute(QStringLiteral("nillable"), QStringLiteral("true"));
    };
    auto sequence = [&](const std::vector<RodlParam> &ps) {
        w.writeStartElement(xs, QStringLiteral("complexType"));
        w.writeStartElement(xs, QStringLiteral("sequence"));
        for (const auto &p : ps) element(p);
        w.writeEndElement();
        w.writeEndElement();
    };

    w.writeStartElement(wsdl, QStringLiteral("types"));
    w.writeStartElement(xs, QStringLiteral("schema"));
    w.writeAttribute(QStringLiteral("targetNamespace"), tns);
    w.writeAttribute(QStringLiteral("elementFormDefault"), QStringLiteral("qualified"));
    for (const auto &s : m.structs) {
        w.writeStartElement(xs, QStringLiteral("complexType"));
        w.writeAttribute(QStringLiteral("name"), s.name);
        w.writeStartElement(xs, QStringLiteral("sequence"));
        for (const auto &e : s.elements) element(e);
        w.writeEndElement();
        w.writeEndElement();
    }
    for (const auto &a : m.arrays) {
        w.writeStartElement(xs, QStringLiteral("complexType"));
        w.writeAttribute(QStringLiteral("name"), a.name);
        w.writeStartElement(xs, QStringLiteral("sequence"));
        // The item element is named after the element type, while the reader finds items by
        // position and ignores their names.
        element({a.elementType, a.elementType, {}}, true);
        w.writeEndElement();
        w.writeEndElement();
    }
    w.writeStartElement(xs, QStringLiteral("element"));
    w.writeAttribute(QStringLiteral("name"), QStringLiteral("ROClientIDHeader"));
    // Declares the header structure that WriteToStream sends, an ID string inside
    // ROClientIDHeader.
    sequence({{QStringLiteral("ID"), QStringLiteral("Widestring"), {}}});
    w.writeEndElement();
    std::vector<Op> all;
    for (const auto &s : m.services)
        for (auto &o : operationsOf(s)) all.push_back(std::move(o));
    for (const Op &o : all) {
        w.writeStartElement(xs, QStringLiteral("element"));
        w.writeAttribute(QStringLiteral("name"), o.name);
        sequence(o.in);
        w.writeEndElement();
        w.writeStartElement(xs, QStringLiteral("element"));
        w.writeAttribute(QStringLiteral("name"), o.name + QStringLiteral("Response"));
        sequence(o.out);
        w.writeEndElement();
    }
    w.writeEndElement(); // schema
    w.writeEndElement(); // types

    auto message = [&](const QString &name, const QString &elem) {
        w.writeStartElement(wsdl, QStringLiteral("message"));
        w.writeAttribute(QStringLiteral("name"), name);
        w.writeEmptyElement(wsdl, QStringLiteral("part"));
        w.writeAttribute(QStringLiteral("name"), QStringLiteral("parameters"));
        w.writeAttribute(QStringLiteral("element"), QStringLiteral("tns:") + elem);
        w.writeEndElement();
    };
    message(QStringLiteral("ROClientIDHeaderMessage"), QStringLiteral("ROClientIDHeader"));
    for (const Op &o : all) {
        message(o.name + QStringLiteral("Request"), o.name);
        message(o.name + QStringLiteral("Response"), o.name + QStringLiteral("Response"));
    }

    for (const auto &s : m.services) {
        w.writeStartElement(wsdl, QStringLiteral("portType"));
        w.writeAttribute(QStringLiteral("name"), s.name);
        for (const Op &o : operationsOf(s)) {
            w.writeStartElement(wsdl, QStringLiteral("operation"));
            w.writeAttribute(QStringLiteral("name"), o.name);
            w.writeEmptyElement(wsdl, QStringLiteral("input"));
            w.writeAttribute(QStringLiteral("message"), QStringLiteral("tns:") + o.name + QStringLiteral("Request"));
            w.writeEmptyElement(wsdl, QStringLiteral("output"));
            w.writeAttribute(QStringLiteral("message"), QStringLiteral("tns:") + o.name + QStringLiteral("Response"));
            w.writeEndElement();
        }
        w.writeEndElement();

        w.writeStartElement(wsdl, QStringLiteral("binding"));
        w.writeAttribute(QStringLiteral("name"), s.name + QStringLiteral("Binding"));
        w.writeAttribute(QStringLiteral("type"), QStringLiteral("tns:") + s.name);
        w.writeEmptyElement(soap, QStringLiteral("binding"));
        w.writeAttribute(QStringLiteral("style"), QStringLiteral("document"));
        w.writeAttribute(QStringLiteral("transport"), QStringLiteral("http://schemas.xmlsoap.org/soap/http"));
        for (const Op &o : operationsOf(s)) {
            w.writeStartElement(wsdl, QStringLiteral("operation"));
            w.writeAttribute(QStringLiteral("name"), o.name);
            w.writeEmptyElement(soap, QStringLiteral("operation"));
            // For example, an operation Sum on service Calc in library Lib gets soapAction
            // "urn:Lib-Calc#Sum".
            w.writeAttribute(QStringLiteral("soapAction"), tns + QLatin1Char('-') + s.name + QLatin1Char('#') + o.name);
            w.writeAttribute(QStringLiteral("style"), QStringLiteral("document"));
            // The client-ID header is declared on both the request and the response.
            for (const char *dir : {"input", "output"}) {
                w.writeStartElement(wsdl, QLatin1String(dir));
                w.writeEmptyElement(soap, QStringLiteral("header"));
                w.writeAttribute(QStringLiteral("message"), QStringLiteral("tns:ROClientIDHeaderMessage"));
                w.writeAttribute(QStringLiteral("part"), QStringLiteral("parameters"));
                w.writeAttribute(QStringLiteral("use"), QStringLiteral("literal"));
                w.writeEmptyElement(soap, QStringLiteral("body"));
                w.writeAttribute(QStringLiteral("use"), QStringLiteral("literal"));
                w.writeEndElement();
            }
            w.writeEndElement();
        }
        w.writeEndElement();

        w.writeStartElement(wsdl, QStringLiteral("service"));
        w.writeAttribute(QStringLiteral("name"), s.name + QStringLiteral("Service"));
        w.writeStartElement(wsdl, QStringLiteral("port"));
        w.writeAttribute(QStringLiteral("name"), s.name + QStringLiteral("Port"));
        w.writeAttribute(QStringLiteral("binding"), QStringLiteral("tns:") + s.name + QStringLiteral("Binding"));
        w.writeEmptyElement(soap, QStringLiteral("address"));
        // The endpoint address is written exactly as the caller gives it, once for each service.
        w.writeAttribute(QStringLiteral("location"), location);
        w.writeEndElement();
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndDocument();
    return buf;
}

} // namespace remoting
