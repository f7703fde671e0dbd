#pragma once
// In place of a named mutex: a file in the user's runtime folder keyed by a
// name, held with an advisory lock (flock). The kernel lets go of the lock when
// the process ends, however it ends, so a file left by a crashed copy is free
// at once, and taking it over writes nothing: a full disk cannot keep the
// program out. A normal end removes the file.
#include <QString>

namespace os {

class SingleInstance {
public:
    explicit SingleInstance(const QString &name);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // True when this process holds the lock: no other live process had it.
    bool acquired() const { return fd_ >= 0; }
    // True when another live process holds it. A lock that could not be made
    // at all counts as neither; error() then says why.
    bool anotherRunning() const { return anotherRunning_; }
    const QString &lockPath() const { return path_; }
    const QString &error() const { return error_; }

    // Removes the file and lets go of the lock now (the destructor does it too).
    void release();

private:
    QString path_;
    int fd_ = -1;
    bool anotherRunning_ = false;
    QString error_;
};

} // namespace os
