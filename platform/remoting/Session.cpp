#include "platform/remoting/Session.h"

namespace remoting {

QVariant Session::Value(const QString &name) const {
    std::lock_guard l(mutex_);
    return values_.value(name);
}

void Session::SetValue(const QString &name, const QVariant &v) {
    std::lock_guard l(mutex_);
    values_.insert(name, v);
}

QString Session::Agent() const {
    std::lock_guard l(mutex_);
    return agent_;
}

bool Session::IsAgent() const {
    std::lock_guard l(mutex_);
    return !agent_.isEmpty();
}

void Session::SetAgent(const QString &account) {
    std::lock_guard l(mutex_);
    agent_ = account;
}

void SessionManager::TrustClient(const QUuid &id) {
    if (id.isNull()) return;
    std::lock_guard l(mutex_);
    trusted_.insert(id);
}

bool SessionManager::IsTrusted(const QUuid &id) const {
    std::lock_guard l(mutex_);
    return !id.isNull() && trusted_.contains(id);
}

SessionManager::SessionManager() { sweeper_ = std::thread([this] { sweeper(); }); }

SessionManager::~SessionManager() {
    {
        std::lock_guard l(sweepMutex_);
        stopping_ = true;
    }
    sweepCv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

void SessionManager::setSessionDuration(std::chrono::milliseconds d) {
    std::lock_guard l(mutex_);
    duration_ = d;
}

std::chrono::milliseconds SessionManager::sessionDuration() const {
    std::lock_guard l(mutex_);
    return duration_;
}

void SessionManager::setSweepInterval(std::chrono::milliseconds d) {
    {
        std::lock_guard l(sweepMutex_);
        interval_ = d;
        intervalChanged_ = true;
    }
    sweepCv_.notify_all();
}

std::shared_ptr<Session> SessionManager::FindOrCreateSession(const QUuid &id) {
    const QUuid key = id.isNull() ? QUuid::createUuid() : id;
    std::lock_guard l(mutex_);
    auto &slot = sessions_[key];
    if (!slot) slot = std::make_shared<Session>(key);
    std::lock_guard sl(slot->mutex_);
    slot->lastAccess_ = Clock::now();
    return slot;
}

std::shared_ptr<Session> SessionManager::FindSession(const QUuid &id) const {
    std::lock_guard l(mutex_);
    return sessions_.value(id);
}

int SessionManager::SessionCount() const {
    std::lock_guard l(mutex_);
    return int(sessions_.size());
}

void SessionManager::DeleteSession(const QUuid &id, bool isExpired) {
    {
        std::lock_guard l(mutex_);
        if (!sessions_.remove(id)) return;
    }
    // Handlers run without our lock: they may call back into us or take their own.
    notifyDeleted(id, isExpired);
}

void SessionManager::DeleteExpiredSessions() {
    std::vector<QUuid> expired;
    {
        std::lock_guard l(mutex_);
        const auto now = Clock::now();
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            bool old;
            {
                std::lock_guard sl(it.value()->mutex_);
                old = now - it.value()->lastAccess_ >= duration_;
            }
            if (old) {
                expired.push_back(it.key());
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const QUuid &id : expired) notifyDeleted(id, true);
}

void SessionManager::addDeletionListener(void *owner, SessionDeleted fn) {
    std::lock_guard l(listenersMutex_);
    listeners_.emplace_back(owner, std::move(fn));
}

void SessionManager::removeDeletionListener(void *owner) {
    // Waits for a notification in progress, so a listener that removes itself
    // on destruction is never called afterwards.
    std::lock_guard l(listenersMutex_);
    std::erase_if(listeners_, [owner](const auto &p) { return p.first == owner; });
}

void SessionManager::notifyDeleted(const QUuid &id, bool expired) {
    {
        std::lock_guard l(listenersMutex_);
        for (const auto &p : listeners_) p.second(id, expired);
    }
    if (OnSessionDeleted) OnSessionDeleted(id, expired);
}

void SessionManager::sweeper() {
    std::unique_lock l(sweepMutex_);
    while (!stopping_) {
        intervalChanged_ = false;
        const auto wait = interval_;
        if (sweepCv_.wait_for(l, wait, [this] { return stopping_ || intervalChanged_; })) continue;
        l.unlock();
        DeleteExpiredSessions();
        l.lock();
    }
}

} // namespace remoting
