#pragma once
// In-memory sessions keyed by the client identifier. A session lives for a set
// time after its last request; a thread of the manager's own deletes expired
// sessions at a set interval. Deletion handlers run synchronously on the thread
// that deletes (a request thread or the sweeper).
#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QVariant>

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
    explicit Session(const QUuid &id) : id_(id) {}
    const QUuid &SessionID() const { return id_; }
    QVariant Value(const QString &name) const;
    void SetValue(const QString &name, const QVariant &v);

    // The agent (account of tuser) whose Userlogin succeeded on this session;
    // empty until then. Only the server sets it, never a client's value.
    QString Agent() const;
    bool IsAgent() const;
    void SetAgent(const QString &account);

private:
    friend class SessionManager;
    QUuid id_;
    QString agent_;
    mutable std::mutex mutex_;
    QHash<QString, QVariant> values_;
    std::chrono::steady_clock::time_point lastAccess_ = std::chrono::steady_clock::now();
};

class SessionManager {
public:
    using Clock = std::chrono::steady_clock;
    using SessionDeleted = std::function<void(const QUuid &sessionId, bool isExpired)>;

    SessionManager();
    ~SessionManager();
    SessionManager(const SessionManager &) = delete;
    SessionManager &operator=(const SessionManager &) = delete;

    // Life after the last request (one minute) and the sweep interval (15 minutes).
    void setSessionDuration(std::chrono::milliseconds d);
    void setSweepInterval(std::chrono::milliseconds d);
    std::chrono::milliseconds sessionDuration() const;

    // Finds the session of id, or makes one; either way its life starts again.
    // An all-zero id gets a new identifier.
    std::shared_ptr<Session> FindOrCreateSession(const QUuid &id);
    std::shared_ptr<Session> FindSession(const QUuid &id) const;
    void DeleteSession(const QUuid &id, bool isExpired = false);
    // Deletes every session whose life has run out; the sweeper calls this.
    void DeleteExpiredSessions();
    int SessionCount() const;

    // Client identifiers of the process's own callers (the console's loop-back
    // client): their sessions may call everything without a Userlogin. The
    // identifiers are made in-process and travel only to the loop-back address.
    void TrustClient(const QUuid &id);
    bool IsTrusted(const QUuid &id) const;

    // The console's handler; set before requests arrive.
    SessionDeleted OnSessionDeleted;
    // Further listeners (the event repository forgets deleted sessions). A
    // listener must not add or remove listeners itself.
    void addDeletionListener(void *owner, SessionDeleted fn);
    void removeDeletionListener(void *owner);

private:
    void sweeper();
    void notifyDeleted(const QUuid &id, bool expired);

    mutable std::mutex mutex_;
    QHash<QUuid, std::shared_ptr<Session>> sessions_;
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
