/*
 * Lets large stretches of an open file be sent from a read-only shared mapping, and reads smaller
 * or unmapped stretches through the descriptor with pread. A FileSpan keeps its holder alive; when
 * it is at least kSendMappedFrom long and lies inside a mapping, mapped() points into it and its
 * page tables are filled ahead. Otherwise only read() supplies the bytes.
 */
#include "platform/remoting/FileBytes.h"

#include "platform/Exception.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace remoting {

std::shared_ptr<const FileMapping> FileMapping::map(int fd, qint64 size) {
    // A zero or negative size, or a failed mmap, gives null, so the caller reads instead.
    if (size <= 0) return {};
    void *m = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return {};
    return std::shared_ptr<const FileMapping>(new FileMapping(static_cast<const char *>(m), size));
}

FileMapping::~FileMapping() { ::munmap(const_cast<char *>(data_), std::size_t(size_)); }

FileSpan::FileSpan(std::shared_ptr<const void> hold, int fd, qint64 offset, qint64 length,
                   std::shared_ptr<const FileMapping> mapping)
    : hold_(std::move(hold)), fd_(fd), offset_(offset), length_(std::max<qint64>(length, 0)) {
    if (!mapping || length_ < kSendMappedFrom || offset_ < 0 || offset_ + length_ > mapping->size()) return;
    mapping_ = std::move(mapping);
    mapped_ = mapping_->data() + offset_;
    // The page tables of the stretch, filled in one go; where the system
    // cannot, sending fills them as it goes.
    static const qint64 page = ::sysconf(_SC_PAGESIZE);
    // madvise wants a page-aligned start: with 4096-byte pages, offset 5000 starts at 4096, and
    // the length grows by 904.
    const qint64 start = offset_ - offset_ % page;
    ::madvise(const_cast<char *>(mapping_->data()) + start, std::size_t(offset_ + length_ - start), MADV_POPULATE_READ);
}

QByteArray FileSpan::read() const {
    QByteArray out(length_, Qt::Uninitialized);
    qint64 done = 0;
    while (done < length_) {
        const ssize_t n = ::pread(fd_, out.data() + done, std::size_t(length_ - done), off_t(offset_ + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw kesta::Exception(
                QStringLiteral("Stream read error: %1").arg(QString::fromLocal8Bit(std::strerror(errno))),
                QStringLiteral("EReadError"));
        }
        if (n == 0) break; // the file got shorter meanwhile
        done += n;
    }
    out.truncate(done);
    return out;
}

} // namespace remoting
