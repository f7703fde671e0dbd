/*
 * Client-side remoting over HTTP: an HTTP channel posts a finished request message and reads the
 * reply back into the same message, and proxies drive each call through it. The channel builds one
 * cpp-httplib client lazily from the target URL and keeps it until the URL changes or an exchange
 * fails; its mutex covers the whole exchange, so calls take turns. TROProxy::Call runs its steps
 * in a fixed order: pick a message, initialize it, let the caller write, finalize, dispatch, let
 * the caller read, then free the stream. Function-local registries map interface IDs to proxy
 * creators and sink names to event invoker creators.
 */
#include "platform/remoting/Client.h"

#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Registry.h"

#include <QUrl>
#include <httplib.h>

#include <pthread.h>
#include <signal.h>

namespace remoting {

namespace {

// The packaged cpp-httplib writes with a plain send(): a server that closes the
// connection under a request would end the whole process with SIGPIPE. The
// signal is held back on this thread for the exchange, and one it raised is
// taken off again; the write's error fails the call as any lost connection does.
class PipeSignalHeld {
public:
    // Records whether SIGPIPE was already pending before blocking it, so the destructor drains
    // only a signal raised during the exchange.
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~PipeSignalHeld() {
        // A zero timeout lets sigtimedwait take a pending SIGPIPE without waiting; a signal that
        // was pending before is left for the thread.
        if (!pendingBefore_) {
            const timespec none{};
            while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {}
        }
        // The old mask comes back only after draining; otherwise unblocking would deliver the
        // write's SIGPIPE.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld &) = delete;
    PipeSignalHeld &operator=(const PipeSignalHeld &) = delete;

private:
    sigset_t pipe_, old_;
    bool pendingBefore_ = false;
};

} // namespace

// ---- HTTP channel -------------------------------------------------------------------

TROHTTPClientChannel::TROHTTPClientChannel(QString targetUrl) { setTargetUrl(targetUrl); }

TROHTTPClientChannel::~TROHTTPClientChannel() = default;

void TROHTTPClientChannel::setTargetUrl(const QString &url) {
    std::lock_guard l(mutex_);
    url_ = url;
    const QUrl u(url);
    host_ = u.isValid() && !u.host().isEmpty()
                ? QStringLiteral("%1://%2:%3")
                      .arg(u.scheme().isEmpty() ? QStringLiteral("http") : u.scheme(), u.host())
                      .arg(u.port(80))
                      .toStdString()
                : std::string();
    const QString path = u.path(QUrl::FullyEncoded);
    path_ = (path.isEmpty() ? QStringLiteral("/") : path).toStdString();
    client_.reset();
}

QString TROHTTPClientChannel::TargetUrl() const {
    std::lock_guard l(mutex_);
    return url_;
}

// Only called with mutex_ held, from Dispatch.
httplib::Client &TROHTTPClientChannel::client() {
    if (!client_) {
        if (host_.empty()) throw ROException(QStringLiteral("The channel has no valid target URL: %1").arg(url_));
        client_ = std::make_unique<httplib::Client>(host_);
        client_->set_tcp_nodelay(true); // else every request waits for the peer's delayed ACK
        client_->set_keep_alive(true);
        client_->set_connection_timeout(kTimeoutSeconds, 0);
        client_->set_read_timeout(kTimeoutSeconds, 0);
        client_->set_write_timeout(kTimeoutSeconds, 0);
    }
    return *client_;
}

void TROHTTPClientChannel::Dispatch(IROMessage &msg) {
    const QByteArray body = msg.WriteToStream();
    const QByteArray type = msg.contentType();
    int status = 0;
    QByteArray reply;
    {
        // The lock spans the whole exchange, so one connection serves one request at a time.
        std::lock_guard l(mutex_);
        const PipeSignalHeld held;
        httplib::Headers headers;
        if (type.startsWith("text/xml")) headers.emplace("SOAPAction", "\"\"");
        httplib::Result r = client().Post(path_, headers, body.constData(), size_t(body.size()), type.toStdString());
        // A failed exchange drops the client, so the next call opens a fresh connection.
        if (!r) {
            client_.reset();
            throw ROException(QStringLiteral("Request to %1 failed: %2")
                                  .arg(url_, QString::fromStdString(httplib::to_string(r.error()))));
        }
        status = r->status;
        reply = QByteArray::fromStdString(r->body);
    }
    // Status 500 is let through, because the body may still be an exception message worth parsing.
    if (status != 200 && status != 500)
        throw ROException(
            QStringLiteral("HTTP error %1: %2").arg(status).arg(QString::fromUtf8(reply.left(200)).trimmed()));
    try {
        msg.ReadFromStream(reply);
    } catch (const kesta::Exception &) {
        // A 500 whose body does not parse is reported as an HTTP error; other parse failures
        // propagate unchanged.
        if (status == 500)
            throw ROException(QStringLiteral("HTTP error 500: %1").arg(QString::fromUtf8(reply.left(200)).trimmed()));
        throw;
    }
    // A reply that parsed as an exception message is raised as the server's exception.
    if (msg.kind() == MessageKind::Exception) msg.raiseServerException();
}

// ---- proxies ----------------------------------------------------------------------------

namespace {
Registry<QUuid, ProxyCreator> &proxies() {
    static Registry<QUuid, ProxyCreator> r;
    return r;
}
Registry<QString, EventInvokerCreator> &eventInvokers() {
    static Registry<QString, EventInvokerCreator> r;
    return r;
}
} // namespace

void RegisterProxyClass(const QUuid &iid, ProxyCreator creator) { proxies().insert(iid, std::move(creator)); }

void UnregisterProxyClass(const QUuid &iid) { proxies().remove(iid); }

std::shared_ptr<void> TRORemoteService::makeProxy(const QUuid &iid) {
    const ProxyCreator c = proxies().value(iid);
    // The creator is checked before Channel and Message, so an unregistered interface is reported
    // first.
    if (!c) throw ROException(QStringLiteral("No proxy class registered for %1").arg(guidText(iid)));
    if (!Channel) throw ROException(Name + QStringLiteral(".Channel must be assigned."));
    if (!Message) throw ROException(Name + QStringLiteral(".Message must be assigned."));
    return c(Message, Channel, CloneMessage, ServiceName);
}

TROProxy::TROProxy(std::shared_ptr<IROMessage> message, std::shared_ptr<IROTransportChannel> channel, bool cloneMessage,
                   QString interfaceName)
    : message_(std::move(message)), channel_(std::move(channel)), clone_(cloneMessage),
      interfaceName_(std::move(interfaceName)) {}

std::shared_ptr<IROMessage> TROProxy::GetMessageForCall() {
    // With cloning, each call gets its own copy of the message; without it, every call reuses the
    // one shared message.
    if (clone_) return std::shared_ptr<IROMessage>(message_->clone());
    return message_;
}

void TROProxy::Call(const QString &library, const QString &operation, const std::function<void(IROMessage &)> &write,
                    const std::function<void(IROMessage &)> &read) {
    std::shared_ptr<IROMessage> msg = GetMessageForCall();
    std::shared_ptr<IROTransportChannel> ch = channel_;
    // FreeStream runs on every exit from Call, including exceptions thrown by write, Dispatch or
    // read.
    struct CleanUp {
        IROMessage *m;
        ~CleanUp() { m->FreeStream(); }
    } cleanUp{msg.get()};
    // A non-empty interfaceName_ overrides the proxy's own interface name.
    const QString iface = interfaceName_.isEmpty() ? ServiceInterfaceName() : interfaceName_;
    msg->InitializeRequestMessage(library, iface, operation);
    if (write) write(*msg);
    msg->Finalize();
    ch->Dispatch(*msg);
    if (read) read(*msg);
}

// ---- event invokers -------------------------------------------------------------------

void TROEventInvoker::Invoke(IROMessage &msg, IInterface *target) const {
    // Handlers are looked up by the event message's name; an unknown name raises an error.
    auto it = handlers_.constFind(msg.messageName());
    if (it == handlers_.constEnd())
        throw ROException(
            QStringLiteral("Unknown method %1 for interface %2").arg(msg.messageName(), msg.interfaceName()));
    it.value()(msg, target);
}

void RegisterEventInvokerClass(const QString &sinkName, EventInvokerCreator c) {
    eventInvokers().insert(sinkName, std::move(c));
}

void UnregisterEventInvokerClass(const QString &sinkName) { eventInvokers().remove(sinkName); }

std::unique_ptr<TROEventInvoker> CreateEventInvoker(const QString &sinkName) {
    const EventInvokerCreator c = eventInvokers().value(sinkName);
    // An unknown sink name yields null rather than an error.
    return c ? c() : nullptr;
}

} // namespace remoting
