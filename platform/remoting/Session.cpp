#include "platform/remoting/Session.h"


#include <QRandomGenerator>

namespace remoting {

namespace {
// A version-4 GUID from the system's cryptographic random source: neither a
// key the server makes nor an address may be guessable from the ones a client
// has seen.
QUuid randomGuid() {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QByteArray bytes(reinterpret_cast<const char *>(words), sizeof words);
    bytes[6] = char((bytes[6] & 0x0F) | 0x40);
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);
    return QUuid::fromRfc4122(bytes);
}
} // namespace

Session::Session(const QUuid &id) : id_(id) {
    do {
        address_ = randomGuid();
    } while (address_ == id_);
}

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
    std::lock_guard l(trustedMutex_);
    trusted_.insert(id);
}

bool SessionManager::IsTrusted(const QUuid &id) const {
    std::lock_guard l(trustedMutex_);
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

void SessionManager::setMaxSessions(int n) { max_ = n > 0 ? n : 0; }

int SessionManager::maxSessions() const { return max_.load(); }

void SessionManager::setClock(Now now) { now_ = now ? now : &Clock::now; }

SessionManager::Shard &SessionManager::shardOf(const QUuid &id) const {
    return shards_[qHash(id) % kShards];
}

std::shared_ptr<Session> SessionManager::FindOrCreateSession(const QUuid &id) {
    const QUuid key = id.isNull() ? randomGuid() : id;
    bool created = false;
    std::shared_ptr<Session> result;
    {
        Shard &sh = shardOf(key);
        std::lock_guard l(sh.mutex);
        auto &slot = sh.sessions[key];
        if (!slot) {
            slot = std::make_shared<Session>(key);
            created = true;
        }
        std::lock_guard sl(slot->mutex_);
        slot->lastAccess_ = now_.load()();
        result = slot;
    }
    if (created && ++count_ > max_.load() && max_.load() > 0) enforceBound();
    return result;
}

std::shared_ptr<Session> SessionManager::FindSession(const QUuid &id) const {
    Shard &sh = shardOf(id);
    std::lock_guard l(sh.mutex);
    return sh.sessions.value(id);
}

int SessionManager::SessionCount() const { return count_.load(); }

void SessionManager::DeleteSession(const QUuid &id, bool isExpired) {
    std::shared_ptr<Session> gone;
    {
        Shard &sh = shardOf(id);
        std::lock_guard l(sh.mutex);
        gone = sh.sessions.take(id);
        if (!gone) return;
    }
    --count_;
    // Handlers run without our lock: they may call back into us or take their own.
    notifyDeleted(gone->Address(), isExpired);
}

int SessionManager::deleteIdleFor(std::chrono::milliseconds idle) {
    int removed = 0;
    for (Shard &sh : shards_) {
        std::vector<QUuid> gone;
        {
            std::lock_guard l(sh.mutex);
            const auto now = now_.load()();
            for (auto it = sh.sessions.begin(); it != sh.sessions.end();) {
                bool old;
                {
                    std::lock_guard sl(it.value()->mutex_);
                    old = now - it.value()->lastAccess_ >= idle;
                }
                if (old) {
                    gone.push_back(it.value()->Address());
                    it = sh.sessions.erase(it);
                } else {
                    ++it;
                }
            }
        }
        count_ -= int(gone.size());
        removed += int(gone.size());
        for (const QUuid &address : gone) notifyDeleted(address, true);
    }
    return removed;
}

void SessionManager::DeleteExpiredSessions() { deleteIdleFor(sessionDuration()); }

void SessionManager::enforceBound() {
    // Other threads go on with their requests while one brings the number down.
    std::unique_lock l(boundMutex_, std::try_to_lock);
    if (!l.owns_lock()) return;
    const int max = max_.load();
    if (count_.load() <= max) return;
    deleteIdleFor(sessionDuration());
    // Still too many live ones (a flood of new clients): the longest idle go,
    // down to nine tenths of the bound so this does not run on every request.
    auto idle = sessionDuration() / 2;
    while (count_.load() > max - max / 10 && idle > std::chrono::milliseconds(0)) {
        deleteIdleFor(idle);
        idle /= 2;
    }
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

void SessionManager::notifyDeleted(const QUuid &address, bool expired) {
    {
        std::lock_guard l(listenersMutex_);
        for (const auto &p : listeners_) p.second(address, expired);
    }
    if (OnSessionDeleted) OnSessionDeleted(address, expired);
}

void SessionManager::sweeper() {
    std::unique_lock l(sweepMutex_);
    while (!stopping_) {
        intervalChanged_ = false;
        const auto wait = interval_;
        if (sweepCv_.wait_for(l, wait, [this] { return stopping_ || intervalChanged_; })) continue;
        l.unlock();
        DeleteExpiredSessions();
        // Deletion handlers may have taken what the layer above gives back now.
        if (AfterSweep) AfterSweep();
        l.lock();
    }
}

} // namespace remoting
