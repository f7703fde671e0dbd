#pragma once
// A file's bytes as a message refers to them instead of holding them: the
// endpoint hands the mapped pages to the system to send as they are, without a
// copy of ours. The process itself never reads a mapping (another program
// truncating the file would make such a read fault): whatever reads the bytes
// here reads them through the descriptor.
#include <QByteArray>

#include <memory>

namespace remoting {

// A read-only shared mapping of an open file's first bytes.
class FileMapping {
public:
    // Null when the file cannot be mapped (the caller reads instead).
    static std::shared_ptr<const FileMapping> map(int fd, qint64 size);
    ~FileMapping();
    FileMapping(const FileMapping &) = delete;
    FileMapping &operator=(const FileMapping &) = delete;

    qint64 size() const { return size_; }
    const char *data() const { return data_; }

private:
    FileMapping(const char *data, qint64 size) : data_(data), size_(size) {}
    const char *data_;
    qint64 size_;
};

// A stretch of an open file.
class FileSpan {
public:
    // Stretches from this size on are sent from a mapping; smaller ones are read.
    static constexpr qint64 kSendMappedFrom = 64 * 1024;

    // `hold` keeps fd open, and whatever else the caller ties to the span (a
    // lock), as long as the span lives. With a mapping that covers the
    // stretch, mapped() points into it, and its page tables are filled here,
    // on the caller's thread, so that sending takes no faults.
    FileSpan(std::shared_ptr<const void> hold, int fd, qint64 offset, qint64 length,
             std::shared_ptr<const FileMapping> mapping = {});
    FileSpan(const FileSpan &) = delete;
    FileSpan &operator=(const FileSpan &) = delete;

    qint64 size() const { return length_; }
    // The stretch's mapped bytes, only for the system to send; null when there are none.
    const char *mapped() const { return mapped_; }
    // The bytes as the file holds them now: fewer when it has shrunk since.
    // Raises on a read error.
    QByteArray read() const;

private:
    std::shared_ptr<const void> hold_;
    std::shared_ptr<const FileMapping> mapping_;
    int fd_;
    qint64 offset_, length_;
    const char *mapped_ = nullptr;
};

} // namespace remoting
