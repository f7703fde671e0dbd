// File transfer, the recording lookup and the small operations.
//
// Client-given names never leave their folders: an upload stays under the
// upload root, a download or size query is served only from the upload root or
// the recording folder, and anything else is answered as a missing file. The
// check is made on where the opened file really is, so a symbolic link inside
// a folder that leads out of it is refused as well.
// Sharing between calls uses flock: an upload holds its file exclusively, a
// download shared, a size query wants it to itself; unlike a plain unlink, a
// fresh first chunk truncates under the lock, so it cannot orphan an upload
// another client is writing.
#include "server/service/HTTPChatService_Impl.h"

#include "platform/db/Backup.h"
#include "platform/remoting/EventRepository.h"
#include "platform/text/CodePage.h"
#include "server/service/Rodatasnapuint.h"
#include "server/service/ServerConsole.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvex {

namespace {

const QString kNotFound = QString::fromUtf8("服务器上找不到录音文件！");
const QString kInUse =
    QStringLiteral("The process cannot access the file because it is being used by another process.");
// The 32-bit answers cannot describe anything from 2 GiB on.
constexpr qint64 kMaxServedSize = qint64(1) << 31;
// Largest part one response may carry (the same bound as a request body).
constexpr qint64 kMaxPartBytes = qint64(64) << 20;

ServerConsole &console() {
    ServerConsole *c = serverConsole();
    if (!c) throw remoting::ROException(QStringLiteral("The server console is not running."));
    return *c;
}

QString osError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

kesta::Exception openError(const QString &path, const QString &why) {
    return kesta::Exception(QStringLiteral("Cannot open file \"%1\". %2").arg(QDir::toNativeSeparators(path), why),
                            QStringLiteral("EFOpenError"));
}

kesta::Exception createError(const QString &path, const QString &why) {
    return kesta::Exception(QStringLiteral("Cannot create file \"%1\". %2").arg(QDir::toNativeSeparators(path), why),
                            QStringLiteral("EFCreateError"));
}

kesta::Exception tooLarge(const QString &name) {
    return kesta::Exception(QString::fromUtf8("文件大小达到2GB或以上，无法传送：") + name);
}

// Clients run on Windows: either separator may reach us.
QString clientName(QString s) {
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return s;
}

// A folder of ours as an absolute, cleaned path without trailing separator;
// empty when it is not set.
QString folderPath(const QString &dir) {
    if (dir.trimmed().isEmpty()) return {};
    return QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
}

bool isInside(const QString &path, const QString &folder) {
    if (folder.isEmpty()) return false;
    if (folder == QLatin1String("/")) return path.size() > 1 && path.startsWith(QLatin1Char('/'));
    return path.size() > folder.size() + 1 && path.startsWith(folder) && path[folder.size()] == QLatin1Char('/');
}

// A name with a NUL would be cut short by the system below the check.
bool usable(const QString &name) { return !name.isEmpty() && !name.contains(QChar(0)); }

// "/x", "C:/x", "//server/x": names the client must not give for an upload.
bool absoluteClientName(const QString &n) {
    return n.startsWith(QLatin1Char('/')) || (n.size() >= 2 && n[1] == QLatin1Char(':') && n[0].isLetter());
}

// The upload's target under the root, or empty when the names lead elsewhere.
QString uploadTarget(const QString &root, const QString &filedir, const QString &filename) {
    if (root.isEmpty() || !usable(filename) || filedir.contains(QChar(0))) return {};
    if (absoluteClientName(clientName(filedir)) || absoluteClientName(clientName(filename))) return {};
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + clientName(filedir) + QLatin1Char('/') +
                                         clientName(filename));
    return isInside(path, root) ? path : QString();
}

// The file a download or size query may serve, or empty. Relative names count
// from the upload root.
QString servedPath(const QString &name, const QString &uploadRoot, const QString &recordings) {
    const QString n = clientName(name);
    if (!usable(n)) return {};
    QString path;
    if (QDir::isAbsolutePath(n)) {
        path = QDir::cleanPath(n);
    } else {
        if (uploadRoot.isEmpty()) return {};
        path = QDir::cleanPath(uploadRoot + QLatin1Char('/') + n);
    }
    return isInside(path, uploadRoot) || isInside(path, recordings) ? path : QString();
}

bool isRegularFile(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// A served folder as the file system resolves it (symbolic links followed);
// empty when it is not set or does not exist.
QString realFolder(const QString &folder) {
    if (folder.isEmpty()) return {};
    return QFileInfo(folder).canonicalFilePath();
}

// Where an open descriptor really leads, whatever links the name went through.
QString realPathOf(int fd) {
    char buf[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) return {};
    return QFile::decodeName(QByteArray(buf, n));
}

// Whether the file behind fd lies inside one of the real folders: a symbolic
// link (of the file or of a folder on the way) that leads out is refused.
bool opensInside(int fd, const QString &realA, const QString &realB = QString()) {
    const QString real = realPathOf(fd);
    return !real.isEmpty() && (isInside(real, realA) || isInside(real, realB));
}

// The nearest folder on the way to path that exists, resolved.
QString realExistingAncestor(QString path) {
    for (;;) {
        const QFileInfo fi(path);
        if (fi.exists()) return fi.canonicalFilePath();
        const QString up = fi.path();
        if (up == path) return {};
        path = up;
    }
}

// The embedded database's files are never served, written or even opened
// here, whatever folder the settings share with them: closing a descriptor of
// one drops the locks of the service's own connections on it.
bool isDatabaseFile(const QString &path) {
    const auto module = RODataSnapModule1();
    return module && db::isDatabaseOrCompanion(path, db::Connection::sqliteFile(module->ADOConnection1.settings()));
}

class FileHandle {
public:
    // O_NONBLOCK: a FIFO planted in a served folder must not stall the worker.
    FileHandle(const QString &path, int flags)
        : fd_(::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NONBLOCK, 0644)) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool regular() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }
    qint64 size() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? qint64(st.st_size) : -1;
    }
    bool lock(int how) const {
        int r;
        do r = ::flock(fd_, how | LOCK_NB);
        while (r != 0 && errno == EINTR);
        return r == 0;
    }

private:
    int fd_;
};

void writeAll(int fd, const QByteArray &bytes) {
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw kesta::Exception(QStringLiteral("Stream write error: %1").arg(osError(errno)),
                                   QStringLiteral("EWriteError"));
        }
        p += n;
        left -= n;
    }
}

QByteArray readAt(int fd, qint64 offset, qint64 count) {
    QByteArray out(count, Qt::Uninitialized);
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out.data() + done, size_t(count - done), off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw kesta::Exception(QStringLiteral("Stream read error: %1").arg(osError(errno)),
                                   QStringLiteral("EReadError"));
        }
        if (n == 0) break;   // the file got shorter meanwhile
        done += n;
    }
    out.truncate(done);
    return out;
}

} // namespace

void TuneAllocatorForTransfers() {
    // Parts and chunks of a few MiB come from the heap and stay there for the
    // next request; only a larger free top is handed back.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

QString THTTPChatService::UploadRoot() const { return console().updatedir(); }

void THTTPChatService::uploadchunk(bool isfirst, const QString &filedir, const QString &filename,
                                   const remoting::Binary *filedata) {
    const QString root = folderPath(UploadRoot());
    if (root.isEmpty()) throw createError(filename, QStringLiteral("The upload folder is not set."));
    if (filename.isEmpty())
        throw createError(root + QLatin1Char('/') + filedir + QLatin1Char('/'), QStringLiteral("The file name is empty."));
    const QString path = uploadTarget(root, filedir, filename);
    if (path.isEmpty())
        throw createError(root + QLatin1Char('/') + filedir + QLatin1Char('/') + filename,
                          QStringLiteral("The name leads outside the upload folder."));

    const auto outside = [&] {
        return createError(path, QStringLiteral("The name leads outside the upload folder."));
    };
    if (isDatabaseFile(path)) throw createError(path, QStringLiteral("The file belongs to the database."));
    QDir().mkpath(root);
    const QString realRoot = realFolder(root);
    // A folder on the way that is a link to elsewhere is refused before
    // anything is made through it.
    const QString ancestor = realExistingAncestor(QFileInfo(path).path());
    if (realRoot.isEmpty() || (ancestor != realRoot && !isInside(ancestor, realRoot))) throw outside();
    QDir().mkpath(QFileInfo(path).path());   // a failure shows when the file is made
    const bool existed = QFileInfo::exists(path);
    FileHandle f(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
    if (!f.ok()) {
        const int err = errno;
        if (err == ELOOP) throw outside();   // the file itself is a symbolic link
        throw existed ? openError(path, osError(err)) : createError(path, osError(err));
    }
    if (!opensInside(f.fd(), realRoot)) throw outside();
    if (!f.regular()) throw openError(path, QStringLiteral("Not a regular file."));
    if (!f.lock(LOCK_EX)) throw openError(path, kInUse);
    if (isfirst && ::ftruncate(f.fd(), 0) != 0) throw createError(path, osError(errno));
    if (!filedata)
        throw kesta::Exception(QStringLiteral("Error reading parameter filedata: no value was sent"),
                               QStringLiteral("EROException"));
    writeAll(f.fd(), filedata->bytes());
}

void THTTPChatService::uploadfinished(const QString &filename, qint64 filesize, const QString &filedir) {
    if (!EventRepository)
        throw remoting::ROException(QStringLiteral("The EventRepository of the service is not assigned."));
    EventRepository->Writer<IHTTPChatEvents_Writer>()->OnNewFileAvailable(SessionAddress(), filename, filesize, filedir);
}

std::unique_ptr<remoting::Binary> THTTPChatService::DownloadFilePart(const QByteArray &Filename, qint32 PartNo,
                                                                    qint32 PartSize) {
    const QString name = text::fromAnsiChecked(Filename);
    ServerConsole &c = console();
    const QString path = servedPath(name, folderPath(c.updatedir()), folderPath(c.recfileDir()));
    if (path.isEmpty() || !isRegularFile(path) || isDatabaseFile(path)) throw kesta::Exception(kNotFound + name);

    FileHandle f(path, O_RDONLY);
    if (!f.ok()) throw openError(path, osError(errno));
    if (!opensInside(f.fd(), realFolder(folderPath(c.updatedir())), realFolder(folderPath(c.recfileDir()))))
        throw kesta::Exception(kNotFound + name);
    if (!f.regular()) throw kesta::Exception(kNotFound + name);
    if (!f.lock(LOCK_SH)) throw openError(path, kInUse);
    const qint64 size = f.size();
    if (size >= kMaxServedSize) throw tooLarge(name);

    if (PartSize <= 0) return std::make_unique<remoting::Binary>();
    const qint64 offset = (qint64(PartNo) - 1) * PartSize;
    if (offset < 0)
        throw kesta::Exception(QString::fromUtf8("文件分段的起始位置不能为负数（PartNo=%1，PartSize=%2）")
                                   .arg(PartNo)
                                   .arg(PartSize));
    const qint64 count = std::min<qint64>(PartSize, size - offset);
    if (count <= 0) return std::make_unique<remoting::Binary>();
    if (count > kMaxPartBytes)
        throw kesta::Exception(QString::fromUtf8("文件分段过大（%1字节），每段最多%2字节").arg(count).arg(kMaxPartBytes));
    return std::make_unique<remoting::Binary>(readAt(f.fd(), offset, count));
}

qint32 THTTPChatService::Getfilesizess(const QByteArray &Filename) {
    const QString name = text::fromAnsiChecked(Filename);
    ServerConsole &c = console();
    const QString path = servedPath(name, folderPath(c.updatedir()), folderPath(c.recfileDir()));
    if (path.isEmpty() || !isRegularFile(path) || isDatabaseFile(path)) throw kesta::Exception(kNotFound);

    FileHandle f(path, O_RDONLY);
    if (f.ok() &&
        !opensInside(f.fd(), realFolder(folderPath(c.updatedir())), realFolder(folderPath(c.recfileDir()))))
        throw kesta::Exception(kNotFound);
    if (!f.ok() || !f.regular() || !f.lock(LOCK_EX)) return -1;
    const qint64 size = f.size();
    if (size < 0) return -1;
    if (size >= kMaxServedSize) throw tooLarge(name);
    return qint32(size);
}

QString THTTPChatService::Getrecdir() { return UploadRoot(); }

bool THTTPChatService::GetRecFile(const QByteArray &, const QByteArray &, const QByteArray &,
                                  QByteArray &Recfilename, QByteArray &ShortDir) {
    Recfilename.clear();
    ShortDir.clear();
    return false;
}

QDateTime THTTPChatService::GetServerTime() { return QDateTime::currentDateTime(); }

qint32 THTTPChatService::Sum(qint32 A, qint32 B) { return qint32(quint32(A) + quint32(B)); }

void THTTPChatService::ApplyUpdatess(DeltaApply *&) {}

QByteArray THTTPChatService::MobileCall(const QByteArray &MobileNumber, const QByteArray &CallNumber,
                                        const QByteArray &Calltype) {
    console().SendMobilemsg(text::fromAnsiChecked(MobileNumber), text::fromAnsiChecked(CallNumber), text::fromAnsiChecked(Calltype));
    return QByteArrayLiteral("100");
}

} // namespace norvex
