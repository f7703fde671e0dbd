/*
 * Polls a service for queued events over a shared Channel and Message and passes each event to the
 * target registered for its interface name. call() holds mutex_ for a whole request and reply,
 * because RegisterEventHandler, a direct CheckEvents and the polling thread all share that one
 * message. Activate starts a thread that runs CheckEvents, then waits Interval or until Deactivate
 * sets stop_. The destructor deactivates, so the thread is joined before the members it uses are
 * destroyed. Poll failures go to OnPollError instead of ending the thread.
 */
#include "tests/support/EventReceiver.h"

#include "platform/remoting/BinMessage.h"

namespace remoting {

TROEventReceiver::TROEventReceiver(QString libraryName, QString serviceName)
    : LibraryName(std::move(libraryName)), ServiceName(std::move(serviceName)) {}

TROEventReceiver::~TROEventReceiver() { Deactivate(); }

void TROEventReceiver::call(const QString &op, const std::function<void(IROMessage &)> &write,
                            const std::function<void(IROMessage &)> &read) {
    // Both must be set before any exchange; these checks happen before the lock is taken.
    if (!Channel) throw ROException(QStringLiteral("EventReceiver.Channel must be assigned."));
    if (!Message) throw ROException(QStringLiteral("EventReceiver.Message must be assigned."));
    std::lock_guard l(mutex_);
    Message->InitializeRequestMessage(LibraryName, ServiceName, op);
    write(*Message);
    Message->Finalize();
    Channel->Dispatch(*Message);
    // The reply is read from Message before FreeStream runs and while mutex_ is still held.
    if (read) read(*Message);
    Message->FreeStream();
}

void TROEventReceiver::RegisterEventHandler(const QString &sinkName, IInterface *target) {
    call(QStringLiteral("RegisterEventClient"),
         [&](IROMessage &m) {
             m.WriteUnicodeString(QStringLiteral("ClientID"), guidText(m.ClientID));
             m.WriteUnicodeString(QStringLiteral("EventTypes"), sinkName);
         },
         {});
    std::lock_guard l(mutex_);
    // The target is stored only after registration on the server succeeded; if call throws,
    // nothing is remembered.
    targets_.insert(sinkName, target);
}

int TROEventReceiver::CheckEvents() {
    QByteArray data;
    call(
        QStringLiteral("GetEventsData"),
        [](IROMessage &m) { m.WriteUnicodeString(QStringLiteral("ClientID"), guidText(m.ClientID)); },
        [&](IROMessage &m) {
            qint32 n = 0;
            m.ReadInteger(QStringLiteral("Result"), n);
            if (const auto events = readBinary(m, QStringLiteral("EventsData"))) data = events->bytes();
        });
    // An empty or missing EventsData ends the poll with 0, without unpacking anything.
    if (data.isEmpty()) return 0;
    int handled = 0;
    // The server has handed the whole batch over: one event that cannot be read
    // or whose handler fails must not cost the ones behind it.
    for (const QByteArray &bytes : BinMessage::unpackEvents(data)) {
        try {
            BinMessage ev;
            ev.ReadFromStream(bytes);
            if (ev.kind() != MessageKind::Event) continue;
            IInterface *target;
            {
                std::lock_guard l(mutex_);
                // The lookup takes mutex_ because another thread may register at the same time;
                // the lock is released before Invoke, so a handler can call RegisterEventHandler
                // without deadlocking.
                target = targets_.value(ev.interfaceName(), nullptr);
            }
            auto inv = CreateEventInvoker(ev.interfaceName());
            // Events with no invoker or no registered target are dropped and not counted.
            if (!inv || !target) continue;
            inv->Invoke(ev, target);
            ++handled;
        } catch (const std::exception &e) {
            if (OnPollError) OnPollError(kesta::messageOf(e));
        }
    }
    return handled;
}

void TROEventReceiver::Activate() {
    // A second Activate while the thread runs does nothing; after Deactivate the thread has been
    // joined, so Activate starts a new one.
    if (thread_.joinable()) return;
    {
        std::lock_guard l(waitMutex_);
        stop_ = false;
    }
    thread_ = std::thread([this] {
        std::unique_lock l(waitMutex_);
        while (!stop_) {
            // The wait lock is released during the poll, so Deactivate can set stop_ without
            // waiting for it.
            l.unlock();
            try {
                CheckEvents();
            } catch (const std::exception &e) {
                if (OnPollError) OnPollError(kesta::messageOf(e));
            }
            l.lock();
            // The predicate wakes the thread at once on stop_ and ignores spurious wakeups.
            cv_.wait_for(l, Interval, [this] { return stop_; });
        }
    });
}

void TROEventReceiver::Deactivate() {
    {
        std::lock_guard l(waitMutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // Waits for a poll in progress to finish; with no thread running, only stop_ is set.
    if (thread_.joinable()) thread_.join();
}

} // namespace remoting
