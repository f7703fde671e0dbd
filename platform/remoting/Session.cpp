#include "platform/remoting/Session.h"

#include "platform/remoting/Fairness.h"

#include <QRandomGenerator>

#include <algorithm>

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
    agentChanged_ = true;
}

void SessionManager::TrustClient(const QUuid &id) {
    if (id.isNull() || IsTrusted(id)) return;
    std::lock_guard l(trustedMutex_);
    const int n = trustedCount_.load();
    if (n < kFewTrusted) {
        fewTrusted_[std::size_t(n)] = id;
        trustedCount_.store(n + 1); // published after the identifier is in place
    } else {
        trusted_.insert(id);
        moreTrusted_ = true;
    }
}

bool SessionManager::IsTrusted(const QUuid &id) const {
    // Every request asks: the few identifiers are read without a lock.
    if (id.isNull()) return false;
    const int n = trustedCount_.load();
    for (int i = 0; i < n; ++i)
        if (fewTrusted_[std::size_t(i)] == id) return true;
    if (!moreTrusted_.load()) return false;
    std::lock_guard l(trustedMutex_);
    return trusted_.contains(id);
}

SessionManager::SessionManager() {
    sweeper_ = std::thread([this] { sweeper(); });
}

SessionManager::~SessionManager() {
    {
        std::lock_guard l(sweepMutex_);
        stopping_ = true;
    }
    sweepCv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

void SessionManager::setSessionDuration(std::chrono::milliseconds d) { duration_ = d.count(); }

std::chrono::milliseconds SessionManager::sessionDuration() const {
    return std::chrono::milliseconds(duration_.load());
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

void SessionManager::setSessionsPerAccount(int n) { perAccount_ = n > 0 ? n : 0; }

int SessionManager::sessionsPerAccount() const { return perAccount_.load(); }

void SessionManager::setMaxUnprovedSessions(int n) { maxUnproved_ = n > 0 ? n : 0; }

int SessionManager::maxUnprovedSessions() const {
    const int n = maxUnproved_.load();
    return n > 0 ? n : max_.load();
}

void SessionManager::setUnprovedSessionsPerAddress(int n) { perOrigin_ = n > 0 ? n : 0; }

int SessionManager::unprovedSessionsPerAddress() const { return perOrigin_.load(); }

void SessionManager::setClock(Now now) { now_ = now ? now : &Clock::now; }

SessionManager::Shard &SessionManager::shardOf(const QUuid &id) const { return shards_[qHash(id) % kShards]; }

bool SessionManager::expired(const Session &s, Clock::time_point now) const {
    std::lock_guard sl(s.mutex_);
    return now - s.lastAccess_ >= sessionDuration();
}

SessionManager::Taken SessionManager::takeLocked(Shard &sh, const QUuid &id) {
    Taken t;
    t.session = sh.proved.take(id);
    if (!t.session) t.session = sh.unproved.take(id);
    if (t.session) t.was = t.session->kept_.exchange(Session::Kept::Gone);
    return t;
}

void SessionManager::moveToProvedLocked(Shard &sh, const std::shared_ptr<Session> &s) {
    sh.unproved.remove(s->id_);
    s->kept_ = Session::Kept::Proved;
    sh.proved.insert(s->id_, s);
}

void SessionManager::countOrigin(const std::string &origin, int delta) {
    if (origin.empty()) return;
    std::lock_guard l(originMutex_);
    auto it = byOrigin_.try_emplace(origin, 0).first;
    if ((it->second += delta) <= 0) byOrigin_.erase(it);
}

void SessionManager::forget(Session::Kept was, Session &s) {
    if (was == Session::Kept::Proved) {
        --proved_;
        std::lock_guard l(accountsMutex_);
        uncountLocked(s);
    } else if (was == Session::Kept::Unproved) {
        --unproved_;
        countOrigin(s.origin_, -1);
    }
}

void SessionManager::uncountLocked(Session &s) {
    if (!s.counted_) return;
    s.counted_ = false;
    auto it = accounts_.find(s.account_);
    if (it == accounts_.end()) return;
    std::vector<std::shared_ptr<Session>> &list = it.value();
    const std::size_t slot = s.accountSlot_;
    if (slot < list.size() && list[slot].get() == &s) {
        // The last one takes its place: a deletion costs the same however many the account holds.
        list[slot] = std::move(list.back());
        list[slot]->accountSlot_ = slot;
        list.pop_back();
    }
    if (list.empty()) accounts_.erase(it);
}

void SessionManager::account(const std::shared_ptr<Session> &s) {
    QString name;
    {
        std::lock_guard l(accountsMutex_);
        s->agentChanged_ = false;
        // Deleted meanwhile: forget has run or will find nothing counted.
        if (s->kept_ != Session::Kept::Proved) return;
        // The console's own caller speaks for no account.
        if (!IsTrusted(s->id_)) name = s->Agent();
        if (s->counted_ && s->account_ == name) return;
        uncountLocked(*s);
        if (name.isEmpty()) return;
        std::vector<std::shared_ptr<Session>> &list = accounts_[name];
        s->account_ = name;
        s->accountSlot_ = list.size();
        s->counted_ = true;
        list.push_back(s);
    }
    enforceAccountShare(name, s.get());
}

bool SessionManager::deleteProved(const std::shared_ptr<Session> &s) {
    Taken gone;
    {
        Shard &sh = shardOf(s->id_);
        std::lock_guard l(sh.mutex);
        if (sh.proved.value(s->id_) != s) return false;
        gone = takeLocked(sh, s->id_);
    }
    forget(gone.was, *gone.session);
    // Handlers run without our lock, and hear it as they hear an expired session.
    notifyDeleted(gone.session->Address(), true);
    return true;
}

void SessionManager::enforceAccountShare(const QString &account, const Session *keep) {
    const int share = perAccount_.load();
    if (share <= 0) return;
    for (;;) {
        std::shared_ptr<Session> idlest;
        {
            std::lock_guard l(accountsMutex_);
            auto it = accounts_.find(account);
            if (it == accounts_.end() || int(it->size()) <= share) return;
            Clock::time_point oldest{};
            for (const std::shared_ptr<Session> &c : *it) {
                if (c.get() == keep) continue;
                std::lock_guard sl(c->mutex_);
                if (!idlest || c->lastAccess_ < oldest) {
                    idlest = c;
                    oldest = c->lastAccess_;
                }
            }
            if (!idlest) return;
        }
        if (!deleteProved(idlest)) {
            // Taken out by another thread whose forget has not run yet: it
            // counts no more here either way.
            std::lock_guard l(accountsMutex_);
            uncountLocked(*idlest);
        }
    }
}

std::shared_ptr<Session> SessionManager::SessionFor(const QUuid &id, Keep keep, const std::string &origin) {
    const QUuid key = id.isNull() ? randomGuid() : id;
    std::shared_ptr<Session> result;
    Taken lapsed;
    bool created = false, promoted = false;
    {
        Shard &sh = shardOf(key);
        std::lock_guard l(sh.mutex);
        const auto now = now_.load()();
        result = sh.proved.value(key);
        if (!result) result = sh.unproved.value(key);
        // Age is checked on use: a session past its life is gone, whether or
        // not the sweeper has come to it yet.
        if (result && expired(*result, now)) {
            lapsed = takeLocked(sh, key);
            result.reset();
        }
        if (!result) {
            result = std::make_shared<Session>(key);
            result->origin_ = origin;
            created = true;
            if (keep == Keep::Proved) {
                result->kept_ = Session::Kept::Proved;
                sh.proved.insert(key, result);
            } else if (keep == Keep::Unproved) {
                result->kept_ = Session::Kept::Unproved;
                sh.unproved.insert(key, result);
            }
        } else if (keep == Keep::Proved && result->kept_ == Session::Kept::Unproved) {
            // A trusted caller whose session was kept among the unproved.
            moveToProvedLocked(sh, result);
            promoted = true;
        }
        std::lock_guard sl(result->mutex_);
        result->lastAccess_ = now;
    }
    if (lapsed.session) {
        forget(lapsed.was, *lapsed.session);
        // Handlers run without our lock: they may call back into us or take their own.
        notifyDeleted(lapsed.session->Address(), true);
    }
    if (promoted) {
        forget(Session::Kept::Unproved, *result);
        ++proved_;
        enforceProvedBound(result.get());
    } else if (created && keep == Keep::Proved) {
        ++proved_;
        enforceProvedBound(result.get());
    } else if (created && keep == Keep::Unproved) {
        ++unproved_;
        countOrigin(origin, +1);
        enforceUnprovedBound(origin);
    }
    return result;
}

std::shared_ptr<Session> SessionManager::FindOrCreateSession(const QUuid &id) { return SessionFor(id, Keep::Unproved); }

void SessionManager::Prove(const std::shared_ptr<Session> &s) {
    if (!s) return;
    if (s->kept_ == Session::Kept::Proved) {
        // Every request of an agent comes here: only a new proof costs more.
        if (s->agentChanged_) account(s);
        return;
    }
    const QUuid key = s->id_;
    std::shared_ptr<Session> moved = s;
    Session::Kept was;
    {
        Shard &sh = shardOf(key);
        std::unique_lock l(sh.mutex);
        was = s->kept_;
        // Deleted meanwhile (its client logged out, or its life ran out): it stays deleted.
        if (was == Session::Kept::Proved || was == Session::Kept::Gone) return;
        std::shared_ptr<Session> other = sh.proved.value(key);
        if (!other && was == Session::Kept::No) other = sh.unproved.value(key);
        if (other && other != s) {
            // Another request of the same client made a session meanwhile:
            // that one stays, and speaks for the agent proved last.
            other->SetAgent(s->Agent());
            if (other->kept_ == Session::Kept::Proved) {
                l.unlock();
                account(other);
                return;
            }
            moved = other;
            was = Session::Kept::Unproved;
        }
        moveToProvedLocked(sh, moved);
    }
    forget(was, *moved);
    ++proved_;
    account(moved);
    enforceProvedBound(moved.get());
}

std::shared_ptr<Session> SessionManager::FindSession(const QUuid &id) const {
    Shard &sh = shardOf(id);
    std::lock_guard l(sh.mutex);
    std::shared_ptr<Session> found = sh.proved.value(id);
    return found ? found : sh.unproved.value(id);
}

int SessionManager::SessionCount() const { return proved_.load() + unproved_.load(); }

int SessionManager::UnprovedCount() const { return unproved_.load(); }

int SessionManager::AccountSessionCount(const QString &account) const {
    std::lock_guard l(accountsMutex_);
    auto it = accounts_.constFind(account);
    return it == accounts_.constEnd() ? 0 : int(it->size());
}

void SessionManager::DeleteSession(const QUuid &id, bool isExpired) {
    Taken gone;
    {
        Shard &sh = shardOf(id);
        std::lock_guard l(sh.mutex);
        gone = takeLocked(sh, id);
        if (!gone.session) return;
    }
    forget(gone.was, *gone.session);
    // Handlers run without our lock: they may call back into us or take their own.
    notifyDeleted(gone.session->Address(), isExpired);
}

int SessionManager::deleteIdleFor(std::chrono::milliseconds idle) {
    int removed = 0;
    for (Shard &sh : shards_) {
        std::vector<Taken> gone;
        {
            std::lock_guard l(sh.mutex);
            const auto now = now_.load()();
            for (Table *t : {&sh.proved, &sh.unproved}) {
                for (auto it = t->begin(); it != t->end();) {
                    bool old;
                    {
                        std::lock_guard sl(it.value()->mutex_);
                        old = now - it.value()->lastAccess_ >= idle;
                    }
                    if (old) {
                        gone.push_back({it.value(), it.value()->kept_.exchange(Session::Kept::Gone)});
                        it = t->erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        removed += int(gone.size());
        for (const Taken &t : gone) forget(t.was, *t.session);
        for (const Taken &t : gone) notifyDeleted(t.session->Address(), true);
    }
    return removed;
}

void SessionManager::DeleteExpiredSessions() { deleteIdleFor(sessionDuration()); }

void SessionManager::evictLongestIdle(Table Shard::*table, const std::string *origin, int keep) {
    struct Seen {
        Clock::time_point lastAccess;
        QUuid key;
    };
    std::vector<Seen> seen;
    for (Shard &sh : shards_) {
        std::lock_guard l(sh.mutex);
        const Table &t = sh.*table;
        for (auto it = t.begin(); it != t.end(); ++it) {
            const Session &s = *it.value();
            if (origin && s.origin_ != *origin) continue;
            std::lock_guard sl(s.mutex_);
            seen.push_back({s.lastAccess_, it.key()});
        }
    }
    if (int(seen.size()) <= keep) return;
    const auto cut = seen.begin() + (std::ptrdiff_t(seen.size()) - keep);
    std::nth_element(seen.begin(), cut, seen.end(),
                     [](const Seen &a, const Seen &b) { return a.lastAccess < b.lastAccess; });
    for (auto it = seen.begin(); it != cut; ++it) {
        Taken gone;
        {
            Shard &sh = shardOf(it->key);
            std::lock_guard l(sh.mutex);
            const std::shared_ptr<Session> s = (sh.*table).value(it->key);
            if (!s) continue;
            {
                // One used since it was seen is no longer among the longest idle.
                std::lock_guard sl(s->mutex_);
                if (s->lastAccess_ != it->lastAccess) continue;
            }
            gone = takeLocked(sh, it->key);
        }
        forget(gone.was, *gone.session);
        notifyDeleted(gone.session->Address(), true);
    }
}

void SessionManager::enforceProvedBound(const Session *keep) {
    const int max = max_.load();
    if (max <= 0 || proved_.load() <= max) return;
    // Other threads go on with their requests while one brings the number down.
    std::unique_lock l(boundMutex_, std::try_to_lock);
    if (!l.owns_lock()) return;
    if (proved_.load() <= max) return;
    deleteIdleFor(sessionDuration());
    // Still too many live ones: down to nine tenths of the bound, so this does
    // not run on every request, taken from the accounts that hold the most.
    // Only proved sessions make room for a proved one.
    const int excess = proved_.load() - (max - max / 10);
    if (excess > 0) evictFromTheLargestAccounts(excess, keep);
}

void SessionManager::evictFromTheLargestAccounts(int count, const Session *keep) {
    // Each session with the moment it was seen last used, to tell whether it has been used since.
    struct Seen {
        Clock::time_point lastAccess;
        std::shared_ptr<Session> session;
    };
    std::vector<std::vector<std::pair<Clock::time_point, Seen>>> byAccount;
    {
        std::lock_guard l(accountsMutex_);
        byAccount.reserve(std::size_t(accounts_.size()));
        for (const std::vector<std::shared_ptr<Session>> &list : std::as_const(accounts_)) {
            auto &seen = byAccount.emplace_back();
            seen.reserve(list.size());
            for (const std::shared_ptr<Session> &s : list) {
                if (s.get() == keep) continue;
                std::lock_guard sl(s->mutex_);
                seen.push_back({s->lastAccess_, Seen{s->lastAccess_, s}});
            }
        }
    }
    for (const Seen &v : takeFromTheLargest(std::move(byAccount), std::size_t(count))) {
        {
            // One used since it was seen is no longer among the longest idle.
            std::lock_guard sl(v.session->mutex_);
            if (v.session->lastAccess_ != v.lastAccess) continue;
        }
        deleteProved(v.session);
    }
}

void SessionManager::enforceUnprovedBound(const std::string &origin) {
    const int max = maxUnprovedSessions();
    const int share = perOrigin_.load();
    bool overShare = false;
    if (share > 0 && !origin.empty()) {
        std::lock_guard ol(originMutex_);
        auto it = byOrigin_.find(origin);
        overShare = it != byOrigin_.end() && it->second > share;
    }
    if (!overShare && !(max > 0 && unproved_.load() > max)) return;
    unprovedOver_ = true;
    for (;;) {
        std::unique_lock l(boundMutex_, std::try_to_lock);
        if (!l.owns_lock()) return; // whoever holds it looks again before it lets go
        while (unprovedOver_.exchange(false)) {
            // Every address past its share makes room among its own sessions only.
            std::vector<std::string> over;
            if (share > 0) {
                std::lock_guard ol(originMutex_);
                for (const auto &[address, count] : byOrigin_)
                    if (count > share && !address.empty()) over.push_back(address);
            }
            for (const std::string &address : over) evictLongestIdle(&Shard::unproved, &address, share - share / 10);
            if (max > 0 && unproved_.load() > max) {
                deleteIdleFor(sessionDuration());
                if (unproved_.load() > max) evictLongestIdle(&Shard::unproved, nullptr, max - max / 10);
            }
        }
        l.unlock();
        // One that came past a bound after the last look and found the lock taken.
        if (!unprovedOver_.load()) return;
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
