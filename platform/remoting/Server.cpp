#include "platform/remoting/Server.h"

#include "platform/remoting/BinMessage.h"
#include "platform/remoting/FileBytes.h"
#include "platform/remoting/Rodl.h"
#include "platform/remoting/Service.h"
#include "platform/remoting/SoapMessage.h"
#include "platform/remoting/XmlLimits.h"
#include "platform/text/AsciiCase.h"

#include <QRegularExpression>

#include <algorithm>
#include <string_view>

namespace remoting {

namespace {
// Reads the request into msg and runs it; the answer, or the exception, is
// then in msg.
void run(IROMessage &msg, const QByteArray &body) {
    try {
        msg.ReadFromStream(body);
        ProcessMessage(msg);
    } catch (const kesta::Exception &e) {
        msg.WriteException(e.className(), e.message());
    }
}

int statusOf(const IROMessage &msg) { return msg.kind() == MessageKind::Exception ? 500 : 200; }

Reply handle(IROMessage &msg, const QByteArray &body) {
    run(msg, body);
    Reply r;
    r.body = msg.WriteToStream();
    r.status = statusOf(msg);
    r.contentType = msg.contentType();
    return r;
}

// A binary answer as the endpoint sends it: the header, then the values, with
// those held elsewhere sent from where they lie between them (a file's pages,
// the shared event log). A large value (a file part, a data packet, a batch of
// events) is not copied once more to join them.
void sendBin(BinMessage &msg, http::Response &res) {
    using Piece = http::Response::Piece;
    std::vector<Piece> pieces;
    auto head = std::make_shared<const QByteArray>(msg.headerBytes());
    pieces.push_back({head->constData(), std::size_t(head->size()), head, false});
    auto body = std::make_shared<const QByteArray>(msg.body());
    qsizetype from = 0;
    auto bodyUpTo = [&](qsizetype to) {
        if (to > from) pieces.push_back({body->constData() + from, std::size_t(to - from), body, false});
        from = to;
    };
    for (const BinMessage::Span &s : msg.spans()) {
        bodyUpTo(s.at);
        if (s.file) {
            pieces.push_back({s.file->mapped(), std::size_t(s.file->size()), s.file, true});
        } else if (!s.chain.empty()) {
            auto chain = std::make_shared<const ByteChain>(s.chain); // keeps what its pieces point into
            for (const ByteChain::Piece &p : chain->pieces()) pieces.push_back({p.data, p.size, chain, false});
        }
    }
    bodyUpTo(body->size());
    res.status = statusOf(msg);
    res.setPieces(std::move(pieces), msg.contentType().toStdString());
}

QString serviceOf(const LibraryModel &model) {
    return model.services.empty() ? QString() : model.services.front().name;
}
} // namespace

Reply HandleBinRequest(const QByteArray &body, const std::string &origin) {
    BinMessage msg{IROMessage::Incoming{}};
    msg.Origin = origin;
    return handle(msg, body);
}

Reply HandleSoapRequest(const QByteArray &body, const LibraryModel &model, const std::string &origin) {
    SoapMessage msg(model.name, serviceOf(model));
    msg.Origin = origin;
    return handle(msg, body);
}

namespace {

// The largest SOAP document read on an I/O thread: a call of an operation that
// touches only memory is a few hundred bytes.
constexpr size_t kMaxInPlaceSoapBytes = 4096;

const char *kClientAccessPolicy = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                  "<access-policy><cross-domain-access><policy>"
                                  "<allow-from http-request-headers=\"*\"><domain uri=\"*\"/></allow-from>"
                                  "<grant-to><resource path=\"/\" include-subpaths=\"true\"/></grant-to>"
                                  "</policy></cross-domain-access></access-policy>\n";

const char *kCrossDomainPolicy =
    "<?xml version=\"1.0\"?>\n"
    "<cross-domain-policy><allow-access-from domain=\"*\"/>"
    "<allow-http-request-headers-from domain=\"*\" headers=\"*\"/></cross-domain-policy>\n";

// "/Bin", "/bin/", "/BIN?x" all name the dispatcher path "Bin".
std::string firstSegment(const std::string &path) {
    std::size_t start = 0;
    while (start < path.size() && path[start] == '/') ++start;
    std::size_t end = path.find_first_of("/?", start);
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The request's body as the engine holds it: read in place, not copied. The
// message reads it only while the handler runs.
QByteArray bodyOf(const http::Request &req) {
    return QByteArray::fromRawData(req.body.data(), qsizetype(req.body.size()));
}

// The interface and operation a binary request names, read in place from its
// header alone (library, interface, message: each a length byte and UTF-8).
std::pair<std::string_view, std::string_view> binOperation(std::string_view body) {
    if (body.size() < 24 || quint8(body[5]) != quint8(MessageKind::Request)) return {};
    std::size_t pos = 24;
    std::string_view names[3];
    for (std::string_view &name : names) {
        if (pos >= body.size()) return {};
        const std::size_t n = quint8(body[pos++]);
        if (body.size() - pos < n) return {};
        name = std::string_view(body.data() + pos, n);
        pos += n;
    }
    return {names[1], names[2]};
}

// Whether a SOAP request may be read on an I/O thread: only small documents
// that the parser reads in linear time. The operation is known once it is
// read; one that may block then goes on on a worker, as read.
bool soapReadableInPlace(std::string_view body) {
    if (body.size() > kMaxInPlaceSoapBytes) return false;
    return maxAttributesPerElement(QByteArray::fromRawData(body.data(), qsizetype(body.size()))) <= kMaxXmlAttributes;
}

void sendReply(IROMessage &msg, http::Response &res) {
    res.status = statusOf(msg);
    res.setBytes(msg.WriteToStream(), msg.contentType().toStdString());
}

void sendText(http::Response &res, int status, const char *text) {
    res.status = status;
    res.setText(text, http::kTextPlain);
}

// One activation's view of the paths: what the engine hands every request to.
class Router : public http::RequestHandler {
public:
    Router(std::vector<TROServer::Dispatcher> ds, std::function<void()> done,
           std::function<void(const QString &)> errorLog)
        : dispatchers_(std::move(ds)), done_(std::move(done)), errorLog_(std::move(errorLog)) {
        for (const TROServer::Dispatcher &d : dispatchers_) paths_.push_back(d.path.toStdString());
    }

    void handle(const http::Request &req, http::Response &res) override {
        const bool isPost = req.method == "POST" || req.method == "PUT";
        const std::string seg = firstSegment(req.path);
        if (!isPost) {
            if (text::sameTextAscii(seg, "clientaccesspolicy.xml")) {
                res.setText(kClientAccessPolicy, http::kTextXml);
                return;
            }
            if (text::sameTextAscii(seg, "crossdomain.xml")) {
                res.setText(kCrossDomainPolicy, http::kTextXml);
                return;
            }
        }
        const TROServer::Dispatcher *d = find(seg);
        if (!d) return sendText(res, 404, "No dispatcher for this path\n");
        const TROServer::Handler &h = isPost ? d->post : d->get;
        if (!h) return sendText(res, 405, "Method not allowed on this path\n");
        h(req, res);
    }

    bool neverBlocks(const http::Request &req) const override {
        const TROServer::Dispatcher *d = find(firstSegment(req.path));
        return d && d->neverBlocks && d->neverBlocks(req);
    }

    void requestDone() override {
        if (done_) done_();
    }

    void reportError(const QString &text) override {
        if (!errorLog_) return;
        try {
            errorLog_(text);
        } catch (...) {
            // Nobody else to tell.
        }
    }

private:
    const TROServer::Dispatcher *find(const std::string &seg) const {
        for (std::size_t i = 0; i < dispatchers_.size(); ++i)
            if (dispatchers_[i].enabled && text::sameTextAscii(seg, paths_[i])) return &dispatchers_[i];
        return nullptr;
    }

    std::vector<TROServer::Dispatcher> dispatchers_;
    std::vector<std::string> paths_; // the dispatchers' paths as requests spell them (UTF-8)
    std::function<void()> done_;
    std::function<void(const QString &)> errorLog_;
};

} // namespace

TROServer::TROServer() = default;

TROServer::~TROServer() { http_.setActive(false); }

// A library a SOAP path serves: its definition, its model, and its service's
// name as the never-blocking operations are looked up by (read on I/O threads
// without a conversion).
struct TROServer::Library {
    explicit Library(const QByteArray &rodl)
        : rodl(rodl), model(LibraryModel::parse(rodl)), service(serviceOf(model).toStdString()) {}
    QByteArray rodl;
    LibraryModel model;
    std::string service;
};

void TROServer::setServiceDefinition(const QByteArray &rodl) {
    rodl_ = rodl;
    library_ = std::make_shared<const Library>(rodl);
}

void TROServer::addDispatcher(Dispatcher d) { dispatchers_.push_back(std::move(d)); }

void TROServer::setRequestDone(std::function<void()> done) { requestDone_ = std::move(done); }

void TROServer::setErrorLog(std::function<void(const QString &)> log) { errorLog_ = std::move(log); }

void TROServer::setActive(bool on) {
    if (on && !http_.active()) {
        // What the services registered now declare, read once for the I/O threads.
        neverBlocking_ = std::make_shared<const NeverBlockingOperations>();
        http_.setHandler(std::make_shared<Router>(dispatchers_, requestDone_, errorLog_));
    }
    http_.setActive(on);
}

void TROServer::addBinDispatcher(const QString &path, const QString &name) {
    Dispatcher d;
    d.name = name;
    d.path = path;
    d.post = [](const http::Request &req, http::Response &res) {
        BinMessage msg{IROMessage::Incoming{}};
        msg.Origin = req.origin;
        // The request's body outlives the call, and the answer goes out piece by piece.
        msg.setInPlace(true);
        run(msg, bodyOf(req));
        sendBin(msg, res);
    };
    d.neverBlocks = [this](const http::Request &req) {
        const auto [interfaceName, operation] = binOperation(req.body);
        return !operation.empty() && neverBlocking_->contains(interfaceName, operation);
    };
    d.get = [this](const http::Request &, http::Response &res) { res.setBytes(rodl_, http::kTextXml); };
    addDispatcher(std::move(d));
}

void TROServer::addSoapDispatcher(const QString &path, const QString &name, const QByteArray &rodl) {
    // A library of its own is read now; the server's at each request (its
    // definition may be set later).
    const std::shared_ptr<const Library> own = rodl.isEmpty() ? nullptr : std::make_shared<const Library>(rodl);
    const auto library = [this, own] { return own ? own.get() : library_.get(); };
    Dispatcher d;
    d.name = name;
    d.path = path;
    d.post = [this, library](const http::Request &req, http::Response &res) {
        const Library *l = library();
        if (!l) return sendText(res, 404, "No service definition\n");
        auto msg = std::make_shared<SoapMessage>(l->model.name, serviceOf(l->model));
        msg->Origin = req.origin;
        try {
            msg->ReadFromStream(bodyOf(req));
        } catch (const kesta::Exception &e) {
            msg->WriteException(e.className(), e.message());
            return sendReply(*msg, res);
        }
        // Known for what it is only now: what may block goes on on a worker,
        // the message as read (its body stays with the request meanwhile).
        if (threadRole() == ThreadRole::Io && !neverBlocking_->contains(msg->interfaceName(), msg->messageName())) {
            res.continueOnWorker([msg](http::Response &rest) {
                ProcessMessage(*msg);
                sendReply(*msg, rest);
            });
            return;
        }
        ProcessMessage(*msg);
        sendReply(*msg, res);
    };
    // Tried on the I/O thread only where the service has operations that may run there.
    d.neverBlocks = [this, library](const http::Request &req) {
        const Library *l = library();
        return l && neverBlocking_->declaresAny(l->service) && soapReadableInPlace(req.body);
    };
    // GET, with or without "?wsdl": the WSDL, addressed as the client reached us.
    d.get = [this, library, own, path](const http::Request &req, http::Response &res) {
        const Library *l = library();
        if (!l) return sendText(res, 404, "No service definition\n");
        if (own && req.hasParam("rodl")) return res.setBytes(l->rodl, http::kTextXml);
        QString host = QString::fromStdString(req.header("Host"));
        static const QRegularExpression odd(QStringLiteral("[^A-Za-z0-9.:\\[\\]_-]"));
        if (host.isEmpty() || host.contains(odd)) host = QStringLiteral("localhost:%1").arg(http_.port());
        res.setBytes(GenerateWsdl(l->model, QStringLiteral("http://%1/%2").arg(host, path)), http::kTextXml);
    };
    addDispatcher(std::move(d));
}

} // namespace remoting
