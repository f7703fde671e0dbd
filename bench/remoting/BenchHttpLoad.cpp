// The endpoint under load from outside the process: wrk with 64 keep-alive
// connections posting a binary Sum and a SOAP Sum, beside a bare libmicrohttpd
// POST echo with the same engine settings (epoll, one I/O thread per core) in
// the same run. Then the endpoint's memory idle and with 10,000 kept-alive idle
// connections (opened by a child process).
//   bench_http_load [seconds per run = 5] [connections = 64]
#include "BenchService.h"

#include "platform/remoting/SoapMessage.h"

#include <microhttpd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

using namespace bench;

namespace {

constexpr int kIdleConnections = 10000;

// ---- the bare echo ---------------------------------------------------------------

struct EchoBody {
    std::string data;
};

MHD_Result echo(void *, MHD_Connection *c, const char *, const char *, const char *, const char *upload,
                size_t *uploadSize, void **ctx) {
    auto *b = static_cast<EchoBody *>(*ctx);
    if (!b) {
        *ctx = new EchoBody;
        return MHD_YES;
    }
    if (*uploadSize) {
        b->data.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    MHD_Response *r = MHD_create_response_from_buffer(b->data.size(), b->data.data(), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, "Content-Type", "application/octet-stream");
    const MHD_Result ok = MHD_queue_response(c, 200, r);
    MHD_destroy_response(r);
    return ok;
}

void echoDone(void *, MHD_Connection *, void **ctx, MHD_RequestTerminationCode) {
    delete static_cast<EchoBody *>(*ctx);
    *ctx = nullptr;
}

MHD_Daemon *startEcho(int port) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO, quint16(port),
                            nullptr, nullptr, &echo, nullptr, MHD_OPTION_THREAD_POOL_SIZE, cores,
                            MHD_OPTION_CONNECTION_MEMORY_LIMIT, std::size_t(16 * 1024),
                            MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_NOTIFY_COMPLETED, &echoDone, nullptr,
                            MHD_OPTION_END);
}

// ---- wrk -------------------------------------------------------------------------

// CPU time of this process so far, in microseconds.
double cpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

struct Load {
    double rps = 0;
    double cpuPerRequest = 0;   // µs of this process's CPU
    QString latency;   // 50% and 99%
    long bad = 0;      // answers other than 2xx/3xx, and socket errors
};

Load wrk(const QString &url, const QString &script, int seconds, int connections) {
    QProcess p;
    const double cpu0 = cpuMicros();
    p.start(QStringLiteral("wrk"), {QStringLiteral("-t4"), QStringLiteral("-c%1").arg(connections),
                                    QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--latency"),
                                    QStringLiteral("-s"), script, url});
    p.waitForFinished(seconds * 1000 + 30000);
    const double cpu = cpuMicros() - cpu0;
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    Load l;
    auto grab = [&](const QString &re) {
        const auto m = QRegularExpression(re).match(out);
        return m.hasMatch() ? m.captured(1) : QString();
    };
    l.rps = grab(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).toDouble();
    const double requests = grab(QStringLiteral("(\\d+) requests in")).toDouble();
    l.cpuPerRequest = requests > 0 ? cpu / requests : 0;
    l.latency = grab(QStringLiteral("50%\\s+(\\S+)")) + QLatin1Char('/') + grab(QStringLiteral("99%\\s+(\\S+)"));
    l.bad = grab(QStringLiteral("Non-2xx or 3xx responses:\\s+(\\d+)")).toLong();
    const auto errs = QRegularExpression(QStringLiteral("Socket errors: connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)")).match(out);
    if (errs.hasMatch())
        for (int i = 1; i <= 4; ++i) l.bad += errs.captured(i).toLong();
    if (l.rps == 0) std::fprintf(stderr, "wrk said:\n%s\n%s\n", qPrintable(out), p.readAllStandardError().constData());
    return l;
}

// A wrk script that posts the body as 64 clients would: the client identifier
// (binary: the last byte of its GUID, SOAP: the last two digits in the header)
// differs from request to request, as it does between the agents' clients.
QString writeScript(const QTemporaryDir &dir, const QString &name, const QByteArray &body, const char *type,
                    const char *kind) {
    const QString bodyFile = dir.filePath(name + QStringLiteral(".body"));
    QFile b(bodyFile);
    b.open(QIODevice::WriteOnly);
    b.write(body);
    b.close();
    const QString script = dir.filePath(name + QStringLiteral(".lua"));
    QFile s(script);
    s.open(QIODevice::WriteOnly);
    const std::string k = kind, t = type;
    const std::string lua =
        "local f = io.open(\"" + bodyFile.toStdString() + "\", \"rb\")\nlocal base = f:read(\"*a\")\nf:close()\n"
        "local reqs = {}\nlocal n = 0\n"
        "function init(args)\n"
        "  for i = 0, 63 do\n"
        "    local b = base\n"
        "    if \"" + k + "\" == \"bin\" then b = base:sub(1, 23) .. string.char(i) .. base:sub(25) end\n"
        "    if \"" + k + "\" == \"soap\" then b = base:gsub(\"%x%x</t:ID>\", string.format(\"%02x</t:ID>\", i), 1) end\n"
        "    reqs[#reqs + 1] = wrk.format(\"POST\", nil, {[\"Content-Type\"] = \"" + t + "\"}, b)\n"
        "  end\n"
        "end\n"
        "function request()\n  n = n + 1\n  return reqs[n % #reqs + 1]\nend\n";
    s.write(lua.data(), qint64(lua.size()));
    return script;
}

// ---- memory ----------------------------------------------------------------------

long rssKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    const auto m = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+)")).match(QString::fromLatin1(f.readAll()));
    return m.captured(1).toLong();
}

// The child: given the endpoint's port opens the idle connections, each after
// one Sum, says how many it holds and keeps them until told to end.
[[noreturn]] void idleClients(int in, int out, const std::string &request) {
    int port = 0;
    if (::read(in, &port, sizeof port) != sizeof port) _exit(1);
    char c;
    std::vector<int> fds;
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) break;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) break;
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
        fds.push_back(fd);
    }
    const int n = int(fds.size());
    if (::write(out, &n, sizeof n) != sizeof n) _exit(1);
    (void)::read(in, &c, 1);
    _exit(0);
}

} // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 64;

    // Clients that keep their identifier, as the proxies do: one session each.
    const QUuid clientId = QUuid::createUuid();
    BinMessage probe;
    probe.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("Sum"));
    probe.ClientID = clientId;
    probe.WriteInteger(QStringLiteral("A"), 20);
    probe.WriteInteger(QStringLiteral("B"), 22);
    const QByteArray bin = probe.WriteToStream();
    const std::string rawSum = "POST /Bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bin.size()) +
                               "\r\n\r\n" + bin.toStdString();

    // Forked before any thread starts, so the child inherits no lock held.
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 2;
    const pid_t child = ::fork();
    if (child == 0) idleClients(toChild[0], fromChild[1], rawSum);

    QCoreApplication app(argc, argv);
    SessionManager sessions;
    EventRepository events(&sessions);
    registerFactory(&sessions, &events);
    TROServer server;
    server.setServiceDefinition(HTTPChatLibraryRodl());
    server.addBinDispatcher();
    server.addSoapDispatcher();
    HttpServer::Limits limits = server.Http().limits();
    limits.maxConnections = kIdleConnections + 1000;
    limits.maxPerAddress = kIdleConnections + 1000;
    limits.idleSeconds = 600;
    limits.requestSeconds = 600;
    server.Http().setLimits(limits);
    const int port = testsupport::activateOnFreePort(server);
    // The bare echo: a port taken after the look fails the start; another then.
    int echoPort = 0;
    MHD_Daemon *bare = nullptr;
    for (int attempt = 0; attempt < 20 && !bare; ++attempt) bare = startEcho(echoPort = testsupport::freePort());
    if (!bare) return 2;

    const QByteArray soap =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:t=\"urn:HTTPChatLibrary\"><s:Header><t:ROClientIDHeader><t:ID>" +
        guidText(clientId).toUtf8() +
        "</t:ID></t:ROClientIDHeader></s:Header><s:Body><t:Sum><t:A>20</t:A><t:B>22</t:B></t:Sum></s:Body></s:Envelope>";
    QTemporaryDir dir;
    const QString binScript = writeScript(dir, QStringLiteral("bin"), bin, "application/octet-stream", "bin");
    const QString soapScript = writeScript(dir, QStringLiteral("soap"), soap, "text/xml; charset=utf-8", "soap");
    const QString echoUrl = QStringLiteral("http://127.0.0.1:%1/Echo").arg(echoPort);

    std::printf("wrk, %d keep-alive connections, %d s per run, best of 3 alternating runs\n", connections, seconds);
    std::printf("%-16s %11s %9s %11s %9s %7s %18s %5s\n", "", "echo req/s", "echo CPU", "req/s", "CPU", "ratio",
                "p50/p99", "bad");
    struct Row {
        const char *name;
        QString url, script;
        const QByteArray &body;
        const char *type;
        double target;
    };
    const Row rows[] = {
        {"Sum over /Bin", QStringLiteral("http://127.0.0.1:%1/Bin").arg(port), binScript, bin, "application/octet-stream", 0.8},
        {"Sum over /SOAP", QStringLiteral("http://127.0.0.1:%1/SOAP").arg(port), soapScript, soap, "text/xml; charset=utf-8", 0.5},
    };
    bool met = true;
    for (const Row &r : rows) {
        // The echo carries a body of the same size.
        const QString echoScript = writeScript(dir, QStringLiteral("echo"), r.body, r.type, "echo");
        Load e, s;
        for (int round = 0; round < 3; ++round) {
            const Load a = wrk(echoUrl, echoScript, seconds, connections);
            const Load b = wrk(r.url, r.script, seconds, connections);
            if (a.rps > e.rps) e = a;
            if (b.rps > s.rps) s = b;
        }
        const double ratio = e.rps > 0 ? s.rps / e.rps : 0;
        std::printf("%-16s %11.0f %7.1fus %11.0f %7.1fus %7.2f %18s %5ld  target %.1fx: %s\n", r.name, e.rps,
                    e.cpuPerRequest, s.rps, s.cpuPerRequest, ratio, qPrintable(s.latency), s.bad, r.target,
                    ratio >= r.target ? "met" : "MISSED");
        met = met && ratio >= r.target && s.bad == 0;
    }
    MHD_stop_daemon(bare);

    const long idle = rssKiB();
    (void)!::write(toChild[1], &port, sizeof port);
    int held = 0;
    (void)!::read(fromChild[0], &held, sizeof held);
    for (int i = 0; i < 200 && server.Http().connectionCount() < held; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int open = server.Http().connectionCount();
    const long loaded = rssKiB();
    std::printf("\nmemory (resident): idle %.1f MiB; with %d kept-alive idle connections %.1f MiB (%.1f KiB each)\n",
                idle / 1024.0, open, loaded / 1024.0, open ? double(loaded - idle) / open : 0.0);
    const char end = 'e';
    (void)!::write(toChild[1], &end, 1);
    ::waitpid(child, nullptr, 0);
    server.setActive(false);
    UnregisterClassFactory(kHTTPChatServiceName);
    return met ? 0 : 1;
}
