#pragma once
// The in-memory event repository: which session is registered for which sink,
// and one shared log of encoded events. An event is encoded and stored once,
// however many sessions receive it; each registered session keeps a cursor
// into the log and collects from it what is meant for it.
//
// Sessions are known here by their addresses (Session::Address), never by
// their client identifiers: senders, session lists, registrations, queues and
// the session handlers all speak of addresses.
//
// Lock order: callers may hold their own locks (the service's LoggedUsersLock)
// when they call in; the repository takes its own lock last and never calls a
// handler while holding it.
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/ByteChain.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <atomic>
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
    QStringList &SessionList() override; // the caller may change it; sorted again before use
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
    // Events waiting for one session beyond which its oldest are dropped.
    static constexpr int kMaxQueuedEvents = 10000;
    // Bytes of events waiting for one session beyond which its oldest are
    // dropped; an event larger than this reaches nobody.
    static constexpr qint64 kMaxQueuedBytes = qint64(16) << 20;
    // Memory the shared log may hold (its pieces and its index) before its
    // oldest events go, whoever has not collected them yet.
    static constexpr qint64 kDefaultMaxLogBytes = qint64(64) << 20;

    // With a session manager the repository forgets the sessions it deletes; the
    // manager must outlive the repository.
    explicit EventRepository(SessionManager *sessionManager = nullptr);
    ~EventRepository();
    EventRepository(const EventRepository &) = delete;
    EventRepository &operator=(const EventRepository &) = delete;

    // The message the writers copy (binary).
    const IROMessage &Message() const { return *message_; }

    // The bound on the log's memory; at least kMaxQueuedBytes and a piece.
    void setMaxLogBytes(qint64 bytes);
    qint64 maxLogBytes() const;
    // Memory the log holds now, and the events in it.
    qint64 LogBytes() const;
    int LogCount() const;

    void AddSession(const QUuid &sessionId, const QString &sinkName);
    void RemoveSession(const QUuid &sessionId, const QString &sinkName);
    // Drops every registration and the cursor of a session (deleted by the session manager).
    void ForgetSession(const QUuid &sessionId);

    // Stores one encoded event for the sessions registered for sinkName now:
    // all of them, less the sender when excludeSender, and, when sessionList
    // (comma-separated braced texts) names any, only those named
    // (excludeSessionList false) or all but those (true).
    void StoreEventData(const QUuid &sender, const QByteArray &data, bool excludeSender, bool excludeSessionList,
                        const QString &sessionList, const QString &sinkName);

    // What one collection hands over: the number of events, their bytes, and
    // the container GetEventsData answers with (u32 n, then u32 length and the
    // bytes of each event), in pieces of the log itself where that is cheaper
    // than a copy.
    struct Batch {
        int count = 0;
        qint64 bytes = 0; // the events' own bytes
        ByteChain container;
    };
    // Takes the session's waiting events, oldest first, each once.
    Batch TakeEvents(const QUuid &sessionId);
    // The same, each event as bytes of its own.
    std::vector<QByteArray> GetEventsData(const QUuid &sessionId);

    bool IsRegistered(const QUuid &sessionId, const QString &sinkName) const;
    int QueuedCount(const QUuid &sessionId) const;
    qint64 QueuedBytes(const QUuid &sessionId) const;

    // "Casting" the repository to a writer interface: a new writer every time.
    template <class W>
    std::shared_ptr<W> Writer() {
        auto w = std::dynamic_pointer_cast<W>(makeWriter(W::IID()));
        if (!w) throw InterfaceNotSupported();
        return w;
    }

    SessionHandler OnAfterAddSession;
    SessionHandler OnAfterRemoveSession;

private:
    std::shared_ptr<IROEventWriter> makeWriter(const QUuid &iid);

    // Events are kept once, in order, in one log: their bytes in pieces of
    // kPieceBytes (each event as its u32 length and its bytes, so events that
    // follow each other lie side by side), and an index entry per event. A
    // session is a cursor into the log and the stretches of it in which it
    // was registered for each sink; it collects what lies past its cursor and
    // is meant for it.
    struct Piece;
    struct Recipients; // the sessions a writer named
    struct Entry {
        quint64 piece;  // number of the piece holding the bytes
        quint32 offset; // of the length before the bytes
        quint32 size;   // the event's bytes
        qint64 sink;
        QUuid excluded; // the sender left out, or null
        std::shared_ptr<const Recipients> named;
    };
    struct Registration {
        qint64 sink;
        quint64 from, to; // sequence numbers; to is open while registered
    };
    struct Cursor {
        quint64 next = 0; // sequence number of the first event not yet looked at
        std::vector<Registration> registrations;
    };
    static constexpr std::size_t kPieceBytes = 64 * 1024;

    // Under mutex_: a sink's number (made when make, else -1 for one nobody
    // is registered for), and a session leaving a sink.
    qint64 sinkOf(const QString &name, bool make);
    void leaveSink(qint64 sink, const QUuid &sessionId);
    bool meantFor(const Entry &e, quint64 seq, const QUuid &session, const Cursor &c) const;
    // The newest events past c's cursor meant for session, within the
    // per-session bounds: they are those meant for it from sequence number
    // `from` on; their number and bytes.
    struct Waiting {
        quint64 from = 0;
        int count = 0;
        qint64 bytes = 0;
    };
    Waiting waiting(const QUuid &session, const Cursor &c) const;
    // Under mutex_: stores an event (true when it began a piece), drops
    // what nobody can collect any more (lookAtCursors) and what passes the
    // bound, and drops the oldest event.
    bool append(Entry e, const QByteArray &data);
    void trim(bool lookAtCursors);
    void dropOldest();

    mutable std::mutex mutex_;
    QHash<QString, qint64> sinks_;
    qint64 nextSink_ = 0;
    QHash<qint64, QSet<QUuid>> bySink_; // sessions registered for each sink now
    QHash<QUuid, Cursor> sessions_;
    std::deque<Entry> entries_;
    quint64 firstSeq_ = 0; // sequence number of entries_.front()
    std::deque<std::shared_ptr<Piece>> pieces_;
    quint64 firstPiece_ = 0; // number of pieces_.front()
    // The next piece, its pages already touched: made outside the lock or
    // kept from one the log let go, so that beginning a piece under the lock
    // costs neither an allocation nor page faults. needSpare_ is read without it.
    std::shared_ptr<Piece> spare_;
    std::atomic<bool> needSpare_{true};
    qint64 logBytes_ = 0;
    qint64 maxLogBytes_ = kDefaultMaxLogBytes;
    SessionManager *sessionManager_;
    std::unique_ptr<IROMessage> message_;
};

} // namespace remoting
