#pragma once
// The in-memory event repository: which session is registered for which sink,
// and one queue of encoded events per registered session. An event is encoded
// once; every queue it goes to holds a reference to the same bytes.
//
// Sessions are known here by their addresses (Session::Address), never by
// their client identifiers: senders, session lists, registrations, queues and
// the session handlers all speak of addresses.
//
// Lock order: callers may hold their own locks (the service's LoggedUsersLock)
// when they call in; the repository takes its own lock last and never calls a
// handler while holding it.
#include "platform/remoting/BinMessage.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace remoting {

class SessionManager;
class EventRepository;

// The base of the writer interfaces, {501A01A8-0663-488A-BB29-3C0FBA7F43B5}.
class IROEventWriter {
public:
    static QUuid IID() { return QUuid(QStringLiteral("{501A01A8-0663-488A-BB29-3C0FBA7F43B5}")); }
    virtual ~IROEventWriter() = default;
    virtual QStringList &SessionList() = 0;
    virtual bool ExcludeSender() const = 0;
    virtual bool ExcludeSessionList() const = 0;
    virtual void setExcludeSender(bool v) = 0;
    virtual void setExcludeSessionList(bool v) = 0;
    // SessionList as comma-separated text.
    virtual void setSessionListCommaText(const QString &text) = 0;
    virtual QString sessionListCommaText() = 0;
};

// Session list of a writer: kept sorted, duplicates dropped.
class SortedSessionList {
public:
    void add(const QString &s);
    void setCommaText(const QString &text);
    QString commaText() const { return items.join(QLatin1Char(',')); }
    QStringList items;
};

class TROEventWriter : public virtual IROEventWriter {
public:
    explicit TROEventWriter(EventRepository *repository);
    QStringList &SessionList() override;   // the caller may change it; sorted again before use
    bool ExcludeSender() const override { return excludeSender_; }
    bool ExcludeSessionList() const override { return excludeSessionList_; }
    void setExcludeSender(bool v) override { excludeSender_ = v; }
    void setExcludeSessionList(bool v) override { excludeSessionList_ = v; }
    void setSessionListCommaText(const QString &text) override { list_.setCommaText(text); }
    QString sessionListCommaText() override;

protected:
    // Encodes one event with the writer's own message and stores it.
    void writeEvent(const QUuid &sender, const QString &library, const QString &sink, const QString &event,
                    const std::function<void(IROMessage &)> &writeParams);

private:
    EventRepository *repository_;
    std::unique_ptr<IROMessage> message_;
    SortedSessionList list_;
    bool excludeSender_ = true;
    bool excludeSessionList_ = false;
};

using EventWriterCreator = std::function<std::shared_ptr<IROEventWriter>(EventRepository *)>;
void RegisterEventWriterClass(const QUuid &iid, EventWriterCreator creator);
void UnregisterEventWriterClass(const QUuid &iid);

class EventRepository {
public:
    using SessionHandler = std::function<void(EventRepository *sender, const QUuid &sessionId)>;
    // Queued events per session beyond which the oldest are dropped.
    static constexpr int kMaxQueuedEvents = 10000;
    // Bytes of queued events per session beyond which the oldest are dropped;
    // an event larger than this reaches no queue.
    static constexpr qint64 kMaxQueuedBytes = qint64(16) << 20;
    qint64 QueuedBytes(const QUuid &sessionId) const;

    // With a session manager the repository forgets the sessions it deletes; the
    // manager must outlive the repository.
    explicit EventRepository(SessionManager *sessionManager = nullptr);
    ~EventRepository();
    EventRepository(const EventRepository &) = delete;
    EventRepository &operator=(const EventRepository &) = delete;

    // The message the writers copy (binary).
    const IROMessage &Message() const { return *message_; }

    void AddSession(const QUuid &sessionId, const QString &sinkName);
    void RemoveSession(const QUuid &sessionId, const QString &sinkName);
    // Drops every registration and the queue of a session (deleted by the session manager).
    void ForgetSession(const QUuid &sessionId);

    void StoreEventData(const QUuid &sender, std::shared_ptr<const QByteArray> data, bool excludeSender,
                        bool excludeSessionList, const QString &sessionList, const QString &sinkName);
    // Takes the session's queued events, oldest first.
    std::vector<std::shared_ptr<const QByteArray>> GetEventsData(const QUuid &sessionId);

    bool IsRegistered(const QUuid &sessionId, const QString &sinkName) const;
    int QueuedCount(const QUuid &sessionId) const;

    // "Casting" the repository to a writer interface: a new writer every time.
    template <class W> std::shared_ptr<W> Writer() {
        auto w = std::dynamic_pointer_cast<W>(makeWriter(W::IID()));
        if (!w) throw InterfaceNotSupported();
        return w;
    }

    SessionHandler OnAfterAddSession;
    SessionHandler OnAfterRemoveSession;

private:
    std::shared_ptr<IROEventWriter> makeWriter(const QUuid &iid);
    struct Entry {
        QString text;                     // braced upper-case id
        QSet<QString> sinks;
        std::deque<std::shared_ptr<const QByteArray>> queue;
        qint64 bytes = 0;                 // sum of the queued events' sizes
    };
    mutable std::mutex mutex_;
    QHash<QUuid, Entry> sessions_;
    QHash<QString, QSet<QUuid>> bySink_;
    SessionManager *sessionManager_;
    std::unique_ptr<IROMessage> message_;
};

} // namespace remoting
