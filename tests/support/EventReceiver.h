#pragma once
// A client's event receiver: polls GetEventsData on a service and hands each
// event to the event invoker of its sink, with the target registered for that
// sink. The server never polls; tests play the agents' clients with it.
#include "platform/remoting/Client.h"

#include <QHash>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace remoting {

class TROEventReceiver {
public:
    // The library and service whose GetEventsData it calls.
    TROEventReceiver(QString libraryName, QString serviceName);
    ~TROEventReceiver();
    QString LibraryName;
    QString ServiceName;
    std::shared_ptr<IROTransportChannel> Channel;
    std::shared_ptr<IROMessage> Message;
    std::chrono::milliseconds Interval{500};
    // Called on the polling thread with the text of a failed poll.
    std::function<void(const QString &)> OnPollError;

    // Registers the client for the sink on the server and remembers the target.
    void RegisterEventHandler(const QString &sinkName, IInterface *target);
    // One poll: collects and dispatches the queued events; returns how many.
    int CheckEvents();
    void Activate();
    void Deactivate();

private:
    void call(const QString &op, const std::function<void(IROMessage &)> &write,
              const std::function<void(IROMessage &)> &read);
    std::mutex mutex_; // one exchange at a time
    QHash<QString, IInterface *> targets_;
    std::thread thread_;
    std::mutex waitMutex_;
    std::condition_variable cv_;
    bool stop_ = false;
};

} // namespace remoting
