#pragma once
// Files a session keeps open between the calls of a transfer, so that a name
// is resolved and checked once per transfer instead of once per part. Each
// call checks cheaply that the name still leads to that very file and that
// the file still lies in its folders; a file it no longer leads to is let go.
#include "platform/remoting/FileBytes.h"

#include <QMetaType>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace remoting {

class Session;

// A file open for one direction of a transfer, as it was resolved and
// checked: by the path its name led to, in the folders that were real then.
// A download part holds it shared until the part has gone out; an upload
// chunk holds it to itself while it writes.
class KeptFile : public std::enable_shared_from_this<KeptFile> {
public:
    // Descriptors held by kept files, in all: past this no file is kept
    // between calls, and a part is read within its call, so that nothing
    // stays open after it.
    static constexpr int kMaxHeld = 256;

    // Takes fd over; key names the file among a session's kept files.
    KeptFile(int fd, QString key, QString path, QString realA, QString realB = {});
    ~KeptFile();
    KeptFile(const KeptFile &) = delete;
    KeptFile &operator=(const KeptFile &) = delete;

    static bool tooMany() { return held_.load() > kMaxHeld; }
    int fd() const { return fd_; }
    const QString &key() const { return key_; }

    // Whether the name still leads to this very file, itself no link, and the
    // file still lies in its folders: what a fresh open would find and allow.
    bool stillLeadsHere() const;

    // The file held for a reader (shared, as long as the returned hold lives)
    // or a writer (to itself); null when someone else's hold is in the way.
    std::shared_ptr<const void> hold(bool writer);

    // A mapping of at least the file's first `size` bytes, made anew when the
    // file has grown past the last one; null when the file cannot be mapped.
    // Parts in flight keep the mapping they were given.
    std::shared_ptr<const FileMapping> mapping(qint64 size);

private:
    void release();

    static inline std::atomic<int> held_{0};
    const int fd_;
    const QString key_, path_, realA_, realB_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::mutex mutex_;
    int readers_ = 0;
    bool writing_ = false;
    std::shared_ptr<const FileMapping> mapping_;
};

// The files one session keeps open, the most recent first. It lives in the
// session and goes with it.
class KeptFiles {
public:
    static constexpr int kPerSession = 4;

    // The session's kept files, made at its first use; null without a session.
    static std::shared_ptr<KeptFiles> of(Session *session);

    // The file kept for key while the name still leads to it; a file it no
    // longer leads to is let go.
    std::shared_ptr<KeptFile> find(const QString &key);
    // Keeps f, unless the process holds too many files or f's name is itself
    // a link (such a file is opened afresh at each call).
    void keep(std::shared_ptr<KeptFile> f);
    void drop(const QString &key);

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<KeptFile>> files_;
};

} // namespace remoting

Q_DECLARE_METATYPE(std::shared_ptr<remoting::KeptFiles>)
