#pragma once
// In-memory sessions keyed by the client identifier. A session lives for a set
// time after its last request: one used after that is gone (its deletion runs
// then), and a thread of the manager's own deletes expired sessions at a set
// interval. Deletion handlers run synchronously on the thread that deletes (a
// request thread or the sweeper). The sessions are kept in shards, each under
// its own lock, so a sweep holds up a request for one shard's worth at most.
//
// Proof outranks noise. A session that has proved its agent (or belongs to a
// trusted in-process caller) is kept among the proved ones, and nothing a
// stranger does makes room there. One account holds a few of them at most
// (past that, its own longest idle one goes), so whoever knows one password
// cannot push out the agents of other accounts by logging in again and again;
// past the bound of all proved sessions, expired ones go, then room is made
// in the account holding the most (its longest idle first). Sessions that
// prove nothing are kept apart,
// under a bound of their own and a share per client address (past which that
// address's own longest idle ones go), or not kept at all: the layer above
// asks for a session of one request only where keeping it would serve nothing.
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

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
    // session; empty until then. Only the server sets it, never a client's
    // value. Once the session is proved, it is counted under this account.
    QString Agent() const;
    bool IsAgent() const;
    void SetAgent(const QString &account);

    // The client's network address its first request came from; empty for
    // callers in the process.
    const std::string &Origin() const { return origin_; }

private:
    friend class SessionManager;
    // Where the manager keeps it: nowhere (a session of one request), among
    // the unproved, among the proved, or nowhere any more (deleted).
    enum class Kept : unsigned char { No, Unproved, Proved, Gone };
    QUuid id_;
    QUuid address_;
    std::string origin_;
    std::atomic<Kept> kept_{Kept::No}; // written under its shard's lock
    // Set with the agent: the manager counts the session anew at its next Prove.
    std::atomic<bool> agentChanged_{false};
    // The account the manager counts it under, and its place in that account's
    // list; guarded by the manager's accounts lock.
    bool counted_ = false;
    QString account_;
    std::size_t accountSlot_ = 0;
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
    // Proved sessions kept at most (default 100,000); 0: no bound.
    void setMaxSessions(int n);
    int maxSessions() const;
    // Proved sessions one account (a session's agent) may hold (default 20;
    // 0: no bound). A trusted caller's session is no account's.
    void setSessionsPerAccount(int n);
    int sessionsPerAccount() const;
    // Unproved sessions kept at most (0, the default: as many as proved ones),
    // and of them at most how many from one client address (default 1,000; 0:
    // no share). Sessions without an address have no share.
    void setMaxUnprovedSessions(int n);
    int maxUnprovedSessions() const;
    void setUnprovedSessionsPerAddress(int n);
    int unprovedSessionsPerAddress() const;
    // The time sessions age by: the steady clock unless a test hands in its
    // own, so that a session's life can pass without waiting for it.
    using Now = Clock::time_point (*)();
    void setClock(Now now);

    // What becomes of a session a request needs and nobody has: kept among
    // the proved ones, kept among the unproved ones, or not kept at all (it
    // serves the one request; Prove keeps it should its agent be proved).
    enum class Keep { Proved, Unproved, No };
    // Finds the live session of id, or makes one as keep says; either way its
    // life starts again. A session whose life has run out is deleted on the
    // way (its handlers hear it as expired) and a new one made in its place.
    // An all-zero id gets a new identifier. origin: the client's network address.
    std::shared_ptr<Session> SessionFor(const QUuid &id, Keep keep, const std::string &origin = {});
    // SessionFor(id, Keep::Unproved).
    std::shared_ptr<Session> FindOrCreateSession(const QUuid &id);
    // The session kept under id, live or not; nothing changes.
    std::shared_ptr<Session> FindSession(const QUuid &id) const;
    // From now on s is kept among the proved sessions (its agent was proved),
    // counted under its agent's account; past the account's share its longest
    // idle other session goes. Should another session be kept under its key by
    // then, that one stays and takes s's agent. On a session kept as proved
    // whose agent changed, it moves the session to the new account.
    void Prove(const std::shared_ptr<Session> &s);
    void DeleteSession(const QUuid &id, bool isExpired = false);
    // Deletes every session whose life has run out; the sweeper calls this.
    void DeleteExpiredSessions();
    // Sessions kept: in all, and of them the unproved ones.
    int SessionCount() const;
    int UnprovedCount() const;
    // Proved sessions counted under account.
    int AccountSessionCount(const QString &account) const;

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
    using Table = QHash<QUuid, std::shared_ptr<Session>>;
    struct Shard {
        mutable std::mutex mutex;
        Table proved, unproved;
    };
    Shard &shardOf(const QUuid &id) const;
    // A session taken out of its table, and where it was kept.
    struct Taken {
        std::shared_ptr<Session> session;
        Session::Kept was = Session::Kept::No;
    };
    // Takes the session of id out of its table (shard locked); empty when none.
    Taken takeLocked(Shard &sh, const QUuid &id);
    // Moves an unproved session to the proved ones (shard locked).
    void moveToProvedLocked(Shard &sh, const std::shared_ptr<Session> &s);
    // Counts a session gone from where it was kept.
    void forget(Session::Kept was, Session &s);
    // Counts a proved session under its agent's account (or under none any
    // more), then holds that account to its share, keeping s.
    void account(const std::shared_ptr<Session> &s);
    void uncountLocked(Session &s); // accounts locked
    void enforceAccountShare(const QString &account, const Session *keep);
    // Deletes s when it is still kept as proved; false when it was not.
    bool deleteProved(const std::shared_ptr<Session> &s);
    // Deletes count proved sessions, each from the account holding the most
    // (its longest idle), keeping keep.
    void evictFromTheLargestAccounts(int count, const Session *keep);
    void countOrigin(const std::string &origin, int delta);
    // Deletes the sessions idle for at least idle; returns how many went.
    int deleteIdleFor(std::chrono::milliseconds idle);
    // Deletes the longest idle sessions of one table (of one origin, when
    // given) until at most keep of them are left.
    void evictLongestIdle(Table Shard::*table, const std::string *origin, int keep);
    void enforceProvedBound(const Session *keep);
    void enforceUnprovedBound(const std::string &origin);
    void sweeper();
    void notifyDeleted(const QUuid &address, bool expired);
    bool expired(const Session &s, Clock::time_point now) const;

    mutable Shard shards_[kShards];
    std::atomic<Now> now_{&Clock::now};
    std::atomic<int> proved_{0};
    std::atomic<int> unproved_{0};
    std::atomic<int> max_{100000};
    std::atomic<int> perAccount_{20};
    mutable std::mutex accountsMutex_;                               // guards accounts_ and the sessions' places in it
    QHash<QString, std::vector<std::shared_ptr<Session>>> accounts_; // proved sessions per account
    std::atomic<int> maxUnproved_{0};
    std::atomic<int> perOrigin_{1000};
    std::mutex originMutex_;                        // guards byOrigin_
    std::unordered_map<std::string, int> byOrigin_; // unproved sessions kept per client address
    std::mutex boundMutex_;                         // one thread at a time brings a number down
    // An unproved session came past a bound while another thread brought the
    // numbers down: that thread looks again before it lets go.
    std::atomic<bool> unprovedOver_{false};
    static constexpr int kFewTrusted = 8;
    std::array<QUuid, kFewTrusted> fewTrusted_{};
    std::atomic<int> trustedCount_{0};
    std::atomic<bool> moreTrusted_{false};
    mutable std::mutex trustedMutex_; // guards adding and the rest below
    QSet<QUuid> trusted_;
    std::atomic<std::chrono::milliseconds::rep> duration_{60000}; // read on every request
    std::chrono::milliseconds interval_{15 * 60000};
    std::mutex listenersMutex_; // held while listeners run; they take only their own locks
    std::vector<std::pair<void *, SessionDeleted>> listeners_;

    std::mutex sweepMutex_;
    std::condition_variable sweepCv_;
    bool stopping_ = false;
    bool intervalChanged_ = false;
    std::thread sweeper_;
};

} // namespace remoting
