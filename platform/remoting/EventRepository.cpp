#include "platform/remoting/EventRepository.h"

#include "platform/remoting/Registry.h"
#include "platform/remoting/Session.h"

#include <algorithm>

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

void TROEventWriter::writeEvent(const QUuid &sender, const QString &library, const QString &sink,
                                const QString &event, const std::function<void(IROMessage &)> &writeParams) {
    message_->InitializeEventMessage(library, sink, event);
    message_->ClientID = QUuid();
    try {
        writeParams(*message_);
        message_->Finalize();
        auto data = std::make_shared<const QByteArray>(message_->WriteToStream());
        message_->FreeStream();
        const bool exSender = ExcludeSender();
        const bool exList = ExcludeSessionList();
        repository_->StoreEventData(sender, std::move(data), exSender, exList, sessionListCommaText(), sink);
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

void EventRepository::AddSession(const QUuid &sessionId, const QString &sinkName) {
    {
        std::lock_guard l(mutex_);
        Entry &e = sessions_[sessionId];
        if (e.text.isEmpty()) e.text = guidText(sessionId);
        e.sinks.insert(sinkName);
        bySink_[sinkName].insert(sessionId);
    }
    if (OnAfterAddSession) OnAfterAddSession(this, sessionId);
}

void EventRepository::RemoveSession(const QUuid &sessionId, const QString &sinkName) {
    {
        std::lock_guard l(mutex_);
        auto it = sessions_.find(sessionId);
        if (it != sessions_.end()) {
            it->sinks.remove(sinkName);
            if (it->sinks.isEmpty()) sessions_.erase(it);
        }
        auto s = bySink_.find(sinkName);
        if (s != bySink_.end()) s->remove(sessionId);
    }
    if (OnAfterRemoveSession) OnAfterRemoveSession(this, sessionId);
}

void EventRepository::ForgetSession(const QUuid &sessionId) {
    std::lock_guard l(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    for (const QString &sink : it->sinks) {
        auto s = bySink_.find(sink);
        if (s != bySink_.end()) s->remove(sessionId);
    }
    sessions_.erase(it);
}

void EventRepository::StoreEventData(const QUuid &sender, std::shared_ptr<const QByteArray> data,
                                     bool excludeSender, bool excludeSessionList, const QString &sessionList,
                                     const QString &sinkName) {
    // Listed sessions compare as braced upper-case text; a duplicate counts once.
    QSet<QString> listed;
    for (const QString &p : sessionList.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString t = p.trimmed().toUpper();
        if (!t.isEmpty()) listed.insert(t);
    }
    const bool restrict = !listed.isEmpty();

    std::lock_guard l(mutex_);
    auto s = bySink_.constFind(sinkName);
    if (s == bySink_.constEnd()) return;
    auto deliver = [&](const QUuid &id) {
        if (excludeSender && id == sender) return;
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        if (restrict && listed.contains(it->text) == excludeSessionList) return;
        const qint64 size = data ? data->size() : 0;
        if (size > kMaxQueuedBytes) return;   // larger than a whole queue may hold
        while (!it->queue.empty() &&
               (int(it->queue.size()) >= kMaxQueuedEvents || it->bytes + size > kMaxQueuedBytes)) {
            it->bytes -= it->queue.front() ? it->queue.front()->size() : 0;
            it->queue.pop_front();
        }
        it->queue.push_back(data);
        it->bytes += size;
    };
    if (restrict && !excludeSessionList && listed.size() < s->size()) {
        // Only the listed ones can receive: look them up instead of walking the sink.
        for (const QString &t : listed) {
            QUuid id = QUuid::fromString(t);
            if (id.isNull() || !s->contains(id)) continue;
            deliver(id);
        }
        return;
    }
    for (const QUuid &id : *s) deliver(id);
}

std::vector<std::shared_ptr<const QByteArray>> EventRepository::GetEventsData(const QUuid &sessionId) {
    std::lock_guard l(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return {};
    std::vector<std::shared_ptr<const QByteArray>> out(std::make_move_iterator(it->queue.begin()),
                                                         std::make_move_iterator(it->queue.end()));
    it->queue.clear();
    it->bytes = 0;
    return out;
}

bool EventRepository::IsRegistered(const QUuid &sessionId, const QString &sinkName) const {
    std::lock_guard l(mutex_);
    auto it = sessions_.constFind(sessionId);
    return it != sessions_.constEnd() && it->sinks.contains(sinkName);
}

int EventRepository::QueuedCount(const QUuid &sessionId) const {
    std::lock_guard l(mutex_);
    auto it = sessions_.constFind(sessionId);
    return it == sessions_.constEnd() ? 0 : int(it->queue.size());
}

qint64 EventRepository::QueuedBytes(const QUuid &sessionId) const {
    std::lock_guard l(mutex_);
    auto it = sessions_.constFind(sessionId);
    return it == sessions_.constEnd() ? 0 : it->bytes;
}

} // namespace remoting
