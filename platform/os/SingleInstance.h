#pragma once
// In place of a named mutex: a lock file in the user's runtime folder keyed by a
// name. The lock goes with the process, however it ends.
#include <QString>

#include <memory>

class QLockFile;

namespace os {

class SingleInstance {
public:
    explicit SingleInstance(const QString &name);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // True when this process holds the lock: no other live process had it.
    bool acquired() const { return acquired_; }
    // True when another live process holds it. A lock that could not be made
    // at all counts as neither.
    bool anotherRunning() const { return anotherRunning_; }
    const QString &lockPath() const { return path_; }

private:
    QString path_;
    std::unique_ptr<QLockFile> lock_;
    bool acquired_ = false;
    bool anotherRunning_ = false;
};

} // namespace os
