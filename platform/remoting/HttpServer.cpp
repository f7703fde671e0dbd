#include "platform/remoting/HttpServer.h"

#include "platform/Exception.h"

#include <httplib.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace remoting {

namespace {

bool equalsNoCase(const std::string &a, const QString &b) {
    return QString::fromUtf8(a).compare(b, Qt::CaseInsensitive) == 0;
}

// "/Bin", "/bin/", "/BIN?x" all name the dispatcher path "Bin".
std::string firstSegment(const std::string &path) {
    std::size_t start = 0;
    while (start < path.size() && path[start] == '/') ++start;
    std::size_t end = path.find_first_of("/?", start);
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

void HttpServer::setPort(int port) {
    std::lock_guard lock(mutex_);
    port_ = port;
}

void HttpServer::setWorkerCount(int n) {
    std::lock_guard lock(mutex_);
    workers_ = n > 0 ? n : 1;
}

void HttpServer::setMaxRequestBody(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    maxBody_ = bytes;
}

void HttpServer::setTimeouts(int readSeconds, int writeSeconds, int keepAliveSeconds) {
    std::lock_guard lock(mutex_);
    readTimeout_ = readSeconds;
    writeTimeout_ = writeSeconds;
    keepAlive_ = keepAliveSeconds;
}

void HttpServer::addDispatcher(Dispatcher d) {
    std::lock_guard lock(mutex_);
    dispatchers_.push_back(std::move(d));
}

std::vector<HttpServer::Dispatcher> HttpServer::dispatchers() const {
    std::lock_guard lock(mutex_);
    return dispatchers_;
}

bool HttpServer::active() const {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
}

void HttpServer::setActive(bool on) {
    if (on)
        start();
    else
        stop();
}

const char *HttpServer::clientAccessPolicy() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<access-policy><cross-domain-access><policy>"
           "<allow-from http-request-headers=\"*\"><domain uri=\"*\"/></allow-from>"
           "<grant-to><resource path=\"/\" include-subpaths=\"true\"/></grant-to>"
           "</policy></cross-domain-access></access-policy>\n";
}

const char *HttpServer::crossDomainPolicy() {
    return "<?xml version=\"1.0\"?>\n"
           "<cross-domain-policy><allow-access-from domain=\"*\"/>"
           "<allow-http-request-headers-from domain=\"*\" headers=\"*\"/></cross-domain-policy>\n";
}

void HttpServer::route(const httplib::Request &req, httplib::Response &res, bool isPost) const {
    const std::string seg = firstSegment(req.path);
    if (!isPost) {
        if (equalsNoCase(seg, QStringLiteral("clientaccesspolicy.xml"))) {
            res.set_content(clientAccessPolicy(), "text/xml; charset=utf-8");
            return;
        }
        if (equalsNoCase(seg, QStringLiteral("crossdomain.xml"))) {
            res.set_content(crossDomainPolicy(), "text/xml; charset=utf-8");
            return;
        }
    }
    std::vector<Dispatcher> ds = dispatchers();
    for (const Dispatcher &d : ds) {
        if (!d.enabled || !equalsNoCase(seg, d.path)) continue;
        const Handler &h = isPost ? d.post : d.get;
        if (!h) {
            res.status = 405;
            res.set_content("Method not allowed on this path\n", "text/plain; charset=utf-8");
            return;
        }
        h(req, res);
        return;
    }
    res.status = 404;
    res.set_content("No dispatcher for this path\n", "text/plain; charset=utf-8");
}

void HttpServer::start() {
    std::lock_guard lock(mutex_);
    if (server_) return;
    auto srv = std::make_unique<httplib::Server>();
    srv->set_tcp_nodelay(true);
    // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let us bind a
    // port another server already listens on, and the clash would go unnoticed.
    srv->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const int workers = workers_;
    srv->new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    srv->set_payload_max_length(maxBody_);
    srv->set_read_timeout(readTimeout_, 0);
    srv->set_write_timeout(writeTimeout_, 0);
    srv->set_keep_alive_timeout(keepAlive_);
    srv->set_keep_alive_max_count(100000);
    srv->Post(".*", [this](const httplib::Request &q, httplib::Response &r) { route(q, r, true); });
    srv->Get(".*", [this](const httplib::Request &q, httplib::Response &r) { route(q, r, false); });
    srv->set_exception_handler([](const httplib::Request &, httplib::Response &r, std::exception_ptr ep) {
        QString text = QStringLiteral("Internal error");
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            text = kesta::messageOf(e);
        } catch (...) {
        }
        r.status = 500;
        r.set_content(text.toStdString(), "text/plain; charset=utf-8");
    });

    if (!srv->bind_to_port("0.0.0.0", port_)) {
        // A bound-but-never-listened server would keep its socket: nothing was bound here.
        throw kesta::Exception(
            QStringLiteral("Could not bind socket. Address and port are already in use or not available: %1")
                .arg(port_),
            QStringLiteral("EIdCouldNotBindSocket"));
    }
    httplib::Server *raw = srv.get();
    server_ = std::move(srv);
    thread_ = std::thread([raw] { raw->listen_after_bind(); });
    // stop() only takes effect once the listening loop runs; wait for it so that
    // a stop right after a start cannot hang.
    for (int i = 0; i < 25000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void HttpServer::stop() {
    std::unique_ptr<httplib::Server> srv;
    std::thread th;
    {
        std::lock_guard lock(mutex_);
        if (!server_) return;
        srv = std::move(server_);
        th = std::move(thread_);
    }
    srv->stop();
    if (th.joinable()) th.join();
}

} // namespace remoting
