#include "platform/remoting/Service.h"

#include "platform/remoting/Access.h"
#include "platform/remoting/AnswerBudget.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Blocking.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Registry.h"
#include "platform/remoting/Session.h"
#include "platform/text/AsciiCase.h"

namespace remoting {

// ---- service object ------------------------------------------------------------

void TRORemoteDataModule::Activate(const QUuid &clientId, const std::string &origin) {
    destroySession_ = false;
    origin_ = origin;
    if (SessionManager) {
        // While sessions must prove an agent, a client that has not keeps
        // nothing here: what it may call needs no session beyond the request,
        // and a successful Userlogin keeps the session it proves (Deactivate).
        // Without the check, sessions hold what clients leave in them and are
        // kept among the unproved, a share per client address.
        using Keep = SessionManager::Keep;
        const Keep keep = SessionManager->IsTrusted(clientId) ? Keep::Proved
                          : loginRequired()                   ? Keep::No
                                                              : Keep::Unproved;
        session_ = SessionManager->SessionFor(clientId, keep, origin);
    } else {
        session_ = std::make_shared<remoting::Session>(clientId.isNull() ? QUuid::createUuid() : clientId);
    }
    clientId_ = session_->SessionID();
}

void TRORemoteDataModule::Deactivate() {
    const QUuid id = clientId_;
    const bool destroy = destroySession_;
    const std::shared_ptr<remoting::Session> session = std::move(session_);
    destroySession_ = false;
    origin_.clear();
    if (!SessionManager) return;
    if (destroy)
        SessionManager->DeleteSession(id, false);
    else if (session && session->IsAgent())
        SessionManager->Prove(session); // at once a no-op for a session kept as proved
}

remoting::EventRepository &TRORemoteDataModule::repository() const {
    if (!EventRepository) throw ROException(QStringLiteral("The EventRepository of the service is not assigned."));
    return *EventRepository;
}

QUuid TRORemoteDataModule::SessionAddress() const { return session_ ? session_->Address() : QUuid(); }

QUuid TRORemoteDataModule::OwnAddress(const QString &clientIdOrAddress) const {
    const QUuid named = parseGuid(clientIdOrAddress);
    if (!session_ || named.isNull() || (named != clientId_ && named != session_->Address()))
        throw ROException(QStringLiteral("A client may act only on its own session"));
    return session_->Address();
}

void TRORemoteDataModule::RegisterEventClient(const QString &clientId, const QString &sinkName) {
    repository().AddSession(OwnAddress(clientId), sinkName);
}

void TRORemoteDataModule::UnregisterEventClient(const QString &clientId, const QString &sinkName) {
    repository().RemoveSession(OwnAddress(clientId), sinkName);
}

// ---- invoker base ------------------------------------------------------------------

TROInvoker::TROInvoker() {
    // Events are for agents: signing up for them and collecting them needs the
    // proof like the service's own operations do. All five touch only the
    // session list and the event repository, so they run where the request
    // arrives (the repository's and the session manager's handlers must not
    // block either: docs/remoting.md).
    RegisterHandler(QStringLiteral("RegisterEventClient"), &TROInvoker::Invoke_RegisterEventClient, opNeverBlocks);
    RegisterHandler(QStringLiteral("UnregisterEventClient"), &TROInvoker::Invoke_UnregisterEventClient, opNeverBlocks);
    RegisterHandler(QStringLiteral("RegisterClient"), &TROInvoker::Invoke_RegisterClient,
                    opBeforeLogin | opNeverBlocks);
    RegisterHandler(QStringLiteral("UnregisterClient"), &TROInvoker::Invoke_UnregisterClient,
                    opBeforeLogin | opNeverBlocks);
    RegisterHandler(QStringLiteral("GetEventsData"), &TROInvoker::Invoke_GetEventsData, opNeverBlocks);
}

void TROInvoker::RegisterHandler(const QString &operation, Handler h, OperationProperties properties) {
    operations_.insert(operation, Operation{std::move(h), properties});
}

QStringList TROInvoker::OperationsDeclared(OperationProperties properties) const {
    QStringList out;
    for (auto it = operations_.constBegin(); it != operations_.constEnd(); ++it)
        if ((it->properties & properties) == properties) out << it.key();
    return out;
}

OperationProperties TROInvoker::properties(const QString &operation) const {
    auto it = operations_.constFind(operation);
    return it == operations_.constEnd() ? 0 : it->properties;
}

const TROInvoker::Handler &TROInvoker::FindHandler(const QString &operation, const QString &interfaceName) const {
    auto it = operations_.constFind(operation);
    if (it == operations_.constEnd())
        throw ROException(QStringLiteral("Unknown method %1 for interface %2").arg(operation, interfaceName));
    return it->handler;
}

namespace {
// The platform operations act on the caller's own session only: a client that
// names another session is refused rather than trusted. It may name its own by
// its client identifier or by the address Login gave it; either way the
// session is known by its address from here on.
QString ownClientId(TRORemoteDataModule *obj, IROMessage &msg) {
    QString id;
    msg.ReadUnicodeString(QStringLiteral("ClientID"), id);
    if (id.isEmpty()) return guidText(obj->SessionAddress());
    // Text that is no GUID at all is refused the same way.
    try {
        return guidText(obj->OwnAddress(id));
    } catch (const kesta::Exception &) {
        throw ROException(QStringLiteral("A client may act only on its own session"));
    }
}

QStringList sinks(IROMessage &msg) {
    QString types;
    msg.ReadUnicodeString(QStringLiteral("EventTypes"), types);
    QStringList out;
    for (const QString &s : types.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!s.trimmed().isEmpty()) out << s.trimmed();
    if (out.isEmpty()) throw ROException(QStringLiteral("No event types given"));
    return out;
}

void respond(IROMessage &msg) {
    msg.InitializeResponseMessage(msg.libraryName(), msg.interfaceName(),
                                  msg.messageName() + QStringLiteral("Response"));
}
} // namespace

void TROInvoker::Invoke_RegisterEventClient(TRORemoteDataModule *obj, IROMessage &msg, TROResponseOptions &) {
    const QString id = ownClientId(obj, msg);
    for (const QString &s : sinks(msg)) obj->RegisterEventClient(id, s);
    respond(msg);
    msg.Finalize();
}

void TROInvoker::Invoke_UnregisterEventClient(TRORemoteDataModule *obj, IROMessage &msg, TROResponseOptions &) {
    const QString id = ownClientId(obj, msg);
    for (const QString &s : sinks(msg)) obj->UnregisterEventClient(id, s);
    respond(msg);
    msg.Finalize();
}

void TROInvoker::Invoke_RegisterClient(TRORemoteDataModule *obj, IROMessage &msg, TROResponseOptions &) {
    ownClientId(obj, msg); // the session exists by now
    respond(msg);
    msg.Finalize();
}

void TROInvoker::Invoke_UnregisterClient(TRORemoteDataModule *obj, IROMessage &msg, TROResponseOptions &) {
    ownClientId(obj, msg);
    obj->DestroySession();
    respond(msg);
    msg.Finalize();
}

void TROInvoker::Invoke_GetEventsData(TRORemoteDataModule *obj, IROMessage &msg, TROResponseOptions &) {
    ownClientId(obj, msg);
    if (!obj->EventRepository) throw ROException(QStringLiteral("The EventRepository of the service is not assigned."));
    // The events go out from the shared log itself where the format allows.
    const EventRepository::Batch events = obj->EventRepository->TakeEvents(obj->SessionAddress());
    respond(msg);
    msg.WriteInteger(QStringLiteral("Result"), qint32(events.count));
    msg.WriteBinaryChain(QStringLiteral("EventsData"), events.container);
    msg.Finalize();
}

// ---- pooled class factory -----------------------------------------------------------

TROPooledClassFactory::TROPooledClassFactory(QString serviceName, Creator creator, InvokerCreator invoker, int poolSize,
                                             PoolBehaviour behaviour)
    : name_(std::move(serviceName)), creator_(std::move(creator)), invokerCreator_(std::move(invoker)),
      poolSize_(poolSize), behaviour_(behaviour) {}

TROPooledClassFactory::~TROPooledClassFactory() = default;

int TROPooledClassFactory::CreatedCount() const {
    std::lock_guard l(mutex_);
    return created_;
}

int TROPooledClassFactory::IdleCount() const {
    std::lock_guard l(mutex_);
    return int(idle_.size());
}

std::unique_ptr<TRORemoteDataModule> TROPooledClassFactory::acquire() {
    {
        std::lock_guard l(mutex_);
        if (!idle_.empty()) {
            auto o = std::move(idle_.back());
            idle_.pop_back();
            return o;
        }
        // All pooled objects are busy (or none made yet): a further one is made.
        if (created_ >= poolSize_ && behaviour_ == PoolBehaviour::pbRaiseError)
            throw ROException(QStringLiteral("Pool of %1 is exhausted").arg(name_));
        ++created_;
    }
    try {
        return creator_();
    } catch (...) {
        std::lock_guard l(mutex_);
        --created_;
        throw;
    }
}

void TROPooledClassFactory::release(std::unique_ptr<TRORemoteDataModule> obj) {
    std::unique_ptr<TRORemoteDataModule> surplus;
    {
        std::lock_guard l(mutex_);
        if (int(idle_.size()) < poolSize_) {
            idle_.push_back(std::move(obj));
            return;
        }
        --created_;
        surplus = std::move(obj);
    }
}

TROInvoker &TROPooledClassFactory::invoker() {
    std::call_once(invokerOnce_, [this] { invoker_ = invokerCreator_(); });
    return *invoker_;
}

void TROPooledClassFactory::Invoke(IROMessage &msg, TROResponseOptions &options) {
    TROInvoker &inv = invoker();
    const TROInvoker::Handler &h = inv.FindHandler(msg.messageName(), msg.interfaceName());
    if (inv.Abstract()) throw ROException(QStringLiteral("Service %1 is abstract").arg(name_));
    // The dispatchers hand whatever may block to a worker before it gets here.
    if (threadRole() == ThreadRole::Io && !NeverBlocks(msg.messageName()))
        throw ROException(QStringLiteral("%1 may block and reached an I/O thread").arg(msg.messageName()));
    auto obj = acquire();
    obj->Activate(msg.ClientID, msg.Origin);
    msg.ClientID = obj->ClientID(); // a new session's identifier travels back
    // The answer is its agent's: one agent's unread answers hold up no other's.
    // (What an I/O thread answers is built from memory, never charged.)
    if (const Session *s = obj->Session(); s && threadRole() != ThreadRole::Io)
        setAnswerOwner(s->IsAgent() ? "agent " + s->Agent().toStdString()
                                    : "session " + guidText(s->Address()).toStdString());
    try {
        CheckCaller(inv, msg.messageName(), *obj);
        h(obj.get(), msg, options);
    } catch (...) {
        obj->Deactivate();
        release(std::move(obj));
        throw;
    }
    obj->Deactivate();
    release(std::move(obj));
}

namespace {
// Keyed by the lower-case service name.
Registry<QString, std::shared_ptr<TROPooledClassFactory>> &factories() {
    static Registry<QString, std::shared_ptr<TROPooledClassFactory>> r;
    return r;
}
} // namespace

bool TROPooledClassFactory::NeverBlocks(const QString &operation) {
    return invoker().NeverBlocks(operation) && !blocksAfterAll(operation.toStdString());
}

void RegisterClassFactory(std::shared_ptr<TROPooledClassFactory> f) {
    const QString key = f->ServiceName().toLower();
    factories().insert(key, std::move(f));
}

void UnregisterClassFactory(const QString &serviceName) { factories().remove(serviceName.toLower()); }

std::shared_ptr<TROPooledClassFactory> FindClassFactory(const QString &serviceName) {
    return factories().value(serviceName.toLower());
}

NeverBlockingOperations::NeverBlockingOperations() {
    for (const auto &f : factories().values()) {
        std::set<std::string, std::less<>> ops;
        for (const QString &op : f->NeverBlockingOperations()) ops.insert(op.toStdString());
        if (!ops.empty()) services_.push_back({f->ServiceName().toLower().toStdString(), std::move(ops), f});
    }
}

bool NeverBlockingOperations::contains(std::string_view interfaceName, std::string_view operation) const {
    for (const Service &s : services_)
        if (text::sameTextAscii(s.name, interfaceName))
            return s.operations.find(operation) != s.operations.end() && !s.factory->blocksAfterAll(operation);
    return false;
}

bool NeverBlockingOperations::declaresAny(std::string_view interfaceName) const {
    return std::any_of(services_.begin(), services_.end(),
                       [&](const Service &s) { return text::sameTextAscii(s.name, interfaceName); });
}

bool NeverBlockingOperations::contains(const QString &interfaceName, const QString &operation) const {
    return contains(interfaceName.toLower().toStdString(), operation.toStdString());
}

TROResponseOptions ProcessMessage(IROMessage &msg) {
    TROResponseOptions options = 0;
    try {
        if (msg.kind() != MessageKind::Request) throw ROException(QStringLiteral("The message is not a request"));
        auto f = FindClassFactory(msg.interfaceName());
        if (!f) throw ROException(QStringLiteral("Class factory for %1 not found").arg(msg.interfaceName()));
        f->Invoke(msg, options);
    } catch (const kesta::Exception &e) {
        msg.WriteException(e.className(), e.message());
    } catch (const std::exception &e) {
        msg.WriteException(QStringLiteral("Exception"), QString::fromUtf8(e.what()));
    } catch (...) {
        msg.WriteException(QStringLiteral("Exception"), QStringLiteral("Unknown error"));
    }
    return options;
}

} // namespace remoting
