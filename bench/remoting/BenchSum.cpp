// Sum round trips through the real proxy and endpoint with 1 and 64 keep-alive
// clients, beside a bare POST echo served by the same HTTP server with the same
// settings, in the same run. Prints requests per second and the ratio.
//   bench_remoting_sum [seconds-per-run]
#include "BenchService.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace bench;
using Clock = std::chrono::steady_clock;

namespace {

double run(int clients, double seconds, const std::function<std::function<void()>()> &makeClient) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            auto call = makeClient();
            call(); // connect before the clock starts
            while (!go) std::this_thread::yield();
            long n = 0;
            while (!stop) {
                call();
                ++n;
            }
            done += n;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto &t : threads) t.join();
    return done / elapsed;
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    SessionManager sessions;
    EventRepository events(&sessions);
    registerFactory(&sessions, &events);

    TROServer server;
    server.Http().setWorkerCount(72);
    server.addBinDispatcher();
    // The bare comparison: same HttpServer, same settings, a dispatcher that echoes.
    TROServer::Dispatcher echo;
    echo.name = QStringLiteral("Echo");
    echo.path = QStringLiteral("Echo");
    echo.post = [](const http::Request &q, http::Response &r) {
        r.setText(std::string(q.body.data(), q.body.size()), "application/octet-stream");
    };
    server.addDispatcher(echo);
    const int port = testsupport::activateOnFreePort(server);

    // The echo carries a request of the same size as a binary Sum request.
    BinMessage probe;
    probe.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("Sum"));
    probe.WriteInteger(QStringLiteral("A"), 1);
    probe.WriteInteger(QStringLiteral("B"), 2);
    const std::string body = probe.WriteToStream().toStdString();

    auto bare = [&] {
        auto c = std::make_shared<httplib::Client>("127.0.0.1", port);
        c->set_tcp_nodelay(true);
        c->set_keep_alive(true);
        return std::function<void()>([c, &body] {
            auto r = c->Post("/Echo", body, "application/octet-stream");
            if (!r || r->status != 200) std::abort();
        });
    };
    auto viaProxy = [&] {
        auto rs = std::make_shared<TRORemoteService>();
        rs->Channel = std::make_shared<TROHTTPClientChannel>(QStringLiteral("http://127.0.0.1:%1/Bin").arg(port));
        rs->Message = std::make_shared<BinMessage>();
        auto svc = rs->As<IHTTPChatService>();
        return std::function<void()>([rs, svc] {
            if (svc->Sum(20, 22) != 42) std::abort();
        });
    };

    // Alternating runs, best of three each: the machine's other load shows up as
    // noise in single runs.
    std::printf("%-8s %14s %14s %8s\n", "clients", "bare req/s", "Sum req/s", "ratio");
    for (int clients : {1, 64}) {
        double b = 0, s = 0;
        for (int round = 0; round < 3; ++round) {
            b = std::max(b, run(clients, seconds, bare));
            s = std::max(s, run(clients, seconds, viaProxy));
        }
        std::printf("%-8d %14.0f %14.0f %8.2f\n", clients, b, s, s / b);
    }
    server.setActive(false);
    UnregisterClassFactory(kHTTPChatServiceName);
    return 0;
}
