#pragma once
// A copy-data receiver on a thread of its own, so that a sender on the test's
// thread (Ambrel's window, driven in-process) can block until it is answered.
#include "platform/os/CopyData.h"

#include <QThread>

#include <functional>

#include <mutex>

class ReceiverThread {
public:
    // onReceive runs on the receiver's thread as each reply arrives, while the
    // sender still waits for the acknowledgement.
    explicit ReceiverThread(const QString &caption, std::function<void()> onReceive = {}) {
        receiver_ = new os::CopyDataReceiver;
        receiver_->moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(
            receiver_,
            [this, caption, onReceive] {
                listening_ = receiver_->listen(caption);
                QObject::connect(receiver_, &os::CopyDataReceiver::received, receiver_,
                                 [this, onReceive](const os::CopyDataMessage &m) {
                                     if (onReceive) onReceive();
                                     std::lock_guard lock(mutex_);
                                     got_.append(m);
                                 });
            },
            Qt::BlockingQueuedConnection);
    }
    ~ReceiverThread() {
        QMetaObject::invokeMethod(
            receiver_, [this] { delete receiver_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    bool listening() const { return listening_; }
    QList<os::CopyDataMessage> messages() const {
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    QThread thread_;
    os::CopyDataReceiver *receiver_ = nullptr;
    bool listening_ = false;
    mutable std::mutex mutex_;
    QList<os::CopyDataMessage> got_;
};
