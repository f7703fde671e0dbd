#include "platform/remoting/HttpServer.h"

#include "platform/Exception.h"

#include <httplib.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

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

// The library's workers wait up to the keep-alive timeout for the next request
// of an idle client, and stopping waits for them. Closing the read side of
// every connection accepted on our port ends those waits at once; a request
// being served still gets its response.
void endIdleConnections(int port) {
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent *e = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        struct stat st;
        if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
        sockaddr_storage local{};
        socklen_t llen = sizeof local;
        if (::getsockname(int(fd), reinterpret_cast<sockaddr *>(&local), &llen) != 0) continue;
        int localPort = -1;
        if (local.ss_family == AF_INET) localPort = ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port);
        else if (local.ss_family == AF_INET6) localPort = ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port);
        if (localPort == port) ::shutdown(int(fd), SHUT_RD);
    }
    ::closedir(dir);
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

void HttpServer::route(const std::vector<Dispatcher> &ds, const httplib::Request &req, httplib::Response &res,
                       bool isPost) {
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
    auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
    srv->set_socket_options([listening](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        *listening = sock;
    });
    const int workers = workers_;
    srv->new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    srv->set_payload_max_length(maxBody_);
    srv->set_read_timeout(readTimeout_, 0);
    srv->set_write_timeout(writeTimeout_, 0);
    srv->set_keep_alive_timeout(keepAlive_);
    srv->set_keep_alive_max_count(100000);
    // The dispatchers as they stand at activation, shared read-only by the workers.
    auto ds = std::make_shared<const std::vector<Dispatcher>>(dispatchers_);
    srv->Post(".*", [ds](const httplib::Request &q, httplib::Response &r) { route(*ds, q, r, true); });
    srv->Get(".*", [ds](const httplib::Request &q, httplib::Response &r) { route(*ds, q, r, false); });
    // The library answers refusals (413 for a body above the limit, 400 for a
    // broken request) with an empty body; say why.
    const std::size_t limit = maxBody_;
    srv->set_error_handler(httplib::Server::HandlerWithResponse([limit](const httplib::Request &, httplib::Response &r) {
        if (!r.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string text;
        if (r.status == 413)
            text = "Request body larger than the limit of " + std::to_string(limit) + " bytes\n";
        else
            text = "HTTP error " + std::to_string(r.status) + "\n";
        r.set_content(text, "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    }));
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
    // The library listens with a backlog of 5: a burst of clients connecting at
    // once overflows it and some of them fail. Listening again widens the queue.
    if (*listening != INVALID_SOCKET) ::listen(*listening, SOMAXCONN);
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
    int port;
    {
        std::lock_guard lock(mutex_);
        if (!server_) return;
        srv = std::move(server_);
        th = std::move(thread_);
        port = port_;
    }
    srv->stop();
    endIdleConnections(port);
    if (th.joinable()) th.join();
}

} // namespace remoting
