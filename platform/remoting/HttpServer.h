#pragma once
// The HTTP endpoint that hosts the remote service: a port, a set of message
// dispatchers each on its own path, and an active state that can be switched at
// any time. Paths are matched without regard to case ("/BIN" reaches "Bin").
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace remoting {

class HttpServer {
public:
    // A handler gets the raw request and fills the response; it runs on a worker thread.
    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;

    struct Dispatcher {
        QString name;          // "BINMessage", "ROSOAPMessage1"
        QString path;          // "Bin", "SOAP"
        bool enabled = true;
        Handler post;          // POST on the path
        Handler get;           // GET on the path (service description, WSDL); may be empty
    };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const;
    void setPort(int port);                // takes effect at the next activation

    void setWorkerCount(int n);            // threads that serve requests
    void setMaxRequestBody(std::size_t bytes);
    void setTimeouts(int readSeconds, int writeSeconds, int keepAliveSeconds);

    // Dispatchers are read at each activation.
    void addDispatcher(Dispatcher d);
    std::vector<Dispatcher> dispatchers() const;

    bool active() const;
    // Binds and starts serving, or stops and waits for the workers. Binding a
    // port that is taken raises at once; the server then stays inactive.
    void setActive(bool on);

    // Answer to the client-access-policy files of browser plug-in clients.
    static const char *clientAccessPolicy();
    static const char *crossDomainPolicy();

private:
    void start();
    void stop();
    static void route(const std::vector<Dispatcher> &ds, const httplib::Request &req, httplib::Response &res,
                      bool isPost);

    mutable std::mutex mutex_;   // guards the fields below against concurrent setActive
    int port_ = 8099;
    // A keep-alive connection holds its worker while it stays open, so the pool
    // is sized for every agent's client at once, not for the CPU count.
    int workers_ = 256;
    std::size_t maxBody_ = 64u * 1024 * 1024;
    int readTimeout_ = 30, writeTimeout_ = 30, keepAlive_ = 5;
    std::vector<Dispatcher> dispatchers_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

} // namespace remoting
