#pragma once
// Files opened by descriptor, for the transfers that read and write them
// through the system directly. Every open is non-blocking (a FIFO planted
// where a file is expected must not stall the caller) and closed on exec.
#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace os {

// The descriptor, or -1 with errno set.
int openFile(const QString &path, int flags, mode_t mode = 0644);

// flock without waiting (how: LOCK_SH or LOCK_EX); false when another holds it.
bool tryLock(int fd, int how);

// Writes all of bytes at the descriptor's position; raises kesta::Exception
// (EWriteError) naming the system's reason.
void writeAll(int fd, const QByteArray &bytes);

// A descriptor closed with the object.
class FileDescriptor {
public:
    FileDescriptor(const QString &path, int flags) : fd_(openFile(path, flags)) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool regular() const;
    // The file's size now; -1 when it cannot be read.
    qint64 size() const;
    bool lock(int how) const { return tryLock(fd_, how); }

private:
    int fd_;
};

} // namespace os
