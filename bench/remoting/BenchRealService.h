#pragma once
// The real service (THTTPChatService and its data module) on the embedded
// database, behind the real endpoint, as the server program runs it: the
// login check on, Bin and SOAP. For the benchmarks; ServerChild runs it in a
// process of its own, so that its memory is a figure of its own and its
// descriptors do not count against the clients'.
#include "BenchHttp.h"

#include "bench/BenchHost.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "platform/remoting/Access.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Session.h"
#include "platform/remoting/SoapMessage.h"
#include "server/database/Database.h"
#include "server/service/HTTPChatLibrary_Intf.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <csignal>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace benchsvc {

struct Options {
    int agents = 100;          // accounts agent0 ... with the password "pw"
    int calltaskRows = 1000;   // rows of calltask, ids from 1
    int connections = 19000;   // the endpoint's caps on connections
    int shareKiB = 0;          // > 0: a file "share.bin" of this size in the folder DownloadFilePart serves
    std::vector<int> cpus;     // ServerChild: the CPUs it runs on (none: those of the parent)
    int statementTimeoutS = 0; // > 0: [SERVICE] StatementTimeout, as the host applies it
};

inline const char *kShareFile = "share.bin";

inline QString agentName(int i) { return QStringLiteral("agent%1").arg(i); }

// The service host on a fresh database in a folder of its own (its home too).
class RealService {
public:
    explicit RealService(const Options &o) {
        norvex::InstallDatabase();
        {
            db::Connection direct(QStringLiteral("benchsetup"));
            direct.setSettings(fresh_.settings);
            db::exec(direct,
                     QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < ? - 1) "
                                    "INSERT INTO tuser (aname, apassword, lineid) "
                                    "SELECT 'agent' || x, 'pw', 8000 + x FROM c"),
                     {std::max(1, o.agents)});
            db::exec(
                direct,
                QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
                               "INSERT INTO calltask (callname, callnumber, address, ots, lineid, creuser, calljg) "
                               "SELECT 'name' || x, '138' || printf('%08d', x), 'No. ' || x || ' Some Road', "
                               "'notes ' || x, 'L' || (x % 10), 'admin', 8 FROM c"),
                {std::max(1, o.calltaskRows)});
        }
        if (o.shareKiB > 0) {
            const QString upload = fresh_.dir.filePath(QStringLiteral("upload"));
            host.setUpdatedir(upload);
            QDir().mkpath(upload);
            QFile share(upload + QLatin1Char('/') + QLatin1String(kShareFile));
            share.open(QIODevice::WriteOnly);
            share.write(QByteArray(1024, 'f').repeated(o.shareKiB));
        }
        host.startDataModule();
        host.makeEventLog();
        remoting::setLoginRequired(true);
        if (o.statementTimeoutS > 0) {
            db::setClientStatementDeadline(std::chrono::seconds(o.statementTimeoutS));
            db::setOwnStatementDeadline(std::chrono::seconds(o.statementTimeoutS));
        }
        remoting::HttpServer::Limits limits = server.Http().limits();
        limits.maxConnections = o.connections;
        limits.maxPerAddress = o.connections;
        limits.idleSeconds = 600;
        limits.requestSeconds = 600;
        server.Http().setLimits(limits);
        testsupport::activateOnFreePort(server);
    }
    int port() const { return server.port(); }
    QString databaseFile() const { return db::Connection::sqliteFile(host.consoleConnectionSettings()); }

    // Sessions that proved agent first ... first + n - 1 and are registered
    // for both sinks, made in place (no Login): their client identifiers.
    // The public addresses of the sessions of these client identifiers (null
    // for one that has none).
    std::vector<QUuid> addressesOf(const std::vector<QUuid> &ids) {
        std::vector<QUuid> out;
        for (const QUuid &id : ids) {
            const auto s = sessions.FindSession(id);
            out.push_back(s ? s->Address() : QUuid());
        }
        return out;
    }

    std::vector<QUuid> agentSessions(int first, int n) {
        std::vector<QUuid> ids;
        for (int i = 0; i < n; ++i) {
            const auto s = sessions.FindOrCreateSession(QUuid());
            s->SetAgent(agentName(first + i));
            sessions.Prove(s);
            events().AddSession(s->Address(), kHTTPChatEventsSink);
            events().AddSession(s->Address(), kHTTPChatServerEventsSink);
            ids.push_back(s->SessionID());
        }
        return ids;
    }

    bench::FreshHost fresh_;
    norvex::ServiceHost &host = fresh_.host;
    remoting::SessionManager &sessions = host.sessions();
    remoting::TROServer &server = host.server();
    remoting::EventRepository &events() { return *host.EventRepository(); }
};

// ---- the service in a process of its own ----------------------------------------------

// Forks at once (call it before any thread starts): the child builds the
// service and serves commands from the parent until told to end.
class ServerChild {
public:
    explicit ServerChild(const Options &o) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) std::exit(2);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Before any thread: the endpoint sizes its loops and workers from
            // the mask; the database pool sized itself from the parent's when
            // the program started, so it is sized again, as a process started
            // on these CPUs would have it.
            if (!o.cpus.empty()) {
                benchhttp::pinTo(o.cpus);
                db::ConnectionPool::setMaxPerDatabase(0);
            }
            serve(o, down[0], up[1]);
        }
        ::close(down[0]);
        ::close(up[1]);
        in_ = up[0];
        out_ = down[1];
        if (!readAll(&port_, sizeof port_)) {
            std::fprintf(stderr, "the service did not start\n");
            std::exit(2);
        }
    }
    ~ServerChild() {
        const char quit = 'q';
        (void)!::write(out_, &quit, 1);
        ::waitpid(pid_, nullptr, 0);
        ::close(in_);
        ::close(out_);
    }

    int pid() const { return pid_; }
    int port() const { return port_; }
    long rssKiB() const { return benchhttp::statusKiB("VmRSS", pid_); }
    long peakKiB() const { return benchhttp::statusKiB("VmHWM", pid_); }
    // The service's own open-file limit, soft and hard, as the kernel holds it.
    std::string openFilesLimit() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/limits");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("Max open files", 0) == 0) {
                std::istringstream in(line.substr(14));
                std::string soft, hard;
                in >> soft >> hard;
                return soft + "/" + hard;
            }
        return "?";
    }
    // From here the peak counts anew.
    void resetPeak() const {
        std::ofstream f("/proc/" + std::to_string(pid_) + "/clear_refs");
        f << "5";
    }

    std::vector<QUuid> agentSessions(int first, int n) {
        const char cmd = 's';
        const int args[2] = {first, n};
        (void)!::write(out_, &cmd, 1);
        (void)!::write(out_, args, sizeof args);
        std::vector<QUuid> ids(std::size_t(std::max(0, n)));
        for (QUuid &id : ids) {
            char raw[16];
            if (!readAll(raw, sizeof raw)) std::exit(2);
            id = QUuid::fromRfc4122(QByteArrayView(raw, 16));
        }
        return ids;
    }
    std::vector<QUuid> addressesOf(const std::vector<QUuid> &ids) {
        const char cmd = 'a';
        const int n = int(ids.size());
        QByteArray raw;
        for (const QUuid &id : ids) raw += id.toRfc4122();
        (void)!::write(out_, &cmd, 1);
        (void)!::write(out_, &n, sizeof n);
        (void)!::write(out_, raw.constData(), size_t(raw.size()));
        std::vector<QUuid> out(ids.size());
        for (QUuid &a : out) {
            char bytes[16];
            if (!readAll(bytes, sizeof bytes)) std::exit(2);
            a = QUuid::fromRfc4122(QByteArrayView(bytes, 16));
        }
        return out;
    }
    // The events the service's log holds, and its bytes.
    std::pair<int, qint64> log() {
        const char cmd = 'l';
        (void)!::write(out_, &cmd, 1);
        std::pair<int, qint64> r{};
        if (!readAll(&r.first, sizeof r.first) || !readAll(&r.second, sizeof r.second)) std::exit(2);
        return r;
    }

private:
    bool readAll(void *p, std::size_t n) const {
        auto *b = static_cast<char *>(p);
        while (n) {
            const ssize_t got = ::read(in_, b, n);
            if (got <= 0) return false;
            b += got;
            n -= std::size_t(got);
        }
        return true;
    }

    [[noreturn]] static void serve(const Options &o, int in, int out) {
        static int argc = 1;
        static char name[] = "bench-service";
        static char *argv[] = {name, nullptr};
        benchhttp::raiseDescriptorLimit();
        QCoreApplication app(argc, argv);
        {
            RealService svc(o);
            const int port = svc.port();
            (void)!::write(out, &port, sizeof port);
            char cmd;
            while (::read(in, &cmd, 1) == 1 && cmd != 'q') {
                if (cmd == 's') {
                    int args[2];
                    if (::read(in, args, sizeof args) != sizeof args) break;
                    QByteArray ids;
                    for (const QUuid &id : svc.agentSessions(args[0], args[1])) ids += id.toRfc4122();
                    (void)!::write(out, ids.constData(), size_t(ids.size()));
                } else if (cmd == 'a') {
                    int n = 0;
                    if (::read(in, &n, sizeof n) != sizeof n) break;
                    std::vector<QUuid> ids(std::size_t(std::max(0, n)));
                    for (QUuid &id : ids) {
                        char raw[16];
                        std::size_t got = 0;
                        while (got < sizeof raw) {
                            const ssize_t k = ::read(in, raw + got, sizeof raw - got);
                            if (k <= 0) std::_Exit(2);
                            got += std::size_t(k);
                        }
                        id = QUuid::fromRfc4122(QByteArrayView(raw, 16));
                    }
                    QByteArray addresses;
                    for (const QUuid &a : svc.addressesOf(ids)) addresses += a.toRfc4122();
                    (void)!::write(out, addresses.constData(), size_t(addresses.size()));
                } else if (cmd == 'l') {
                    const int count = svc.events().LogCount();
                    const qint64 bytes = svc.events().LogBytes();
                    (void)!::write(out, &count, sizeof count);
                    (void)!::write(out, &bytes, sizeof bytes);
                }
            }
        }
        std::fflush(nullptr);
        ::_exit(0);
    }

    int pid_ = -1, port_ = 0, in_ = -1, out_ = -1;
};

// The bare echo in a process of its own, for the runs whose clients need
// every descriptor this process may open.
class EchoChild {
public:
    // cpus: those it runs on (none: the parent's); it runs a loop per each.
    // handOver: the echo hands each request to a worker thread and back
    // (EchoServer).
    explicit EchoChild(const std::vector<int> &cpus = {}, bool handOver = false) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) std::exit(2);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            benchhttp::pinTo(cpus);
            benchhttp::raiseDescriptorLimit();
            {
                benchhttp::EchoServer echo(handOver); // the port it took goes up the pipe
                const int port = echo.port();
                (void)!::write(up[1], &port, sizeof port);
                char c;
                (void)!::read(down[0], &c, 1);
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        if (::read(up[0], &port_, sizeof port_) != sizeof port_) std::exit(2);
        ::close(up[0]);
        out_ = down[1];
    }
    ~EchoChild() {
        const char quit = 'q';
        (void)!::write(out_, &quit, 1);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    EchoChild(const EchoChild &) = delete;
    EchoChild &operator=(const EchoChild &) = delete;
    int port() const { return port_; }
    int pid() const { return pid_; }

private:
    int pid_ = -1, port_ = 0, out_ = -1;
};

// Kept-alive connections held open and waiting by a process of its own (so
// that its descriptors count against neither side): on command it opens n to
// a port, each answered once (`hello`), then holds them silent until told to
// close them (with a reset: the ports are needed again).
class HolderChild {
public:
    explicit HolderChild(std::string hello) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) std::exit(2);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            benchhttp::raiseDescriptorLimit();
            std::unique_ptr<benchhttp::HttpLoad> held;
            char cmd;
            while (::read(down[0], &cmd, 1) == 1 && cmd != 'q') {
                int args[2] = {};
                if (cmd == 'o' && ::read(down[0], args, sizeof args) == sizeof args) {
                    held.reset();
                    held = std::make_unique<benchhttp::HttpLoad>(args[0], args[1], hello);
                    held->abortOnClose();
                } else if (cmd == 'c') {
                    held.reset();
                }
                (void)!::write(up[1], &cmd, 1);
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        in_ = up[0];
        out_ = down[1];
    }
    ~HolderChild() {
        const char quit = 'q';
        (void)!::write(out_, &quit, 1);
        ::waitpid(pid_, nullptr, 0);
        ::close(in_);
        ::close(out_);
    }
    HolderChild(const HolderChild &) = delete;
    HolderChild &operator=(const HolderChild &) = delete;

    // Starts opening n connections to port; done() waits until they are open.
    void open(int port, int n) {
        const char cmd = 'o';
        const int args[2] = {port, n};
        (void)!::write(out_, &cmd, 1);
        (void)!::write(out_, args, sizeof args);
    }
    void close() {
        const char cmd = 'c';
        (void)!::write(out_, &cmd, 1);
    }
    void done() {
        char c;
        if (::read(in_, &c, 1) != 1) std::exit(2);
    }

private:
    int pid_ = -1, in_ = -1, out_ = -1;
};

// ---- requests as the agents' clients send them -----------------------------------------

inline std::string binRequest(const QUuid &client, const QString &operation,
                              const std::function<void(remoting::BinMessage &)> &values = {}) {
    remoting::BinMessage m;
    m.ClientID = client;
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, operation);
    if (values) values(m);
    m.Finalize();
    return m.WriteToStream().toStdString();
}

inline std::string soapRequest(const QUuid &client, const QString &operation,
                               const std::function<void(remoting::IROMessage &)> &values = {}) {
    remoting::SoapMessage m(kHTTPChatLibraryName, kHTTPChatServiceName);
    m.ClientID = client;
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, operation);
    if (values) values(m);
    m.Finalize();
    return m.WriteToStream().toStdString();
}

inline std::string userlogin(const QUuid &client, int agent) {
    return benchhttp::post("/Bin", binRequest(client, QStringLiteral("Userlogin"), [agent](remoting::BinMessage &m) {
                               m.WriteAnsiString(QStringLiteral("username"), agentName(agent).toUtf8());
                               m.WriteAnsiString(QStringLiteral("password"), "pw");
                           }));
}

inline std::string login(const QUuid &client, int agent) {
    return benchhttp::post("/Bin", binRequest(client, QStringLiteral("Login"), [agent](remoting::BinMessage &m) {
                               m.WriteUnicodeString(QStringLiteral("aUserID"), agentName(agent));
                           }));
}

inline std::string logout(const QUuid &client) {
    return benchhttp::post("/Bin", binRequest(client, QStringLiteral("Logout")));
}

inline std::string getEventsData(const QUuid &client) {
    return benchhttp::post("/Bin", binRequest(client, QStringLiteral("GetEventsData"), [](remoting::BinMessage &m) {
                               m.WriteUnicodeString(QStringLiteral("ClientID"), QString());
                           }));
}

// The parameters of a one-row SelectData as the benches ask for it: each
// agent its own row of calltask.
inline void writeOneRowSelect(remoting::IROMessage &m, int agent) {
    m.WriteInteger(QStringLiteral("PageSize"), 1);
    m.WriteInteger(QStringLiteral("PageCurren"), 1);
    m.WriteAnsiString(QStringLiteral("FdName"), "id");
    m.WriteAnsiString(QStringLiteral("SelectStr"), "id, callname, callnumber");
    m.WriteAnsiString(QStringLiteral("FromStr"), "calltask");
    m.WriteAnsiString(QStringLiteral("WhereStr"), "id = " + QByteArray::number(1 + agent * 97));
    m.WriteAnsiString(QStringLiteral("OrderbyStr"), "id");
}

// What a binary answer says: an exception, or the first integer of a
// response (GetEventsData's count, Sum's result) when it has one.
struct BinAnswer {
    bool exception = true;
    int firstInteger = -1;
};
inline BinAnswer readBinAnswer(std::string_view start) {
    BinAnswer a;
    if (start.size() < 27 || start.compare(0, 4, "NVXB") != 0) return a;
    a.exception = quint8(start[5]) == quint8(remoting::MessageKind::Exception);
    std::size_t pos = 24;
    for (int i = 0; i < 3 && pos < start.size(); ++i) pos += 1 + quint8(start[pos]);
    if (pos + 5 <= start.size() && quint8(start[pos]) == remoting::BinMessage::tInteger)
        a.firstInteger = qFromLittleEndian<qint32>(start.data() + pos + 1);
    return a;
}

} // namespace benchsvc
