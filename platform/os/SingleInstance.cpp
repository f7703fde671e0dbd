#include "platform/os/SingleInstance.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

#include <unistd.h>

namespace os {

namespace {

QString runtimeFolder() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir(dir).exists())
        dir = QDir::tempPath() + QStringLiteral("/runtime-%1").arg(::getuid());
    QDir().mkpath(dir);
    return dir;
}

// The name may hold anything a window title holds; only '/' cannot stand in a file name.
QString fileNameFor(const QString &name) {
    QString safe = name;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    return safe + QStringLiteral(".lock");
}

} // namespace

SingleInstance::SingleInstance(const QString &name)
    : path_(runtimeFolder() + QLatin1Char('/') + fileNameFor(name)), lock_(std::make_unique<QLockFile>(path_)) {
    // A lock left by a process that died is stale at once; a live holder never is.
    lock_->setStaleLockTime(0);
    acquired_ = lock_->tryLock(0);
    // Only another live holder means another copy runs; a lock that cannot be
    // made at all (no runtime folder, a full disk) must not keep the program out.
    if (!acquired_ && lock_->error() != QLockFile::LockFailedError) {
        lock_.reset();
        anotherRunning_ = false;
    } else {
        anotherRunning_ = !acquired_;
    }
}

SingleInstance::~SingleInstance() {
    if (acquired_ && lock_) lock_->unlock();
}

} // namespace os
