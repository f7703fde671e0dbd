#pragma once
// Client side: the transport channel (HTTP), the proxy base, the remote-service
// component that hands out proxies and the event invoker base.
#include "platform/remoting/Message.h"

#include <QHash>

#include <functional>
#include <memory>
#include <mutex>

namespace httplib {
class Client;
}

namespace remoting {

// Everything a client-side receiver object implements derives from this, so a
// target can be asked for a receiver interface.
class IInterface {
public:
    virtual ~IInterface() = default;
};

class IROTransportChannel {
public:
    virtual ~IROTransportChannel() = default;
    // Sends the finished request in msg, waits, and leaves the response in msg.
    // Raises when the exchange fails or the response is an exception message.
    virtual void Dispatch(IROMessage &msg) = 0;
};

// HTTP channel: one keep-alive connection, one request at a time.
class TROHTTPClientChannel : public IROTransportChannel {
public:
    explicit TROHTTPClientChannel(QString targetUrl = {});
    ~TROHTTPClientChannel() override;
    void setTargetUrl(const QString &url);
    QString TargetUrl() const;
    void Dispatch(IROMessage &msg) override;

private:
    httplib::Client &client();
    mutable std::mutex mutex_;
    QString url_;
    std::string host_, path_;
    static constexpr int kTimeoutSeconds = 60;
    std::unique_ptr<httplib::Client> client_;
};

// A remote-service component: channel, message, clone-message flag.
class TRORemoteService {
public:
    explicit TRORemoteService(QString name = QStringLiteral("RORemoteService")) : Name(std::move(name)) {}
    QString Name;
    QString ServiceName; // explicit interface name, usually empty
    std::shared_ptr<IROTransportChannel> Channel;
    std::shared_ptr<IROMessage> Message;
    bool CloneMessage = false;

    // "Casting" to a service interface: a new proxy every time.
    template <class I>
    std::shared_ptr<I> As() {
        return std::static_pointer_cast<I>(makeProxy(I::IID()));
    }

private:
    std::shared_ptr<void> makeProxy(const QUuid &iid);
};

class TROProxy {
public:
    virtual ~TROProxy() = default;

protected:
    TROProxy(std::shared_ptr<IROMessage> message, std::shared_ptr<IROTransportChannel> channel,
             bool cloneMessage = false, QString interfaceName = {});
    virtual QString ServiceInterfaceName() const = 0;
    std::shared_ptr<IROMessage> GetMessageForCall();

    // Steps of every call: message, names, request, dispatch, reads, clean-up.
    void Call(const QString &library, const QString &operation, const std::function<void(IROMessage &)> &write,
              const std::function<void(IROMessage &)> &read);

private:
    std::shared_ptr<IROMessage> message_;
    std::shared_ptr<IROTransportChannel> channel_;
    bool clone_;
    QString interfaceName_;
};

using ProxyCreator =
    std::function<std::shared_ptr<void>(std::shared_ptr<IROMessage>, std::shared_ptr<IROTransportChannel>,
                                        bool cloneMessage, const QString &interfaceName)>;
void RegisterProxyClass(const QUuid &iid, ProxyCreator creator);
void UnregisterProxyClass(const QUuid &iid);

// Decodes an event message and calls the receiver's method.
class TROEventInvoker {
public:
    using Handler = std::function<void(IROMessage &msg, IInterface *target)>;
    virtual ~TROEventInvoker() = default;
    void Invoke(IROMessage &msg, IInterface *target) const;

protected:
    void RegisterHandler(const QString &eventName, Handler h) { handlers_.insert(eventName, std::move(h)); }

private:
    QHash<QString, Handler> handlers_;
};

using EventInvokerCreator = std::function<std::unique_ptr<TROEventInvoker>()>;
void RegisterEventInvokerClass(const QString &sinkName, EventInvokerCreator c);
void UnregisterEventInvokerClass(const QString &sinkName);
std::unique_ptr<TROEventInvoker> CreateEventInvoker(const QString &sinkName);

} // namespace remoting
