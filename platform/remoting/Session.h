#pragma once
// In-memory sessions keyed by the client identifier. A session lives for a set
// time after its last request; a thread of the manager's own deletes expired
// sessions at a set interval. Deletion handlers run synchronously on the thread
// that deletes (a request thread or the sweeper). The sessions are kept in
// shards, each under its own lock, so a sweep holds up a request for one
// shard's worth at most. Past a bound on their number, expired sessions go at
// once, and if that is not enough the longest idle ones.
//
// A session has two identifiers. Its client identifier is the key a client
// sends with every request: whoever knows it speaks as that session, so it
// never leaves the requests that carry it. Its address is a second random
// GUID, made with the session and unrelated to the key: it is what lists,
// results and events name the session by, and what others use to reach it.
#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace remoting {

class Session {
public:
    // The address is drawn from the system's random source.
    explicit Session(const QUuid &id);
    // The client identifier: the session's key and credential.
    const QUuid &SessionID() const { return id_; }
    // The public address; never equal to the key.
    const QUuid &Address() const { return address_; }
    QVariant Value(const QString &name) const;
    void SetValue(const QString &name, const QVariant &v);

    // The agent whose proof (the service's login operation) succeeded on this
    // session; empty until then. Only the server sets it, never a client's value.
    QString Agent() const;
    bool IsAgent() const;
    void SetAgent(const QString &account);

private:
    friend class SessionManager;
    QUuid id_;
    QUuid address_;
    QString agent_;
    mutable std::mutex mutex_;
    QHash<QString, QVariant> values_;
    std::chrono::steady_clock::time_point lastAccess_ = std::chrono::steady_clock::now();
};

class SessionManager {
public:
    using Clock = std::chrono::steady_clock;
    // Deletion handlers get the deleted session's address, never its key.
    using SessionDeleted = std::function<void(const QUuid &address, bool isExpired)>;

    SessionManager();
    ~SessionManager();
    SessionManager(const SessionManager &) = delete;
    SessionManager &operator=(const SessionManager &) = delete;

    // Life after the last request (one minute) and the sweep interval (15 minutes).
    void setSessionDuration(std::chrono::milliseconds d);
    void setSweepInterval(std::chrono::milliseconds d);
    std::chrono::milliseconds sessionDuration() const;
    // Sessions kept at most (default 100,000); 0: no bound.
    void setMaxSessions(int n);
    int maxSessions() const;
    // The time sessions age by: the steady clock unless a test hands in its
    // own, so that a session's life can pass without waiting for it.
    using Now = Clock::time_point (*)();
    void setClock(Now now);

    // Finds the session of id, or makes one; either way its life starts again.
    // An all-zero id gets a new identifier.
    std::shared_ptr<Session> FindOrCreateSession(const QUuid &id);
    std::shared_ptr<Session> FindSession(const QUuid &id) const;
    void DeleteSession(const QUuid &id, bool isExpired = false);
    // Deletes every session whose life has run out; the sweeper calls this.
    void DeleteExpiredSessions();
    int SessionCount() const;

    // Client identifiers of the process's own callers (the console's loop-back
    // client): their sessions may call everything without proving an agent. The
    // identifiers are made in-process and travel only to the loop-back address.
    void TrustClient(const QUuid &id);
    bool IsTrusted(const QUuid &id) const;

    // The console's handler; set before requests arrive.
    SessionDeleted OnSessionDeleted;
    // Runs on the sweeper's thread after each sweep: the layer above gives back
    // what the deletion handlers took there (database connections). Set before
    // the first sweep.
    std::function<void()> AfterSweep;
    // Further listeners (the event repository forgets deleted sessions). A
    // listener must not add or remove listeners itself.
    void addDeletionListener(void *owner, SessionDeleted fn);
    void removeDeletionListener(void *owner);

private:
    static constexpr int kShards = 64;
    struct Shard {
        mutable std::mutex mutex;
        QHash<QUuid, std::shared_ptr<Session>> sessions;
    };
    Shard &shardOf(const QUuid &id) const;
    // Deletes the sessions idle for at least idle; returns how many went.
    int deleteIdleFor(std::chrono::milliseconds idle);
    void enforceBound();
    void sweeper();
    void notifyDeleted(const QUuid &address, bool expired);

    mutable Shard shards_[kShards];
    std::atomic<Now> now_{&Clock::now};
    std::atomic<int> count_{0};
    std::atomic<int> max_{100000};
    std::mutex boundMutex_;   // one thread at a time brings the number down
    mutable std::mutex mutex_;   // guards duration_
    mutable std::mutex trustedMutex_;
    QSet<QUuid> trusted_;
    std::chrono::milliseconds duration_{60000};
    std::chrono::milliseconds interval_{15 * 60000};
    std::mutex listenersMutex_;   // held while listeners run; they take only their own locks
    std::vector<std::pair<void *, SessionDeleted>> listeners_;

    std::mutex sweepMutex_;
    std::condition_variable sweepCv_;
    bool stopping_ = false;
    bool intervalChanged_ = false;
    std::thread sweeper_;
};

} // namespace remoting
