/*
 * Keeps files open for a session so that later requests can reuse a descriptor, its flock and its
 * mapping. KeptFiles::of stores one list among the session's values. find returns a kept file only
 * while its path still leads to the same regular file, and drops it otherwise. hold counts readers
 * and a single writer under one flock, and the lock is released when the last copy of the returned
 * handle goes.
 */
#include "platform/remoting/KeptFiles.h"

#include "platform/os/FileDescriptor.h"
#include "platform/os/RealPaths.h"
#include "platform/remoting/Session.h"

#include <QFile>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remoting {

KeptFile::KeptFile(int fd, QString key, QString path, QString realA, QString realB)
    : fd_(fd), key_(std::move(key)), path_(std::move(path)), realA_(std::move(realA)), realB_(std::move(realB)) {
    ++held_;
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

KeptFile::~KeptFile() {
    ::close(fd_);
    --held_;
}

bool KeptFile::stillLeadsHere() const {
    struct stat st {};
    // lstat makes a symlink at the path fail S_ISREG, and the device and inode checks reject a
    // file that was replaced or renamed.
    return ::lstat(QFile::encodeName(path_).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev_ &&
           st.st_ino == ino_ && os::opensInside(fd_, realA_, realB_);
}

std::shared_ptr<const void> KeptFile::hold(bool writer) {
    std::lock_guard l(mutex_);
    // A writer excludes everybody; readers share. A refusal returns an empty pointer.
    if (writing_ || (writer && readers_ > 0)) return {};
    // Only the first holder takes the flock; later readers share the one already held.
    if (readers_ == 0 && !os::tryLock(fd_, writer ? LOCK_EX : LOCK_SH)) return {};
    if (writer)
        writing_ = true;
    else
        ++readers_;
    auto self = shared_from_this();
    // The deleter releases the hold and captures self, so the file stays open while any copy
    // lives.
    return std::shared_ptr<const void>(self.get(), [self](const void *) { self->release(); });
}

std::shared_ptr<const FileMapping> KeptFile::mapping(qint64 size) {
    std::lock_guard l(mutex_);
    // A mapping is replaced only when it is absent or smaller than asked; ones handed out earlier
    // stay alive through their owners.
    if (!mapping_ || mapping_->size() < size) mapping_ = FileMapping::map(fd_, size);
    return mapping_;
}

void KeptFile::release() {
    std::lock_guard l(mutex_);
    if (writing_)
        writing_ = false;
    else
        --readers_;
    if (!writing_ && readers_ == 0) ::flock(fd_, LOCK_UN);
}

namespace {
const QString kKeptFilesValue = QStringLiteral("remoting.keptFiles");
} // namespace

std::shared_ptr<KeptFiles> KeptFiles::of(Session *session) {
    if (!session) return {};
    // This keeps two concurrent calls from each storing a list of their own.
    static std::mutex making; // two calls of one session arriving together make one
    std::lock_guard l(making);
    const QVariant v = session->Value(kKeptFilesValue);
    if (v.canConvert<std::shared_ptr<KeptFiles>>()) return v.value<std::shared_ptr<KeptFiles>>();
    auto files = std::make_shared<KeptFiles>();
    session->SetValue(kKeptFilesValue, QVariant::fromValue(files));
    return files;
}

std::shared_ptr<KeptFile> KeptFiles::find(const QString &key) {
    std::shared_ptr<KeptFile> found;
    {
        std::lock_guard l(mutex_);
        // New files go in front, so with a repeated key the last match, the oldest, is found.
        for (const auto &f : files_)
            if (f->key() == key) found = f;
    }
    // The check runs outside the list's lock, and drop removes every entry with this key.
    if (found && !found->stillLeadsHere()) {
        drop(key);
        found.reset();
    }
    return found;
}

void KeptFiles::keep(std::shared_ptr<KeptFile> f) {
    if (KeptFile::tooMany() || !f->stillLeadsHere()) return;
    std::lock_guard l(mutex_);
    files_.insert(files_.begin(), std::move(f));
    // Beyond kPerSession the oldest entry leaves; its descriptor closes when its last owner goes.
    if (files_.size() > std::size_t(kPerSession)) files_.pop_back();
}

void KeptFiles::drop(const QString &key) {
    std::lock_guard l(mutex_);
    std::erase_if(files_, [&](const auto &f) { return f->key() == key; });
}

} // namespace remoting
