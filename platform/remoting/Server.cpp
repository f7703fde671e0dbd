#include "platform/remoting/Server.h"

#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Rodl.h"
#include "platform/remoting/Service.h"
#include "platform/remoting/SoapMessage.h"
#include "platform/remoting/XmlLimits.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

#include <cstring>
#include <httplib.h>

namespace remoting {

namespace {
// Reads the request into msg, runs it and answers with msg in its own format.
// With split, a binary answer comes as its header and its values, which the
// endpoint sends one after the other: a large value (a file part) is not copied
// once more to join them.
Reply handle(IROMessage &msg, const QByteArray &body, bool split = false) {
    try {
        msg.ReadFromStream(body);
        ProcessMessage(msg);
    } catch (const kesta::Exception &e) {
        msg.WriteException(e.className(), e.message());
    }
    Reply r;
    auto *bin = split ? dynamic_cast<BinMessage *>(&msg) : nullptr;
    if (bin) {
        r.head = bin->headerBytes();
        r.body = bin->body();
    } else {
        r.body = msg.WriteToStream();
    }
    r.status = msg.kind() == MessageKind::Exception ? 500 : 200;
    r.contentType = msg.contentType();
    return r;
}
} // namespace

Reply HandleBinRequest(const QByteArray &body) {
    BinMessage msg{IROMessage::Incoming{}};
    return handle(msg, body);
}

Reply HandleSoapRequest(const QByteArray &body, const LibraryModel *model) {
    const QString lib = model ? model->name : QStringLiteral("HTTPChatLibrary");
    const QString svc = model && !model->services.empty() ? model->services.front().name : QStringLiteral("HTTPChatService");
    SoapMessage msg(lib, svc);
    return handle(msg, body);
}

namespace {

// A SOAP Sum or GetServerTime is a few hundred bytes.
constexpr size_t kMaxQuickSoapBytes = 4096;

// The request's body as the engine holds it: read in place, not copied. The
// message reads it only while the handler runs.
QByteArray bodyOf(const httplib::Request &req) {
    return QByteArray::fromRawData(req.body.data(), qsizetype(req.body.size()));
}

// The operation a binary request names, read from its header alone.
QString binOperation(const std::string &body) {
    if (body.size() < 24 || quint8(body[5]) != quint8(MessageKind::Request))
        return {};
    std::size_t pos = 24;
    QString name;
    for (int i = 0; i < 3; ++i) {
        if (pos >= body.size()) return {};
        const std::size_t n = quint8(body[pos++]);
        if (body.size() - pos < n) return {};
        if (i == 2) name = QString::fromUtf8(body.data() + pos, qsizetype(n));
        pos += n;
    }
    return name;
}

// The operation a SOAP request names: the first element inside its Body.
QString soapOperation(const std::string &body) {
    // This runs on an I/O thread: only small documents that the parser can read
    // in linear time are looked into; anything else goes to a worker, which
    // refuses what it must.
    if (body.size() > kMaxQuickSoapBytes) return {};
    const QByteArray bytes = QByteArray::fromRawData(body.data(), qsizetype(body.size()));
    if (maxAttributesPerElement(bytes) > kMaxXmlAttributes) return {};
    QXmlStreamReader xml(bytes);
    bool inBody = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (inBody) return xml.name().toString();
        inBody = xml.name() == QLatin1String("Body");
    }
    return {};
}

void send(httplib::Response &res, const Reply &r) {
    res.status = r.status;
    HttpServer::setBody(res, r.head, r.body, r.contentType.toStdString());
}
} // namespace

TROServer::TROServer() : quick_{QStringLiteral("Sum"), QStringLiteral("GetServerTime")} {}

void TROServer::setQuickOperations(const QStringList &names) { quick_ = QSet<QString>(names.begin(), names.end()); }

bool TROServer::isQuick(const QString &operation) const { return !operation.isEmpty() && quick_.contains(operation); }
TROServer::~TROServer() { http_.setActive(false); }

void TROServer::setServiceDefinition(const QByteArray &rodl) {
    rodl_ = rodl;
    model_ = std::make_shared<LibraryModel>(LibraryModel::parse(rodl));
}

void TROServer::addBinDispatcher(const QString &path, const QString &name) {
    HttpServer::Dispatcher d;
    d.name = name;
    d.path = path;
    d.post = [](const httplib::Request &req, httplib::Response &res) {
        BinMessage msg{IROMessage::Incoming{}};
        send(res, handle(msg, bodyOf(req), true));
    };
    d.quick = [this](const httplib::Request &req) { return isQuick(binOperation(req.body)); };
    d.get = [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(rodl_.constData(), size_t(rodl_.size()), "text/xml; charset=utf-8");
    };
    http_.addDispatcher(std::move(d));
}

void TROServer::addSoapDispatcher(const QString &path, const QString &name) {
    HttpServer::Dispatcher d;
    d.name = name;
    d.path = path;
    d.post = [this](const httplib::Request &req, httplib::Response &res) {
        send(res, HandleSoapRequest(bodyOf(req), model_.get()));
    };
    d.quick = [this](const httplib::Request &req) { return isQuick(soapOperation(req.body)); };
    // GET, with or without "?wsdl": the WSDL, addressed as the client reached us.
    d.get = [this, path](const httplib::Request &req, httplib::Response &res) {
        if (!model_) {
            res.status = 404;
            res.set_content("No service definition\n", "text/plain; charset=utf-8");
            return;
        }
        QString host = QString::fromStdString(req.get_header_value("Host"));
        if (host.isEmpty() || host.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9.:\\[\\]_-]"))))
            host = QStringLiteral("localhost:%1").arg(http_.port());
        const QByteArray wsdl = GenerateWsdl(*model_, QStringLiteral("http://%1/%2").arg(host, path));
        res.set_content(wsdl.constData(), size_t(wsdl.size()), "text/xml; charset=utf-8");
    };
    http_.addDispatcher(std::move(d));
}

} // namespace remoting
