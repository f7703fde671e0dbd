#include "platform/remoting/EventRepository.h"

#include "platform/remoting/Registry.h"
#include "platform/remoting/Session.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>

namespace remoting {

void SortedSessionList::add(const QString &s) {
    auto it = std::lower_bound(items.begin(), items.end(), s);
    if (it != items.end() && *it == s) return;
    items.insert(it, s);
}

// Comma text as clients' string lists write it: entries separated by commas
// or blanks, an entry in double quotes may hold either (a doubled quote stands
// for one).
void SortedSessionList::setCommaText(const QString &text) {
    items.clear();
    const qsizetype n = text.size();
    qsizetype i = 0;
    auto isBlank = [](QChar c) { return c.unicode() <= u' '; };
    while (i < n) {
        while (i < n && (isBlank(text[i]) || text[i] == QLatin1Char(','))) ++i;
        if (i >= n) break;
        QString entry;
        if (text[i] == QLatin1Char('"')) {
            ++i;
            while (i < n) {
                if (text[i] == QLatin1Char('"')) {
                    if (i + 1 < n && text[i + 1] == QLatin1Char('"')) {
                        entry += QLatin1Char('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                entry += text[i++];
            }
        } else {
            while (i < n && !isBlank(text[i]) && text[i] != QLatin1Char(',')) entry += text[i++];
        }
        if (!entry.isEmpty()) add(entry);
    }
}

TROEventWriter::TROEventWriter(EventRepository *repository)
    : repository_(repository), message_(repository->Message().clone()) {}

QStringList &TROEventWriter::SessionList() { return list_.items; }

QString TROEventWriter::sessionListCommaText() {
    // The list may have been changed through SessionList(): sort and drop duplicates again.
    SortedSessionList fresh;
    for (const QString &s : list_.items) fresh.add(s);
    list_ = fresh;
    return list_.commaText();
}

void TROEventWriter::writeEvent(const QUuid &sender, const QString &library, const QString &sink, const QString &event,
                                const std::function<void(IROMessage &)> &writeParams) {
    message_->InitializeEventMessage(library, sink, event);
    message_->ClientID = QUuid();
    try {
        writeParams(*message_);
        message_->Finalize();
        const QByteArray data = message_->WriteToStream();
        message_->FreeStream();
        const bool exSender = ExcludeSender();
        const bool exList = ExcludeSessionList();
        repository_->StoreEventData(sender, data, exSender, exList, sessionListCommaText(), sink);
    } catch (...) {
        message_->FreeStream();
        throw;
    }
}

namespace {
Registry<QUuid, EventWriterCreator> &writerClasses() {
    static Registry<QUuid, EventWriterCreator> r;
    return r;
}
} // namespace

void RegisterEventWriterClass(const QUuid &iid, EventWriterCreator creator) {
    writerClasses().insert(iid, std::move(creator));
}

void UnregisterEventWriterClass(const QUuid &iid) { writerClasses().remove(iid); }

// ---- the shared log ---------------------------------------------------------------

struct EventRepository::Piece {
    explicit Piece(std::size_t n) : bytes(std::make_unique_for_overwrite<char[]>(n)), capacity(n) {}
    std::unique_ptr<char[]> bytes;
    std::size_t capacity;
    std::size_t used = 0;
};

namespace {
// Addresses in the order of their bytes: QUuid's own operator< is a call that
// looks at the variant of both first, and every collection compares with
// the names of every private event it passes.
struct ByBytes {
    static_assert(sizeof(QUuid) == 16);
    bool operator()(const QUuid &a, const QUuid &b) const { return std::memcmp(&a, &b, sizeof(QUuid)) < 0; }
};
} // namespace

struct EventRepository::Recipients {
    bool only;                 // true: only these; false: all but these
    std::vector<QUuid> sorted; // the sessions named, as addresses (ByBytes)
    bool names(const QUuid &s) const { return std::binary_search(sorted.begin(), sorted.end(), s, ByBytes()); }
};

namespace {
constexpr quint64 kOpen = std::numeric_limits<quint64>::max();
// Below this a collection is copied out of the log: one small buffer costs
// less than holding pieces for it.
constexpr std::size_t kCopyBelow = 16 * 1024;

// A named session as the writers' lists carry it: braced GUID text, compared
// without case; any other text names nobody.
QUuid namedSession(const QString &entry) {
    const QString t = entry.trimmed().toUpper();
    if (t.size() != 38) return {};
    const QUuid id = QUuid::fromString(t);
    return !id.isNull() && guidText(id) == t ? id : QUuid();
}
} // namespace

EventRepository::EventRepository(SessionManager *sessionManager)
    : sessionManager_(sessionManager), message_(std::make_unique<BinMessage>()) {
    if (sessionManager_)
        sessionManager_->addDeletionListener(this, [this](const QUuid &id, bool) { ForgetSession(id); });
}

EventRepository::~EventRepository() {
    if (sessionManager_) sessionManager_->removeDeletionListener(this);
}

std::shared_ptr<IROEventWriter> EventRepository::makeWriter(const QUuid &iid) {
    const EventWriterCreator c = writerClasses().value(iid);
    if (!c) return nullptr;
    return c(this);
}

void EventRepository::setMaxLogBytes(qint64 bytes) {
    std::lock_guard l(mutex_);
    maxLogBytes_ = std::max<qint64>(bytes, kMaxQueuedBytes + 2 * qint64(kPieceBytes));
    trim(false);
}

qint64 EventRepository::maxLogBytes() const {
    std::lock_guard l(mutex_);
    return maxLogBytes_;
}

qint64 EventRepository::LogBytes() const {
    std::lock_guard l(mutex_);
    return logBytes_;
}

int EventRepository::LogCount() const {
    std::lock_guard l(mutex_);
    return int(entries_.size());
}

qint64 EventRepository::sinkOf(const QString &name, bool make) {
    auto it = sinks_.constFind(name);
    if (it != sinks_.constEnd()) return *it;
    if (!make) return -1;
    const qint64 id = nextSink_++;
    sinks_.insert(name, id);
    return id;
}

void EventRepository::leaveSink(qint64 sink, const QUuid &sessionId) {
    auto s = bySink_.find(sink);
    if (s == bySink_.end()) return;
    s->remove(sessionId);
    if (!s->isEmpty()) return;
    // Nobody is registered for it now: its name goes (clients may name any
    // sink). Its events in the log stay for those registered before; a later
    // registration gets a new number and none of them.
    bySink_.erase(s);
    for (auto n = sinks_.begin(); n != sinks_.end(); ++n)
        if (*n == sink) {
            sinks_.erase(n);
            break;
        }
}

void EventRepository::AddSession(const QUuid &sessionId, const QString &sinkName) {
    {
        std::lock_guard l(mutex_);
        const qint64 sink = sinkOf(sinkName, true);
        const quint64 end = firstSeq_ + entries_.size();
        auto it = sessions_.find(sessionId);
        if (it == sessions_.end()) it = sessions_.insert(sessionId, Cursor{end, {}});
        auto &regs = it->registrations;
        if (std::none_of(regs.begin(), regs.end(),
                         [&](const Registration &r) { return r.sink == sink && r.to == kOpen; }))
            regs.push_back({sink, end, kOpen});
        bySink_[sink].insert(sessionId);
    }
    if (OnAfterAddSession) OnAfterAddSession(this, sessionId);
}

void EventRepository::RemoveSession(const QUuid &sessionId, const QString &sinkName) {
    {
        std::lock_guard l(mutex_);
        const qint64 sink = sinkOf(sinkName, false);
        auto it = sessions_.find(sessionId);
        if (it != sessions_.end() && sink >= 0) {
            // What was stored while it was registered stays for it to collect,
            // unless it is registered for nothing any more.
            const quint64 end = firstSeq_ + entries_.size();
            bool open = false;
            for (Registration &r : it->registrations) {
                if (r.sink == sink && r.to == kOpen) r.to = end;
                open = open || r.to == kOpen;
            }
            if (!open) sessions_.erase(it);
        }
        if (sink >= 0) leaveSink(sink, sessionId);
    }
    if (OnAfterRemoveSession) OnAfterRemoveSession(this, sessionId);
}

void EventRepository::ForgetSession(const QUuid &sessionId) {
    std::lock_guard l(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    const std::vector<Registration> regs = std::move(it->registrations);
    sessions_.erase(it);
    for (const Registration &r : regs)
        if (r.to == kOpen) leaveSink(r.sink, sessionId);
}

void EventRepository::StoreEventData(const QUuid &sender, const QByteArray &data, bool excludeSender,
                                     bool excludeSessionList, const QString &sessionList, const QString &sinkName) {
    if (data.size() > kMaxQueuedBytes) return; // larger than what one session may hold
    // Listed sessions compare as braced text without case; a duplicate counts once.
    bool restrict = false;
    std::vector<QUuid> named;
    for (const QString &p : sessionList.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (p.trimmed().isEmpty()) continue;
        restrict = true;
        const QUuid id = namedSession(p);
        if (!id.isNull()) named.push_back(id);
    }
    std::sort(named.begin(), named.end(), ByBytes());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    const bool only = restrict && !excludeSessionList;

    std::shared_ptr<Piece> fresh; // let go after the lock when not taken
    if (needSpare_.load(std::memory_order_relaxed)) {
        fresh = std::make_shared<Piece>(kPieceBytes);
        for (std::size_t at = 0; at < kPieceBytes; at += 4096) fresh->bytes[at] = 0;
    }
    std::lock_guard l(mutex_);
    if (fresh && !spare_) {
        spare_ = std::move(fresh);
        needSpare_.store(false, std::memory_order_relaxed);
    }
    const qint64 sink = sinkOf(sinkName, false);
    auto s = bySink_.constFind(sink);
    if (s == bySink_.constEnd()) return;
    // Stored only when somebody registered now receives it.
    const auto receives = [&](const QUuid &id) { return !(excludeSender && id == sender); };
    bool anyone = false;
    if (only) {
        anyone =
            std::any_of(named.begin(), named.end(), [&](const QUuid &id) { return s->contains(id) && receives(id); });
    } else {
        qsizetype left = s->size();
        if (excludeSender && s->contains(sender)) --left;
        if (restrict)
            for (const QUuid &id : named)
                if (s->contains(id) && receives(id)) --left;
        anyone = left > 0;
    }
    if (!anyone) return;

    Entry e{};
    e.sink = sink;
    if (excludeSender) e.excluded = sender;
    if (restrict) e.named = std::make_shared<const Recipients>(Recipients{only, std::move(named)});
    const bool begunPiece = append(e, data);
    trim(begunPiece);
}

bool EventRepository::append(Entry e, const QByteArray &data) {
    const std::size_t need = 4 + std::size_t(data.size());
    bool begun = false;
    if (pieces_.empty() || pieces_.back()->capacity - pieces_.back()->used < need) {
        const std::size_t n = std::max(kPieceBytes, need);
        if (spare_ && n == kPieceBytes) {
            spare_->used = 0;
            pieces_.push_back(std::move(spare_));
            needSpare_.store(true, std::memory_order_relaxed);
        } else {
            pieces_.push_back(std::make_shared<Piece>(n));
        }
        logBytes_ += qint64(n);
        begun = true;
    }
    Piece &p = *pieces_.back();
    qToLittleEndian(quint32(data.size()), p.bytes.get() + p.used);
    std::memcpy(p.bytes.get() + p.used + 4, data.constData(), std::size_t(data.size()));
    e.piece = firstPiece_ + pieces_.size() - 1;
    e.offset = quint32(p.used);
    e.size = quint32(data.size());
    p.used += need;
    entries_.push_back(std::move(e));
    logBytes_ += qint64(sizeof(Entry));
    return begun;
}

void EventRepository::dropOldest() {
    entries_.pop_front();
    ++firstSeq_;
    logBytes_ -= qint64(sizeof(Entry));
    // The pieces before the oldest event left go with it (all of them when
    // none is left: the next event begins a piece of its own).
    const quint64 keepFrom = entries_.empty() ? firstPiece_ + pieces_.size() : entries_.front().piece;
    while (firstPiece_ < keepFrom) {
        logBytes_ -= qint64(pieces_.front()->capacity);
        // Nobody else holds it (no answer in flight sends from it): kept as the next piece.
        if (!spare_ && pieces_.front().use_count() == 1 && pieces_.front()->capacity == kPieceBytes) {
            spare_ = std::move(pieces_.front());
            needSpare_.store(false, std::memory_order_relaxed);
        }
        pieces_.pop_front();
        ++firstPiece_;
    }
}

void EventRepository::trim(bool lookAtCursors) {
    // Events every registered session has passed go; looked at when a piece is
    // begun, so the walk over the sessions is shared by a piece's worth of events.
    if (lookAtCursors) {
        quint64 least = firstSeq_ + entries_.size();
        for (const Cursor &c : std::as_const(sessions_)) least = std::min(least, c.next);
        while (!entries_.empty() && firstSeq_ < least) dropOldest();
    }
    // Past the bound the oldest go, whoever has not collected them: a session
    // that falls that far behind loses its oldest events.
    while (!entries_.empty() && logBytes_ > maxLogBytes_) dropOldest();
}

bool EventRepository::meantFor(const Entry &e, quint64 seq, const QUuid &session, const Cursor &c) const {
    bool registered = false;
    for (const Registration &r : c.registrations)
        if (r.sink == e.sink && r.from <= seq && seq < r.to) {
            registered = true;
            break;
        }
    if (!registered || e.excluded == session) return false;
    return !e.named || e.named->names(session) == e.named->only;
}

EventRepository::Waiting EventRepository::waiting(const QUuid &session, const Cursor &c) const {
    Waiting w;
    const quint64 end = firstSeq_ + entries_.size();
    quint64 start = std::max(c.next, firstSeq_);
    quint64 earliest = kOpen;
    for (const Registration &r : c.registrations) earliest = std::min(earliest, r.from);
    start = std::max(start, earliest);
    w.from = end;
    // From the newest back: the per-session bounds keep the newest events, as
    // a queue that drops its oldest would have. Only counted: a list of
    // thousands of positions per collection cost more than the walk.
    auto e = entries_.cbegin() + std::ptrdiff_t(end - firstSeq_);
    for (quint64 seq = end; seq > start;) {
        --seq;
        --e;
        if (!meantFor(*e, seq, session, c)) continue;
        if (w.count >= kMaxQueuedEvents || w.bytes + qint64(e->size) > kMaxQueuedBytes) break;
        w.from = seq;
        ++w.count;
        w.bytes += e->size;
    }
    return w;
}

EventRepository::Batch EventRepository::TakeEvents(const QUuid &sessionId) {
    Batch b;
    ByteChain events; // straight from the log's pieces; events side by side join
    std::vector<std::shared_ptr<const Piece>> held;
    {
        std::lock_guard l(mutex_);
        auto it = sessions_.find(sessionId);
        if (it != sessions_.end()) {
            const Waiting w = waiting(sessionId, *it);
            b.count = w.count;
            b.bytes = w.bytes;
            const quint64 end = firstSeq_ + entries_.size();
            // Every event meant for it from w.from on, oldest first.
            auto e = entries_.cbegin() + std::ptrdiff_t(w.from - firstSeq_);
            int taken = 0;
            for (quint64 seq = w.from; seq < end && taken < w.count; ++seq, ++e) {
                if (!meantFor(*e, seq, sessionId, *it)) continue;
                ++taken;
                const std::shared_ptr<Piece> &p = pieces_[std::size_t(e->piece - firstPiece_)];
                if (held.empty() || held.back() != p) held.push_back(p);
                events.append(p->bytes.get() + e->offset, 4 + std::size_t(e->size));
            }
            it->next = end;
            std::erase_if(it->registrations, [end](const Registration &r) { return r.to <= end; });
        }
    }
    // The bytes are read without the lock: what is written to the log never
    // changes, and the pieces held stay.
    QByteArray count(4, Qt::Uninitialized);
    qToLittleEndian(quint32(b.count), count.data());
    const std::size_t payload = 4 + std::size_t(b.bytes) + 4 * std::size_t(b.count);
    std::size_t pinned = 0;
    for (const auto &p : held) pinned += p->capacity;
    if (payload <= kCopyBelow || pinned > 2 * payload + kPieceBytes) {
        // Small, or scattered thinly over the log: a copy of its own holds less.
        QByteArray all;
        all.reserve(qsizetype(payload));
        all.append(count);
        events.appendTo(all);
        b.container.append(std::move(all));
    } else {
        b.container.append(std::move(count));
        b.container.append(events);
        for (auto &p : held) b.container.hold(std::move(p));
    }
    return b;
}

std::vector<QByteArray> EventRepository::GetEventsData(const QUuid &sessionId) {
    return BinMessage::unpackEvents(TakeEvents(sessionId).container.joined());
}

bool EventRepository::IsRegistered(const QUuid &sessionId, const QString &sinkName) const {
    std::lock_guard l(mutex_);
    const auto s = bySink_.constFind(sinks_.value(sinkName, -1));
    return s != bySink_.constEnd() && s->contains(sessionId);
}

int EventRepository::QueuedCount(const QUuid &sessionId) const {
    std::lock_guard l(mutex_);
    auto it = sessions_.constFind(sessionId);
    return it == sessions_.constEnd() ? 0 : waiting(sessionId, *it).count;
}

qint64 EventRepository::QueuedBytes(const QUuid &sessionId) const {
    std::lock_guard l(mutex_);
    auto it = sessions_.constFind(sessionId);
    if (it == sessions_.constEnd()) return 0;
    return waiting(sessionId, *it).bytes;
}

} // namespace remoting
