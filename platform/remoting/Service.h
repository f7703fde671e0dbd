#pragma once
// Server side of a service: the service object base (one request at a time,
// activated for the caller's session), the invoker base that dispatches a
// request message to a handler by operation name, and the pooled class factory.
#include "platform/remoting/Message.h"

#include <QHash>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace remoting {

class EventRepository;
class SessionManager;
class Session;

class TRORemoteDataModule {
public:
    virtual ~TRORemoteDataModule() = default;

    // The caller of the current request: its client identifier (the key it
    // sent, never to be published) and its session.
    const QUuid &ClientID() const { return clientId_; }
    remoting::Session *Session() const { return session_.get(); }
    // The network address the current request came from; empty for a caller
    // in the process.
    const std::string &Origin() const { return origin_; }
    // The caller's session as others see it (lists, results, events, the event
    // repository's registrations and queues).
    QUuid SessionAddress() const;
    // The caller's own session named as braced GUID text, by its client
    // identifier or by its address: its address. Any other text is refused
    // with "A client may act only on its own session".
    QUuid OwnAddress(const QString &clientIdOrAddress) const;

    // Set by the object's creator (from the console).
    remoting::EventRepository *EventRepository = nullptr;
    remoting::SessionManager *SessionManager = nullptr;

    // Enter or remove the caller's session (named as OwnAddress accepts it) in
    // the event repository for one sink.
    void RegisterEventClient(const QString &clientId, const QString &sinkName);
    void UnregisterEventClient(const QString &clientId, const QString &sinkName);
    // The session is deleted when the object is released at the end of the request.
    void DestroySession() { destroySession_ = true; }

    // Called around every request by the class factory. origin: the client's
    // network address. A session proved during the request is kept from then on.
    void Activate(const QUuid &clientId, const std::string &origin = {});
    void Deactivate();

private:
    remoting::EventRepository &repository() const;
    QUuid clientId_;
    std::string origin_;
    std::shared_ptr<remoting::Session> session_;
    bool destroySession_ = false;
};

// What a service's declaration says of an operation beyond its parameters
// (the properties beside the service definition, carried by its invoker).
enum OperationProperty : unsigned {
    opBeforeLogin = 1, // open to a session whose agent is not proved yet
    opNeverBlocks = 2, // answered from memory, never blocking or waiting
};
using OperationProperties = unsigned;

class TROInvoker {
public:
    using Handler = std::function<void(TRORemoteDataModule *instance, IROMessage &msg, TROResponseOptions &options)>;

    TROInvoker();
    virtual ~TROInvoker() = default;

    // Raises "Unknown method %s for interface %s" when the name has no handler.
    const Handler &FindHandler(const QString &operation, const QString &interfaceName) const;
    bool Abstract() const { return abstract_; }
    // Whether a session that has not proved an agent may call the operation.
    bool OpenBeforeLogin(const QString &operation) const { return properties(operation) & opBeforeLogin; }
    // Whether the operation may run on the endpoint's I/O thread.
    bool NeverBlocks(const QString &operation) const { return properties(operation) & opNeverBlocks; }
    // The operations declared with every one of properties.
    QStringList OperationsDeclared(OperationProperties properties) const;

protected:
    void RegisterHandler(const QString &operation, Handler h, OperationProperties properties = 0);
    bool abstract_ = true;

private:
    struct Operation {
        Handler handler;
        OperationProperties properties = 0;
    };
    OperationProperties properties(const QString &operation) const;
    QHash<QString, Operation> operations_;
    // The platform's own operations on every service.
    static void Invoke_RegisterEventClient(TRORemoteDataModule *, IROMessage &, TROResponseOptions &);
    static void Invoke_UnregisterEventClient(TRORemoteDataModule *, IROMessage &, TROResponseOptions &);
    static void Invoke_RegisterClient(TRORemoteDataModule *, IROMessage &, TROResponseOptions &);
    static void Invoke_UnregisterClient(TRORemoteDataModule *, IROMessage &, TROResponseOptions &);
    static void Invoke_GetEventsData(TRORemoteDataModule *, IROMessage &, TROResponseOptions &);
};

// What a request gets when every pooled object is busy.
enum class PoolBehaviour { pbCreateAdditional, pbRaiseError };

class TROPooledClassFactory {
public:
    using Creator = std::function<std::unique_ptr<TRORemoteDataModule>()>;
    using InvokerCreator = std::function<std::unique_ptr<TROInvoker>()>;

    TROPooledClassFactory(QString serviceName, Creator creator, InvokerCreator invoker, int poolSize = 25,
                          PoolBehaviour behaviour = PoolBehaviour::pbCreateAdditional);
    ~TROPooledClassFactory();

    const QString &ServiceName() const { return name_; }
    // Runs the request in msg and leaves the response in it; raises on failure
    // (the caller turns that into the exception message).
    void Invoke(IROMessage &msg, TROResponseOptions &options);
    // The operations the service's invoker declares never blocking.
    QStringList NeverBlockingOperations() { return invoker().OperationsDeclared(opNeverBlocks); }
    // Which of those may block after all, as the service's settings stand at
    // the call (a question only a database can answer on one provider, say):
    // asked for every request of them on an I/O thread, so it must answer
    // from memory, and it is given the name as UTF-8. None, unless set.
    void setBlocksAfterAll(std::function<bool(std::string_view operation)> blocks) {
        blocksAfterAll_ = std::move(blocks);
    }
    bool blocksAfterAll(std::string_view operation) const { return blocksAfterAll_ && blocksAfterAll_(operation); }
    // Declared never blocking, and not blocking after all now.
    bool NeverBlocks(const QString &operation);

    int PoolSize() const { return poolSize_; }
    int CreatedCount() const; // objects made so far
    int IdleCount() const;    // objects waiting in the pool

private:
    std::unique_ptr<TRORemoteDataModule> acquire();
    void release(std::unique_ptr<TRORemoteDataModule> obj);
    TROInvoker &invoker();

    QString name_;
    Creator creator_;
    InvokerCreator invokerCreator_;
    int poolSize_;
    PoolBehaviour behaviour_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<TRORemoteDataModule>> idle_;
    int created_ = 0;
    std::once_flag invokerOnce_;
    std::unique_ptr<TROInvoker> invoker_;
    std::function<bool(std::string_view)> blocksAfterAll_;
};

// Class factories by service name (case ignored).
void RegisterClassFactory(std::shared_ptr<TROPooledClassFactory> f);
void UnregisterClassFactory(const QString &serviceName);
std::shared_ptr<TROPooledClassFactory> FindClassFactory(const QString &serviceName);

// Runs one request message through its class factory and leaves the response,
// or the exception message, in msg.
TROResponseOptions ProcessMessage(IROMessage &msg);

// The operations the services registered now declare never blocking, read
// once: the endpoint asks it for every request on its I/O threads, and it
// answers without a lock or an allocation. A service registered later is not
// in it (its requests go to a worker).
class NeverBlockingOperations {
public:
    NeverBlockingOperations();
    // Interface names compare without case (as class factories are found),
    // operation names exactly; both UTF-8.
    bool contains(std::string_view interfaceName, std::string_view operation) const;
    bool contains(const QString &interfaceName, const QString &operation) const;
    // Whether the interface declares any operation never blocking.
    bool declaresAny(std::string_view interfaceName) const;

private:
    struct Service {
        std::string name; // lower case
        std::set<std::string, std::less<>> operations;
        std::shared_ptr<TROPooledClassFactory> factory;
    };
    std::vector<Service> services_;
};

} // namespace remoting
