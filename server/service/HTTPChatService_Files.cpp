// File transfer, the recording lookup and the small operations.
//
// Client-given names never leave their folders: an upload stays under the
// upload root, a download or size query is served only from the upload root or
// the recording folder, and anything else is answered as a missing file. The
// check is made on where the opened file really is, so a symbolic link inside
// a folder that leads out of it is refused as well.
// Sharing between calls uses flock: an upload holds its file exclusively, a
// download shared (until its part has gone out), a size query wants it to
// itself; unlike a plain unlink, a fresh first chunk truncates under the lock,
// so it cannot orphan an upload another client is writing.
//
// A download's parts go out from the file's pages (mapped, sent by the system)
// and an upload's chunk is written from the request's own bytes: neither is
// copied by us. A session keeps the files it downloads open between parts, so
// a name is resolved and checked once per transfer; each part checks cheaply
// that the name still leads to that very file and that the file still lies in
// its folder, and reads the file as it is at that moment (its size, its bytes).
#include "server/service/HTTPChatService_Impl.h"

#include "platform/db/Backup.h"
#include "platform/os/FileDescriptor.h"
#include "platform/os/RealPaths.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/FileBytes.h"
#include "platform/remoting/KeptFiles.h"
#include "platform/text/CodePage.h"
#include "server/service/DataModule.h"
#include "server/service/ServerConsole.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvex {

namespace {

using os::isInside;
using os::opensInside;
using os::realFolder;
using remoting::KeptFile;
using remoting::KeptFiles;

const QString kNotFound = QString::fromUtf8("服务器上找不到录音文件！");
const QString kInUse =
    QStringLiteral("The process cannot access the file because it is being used by another process.");
// The 32-bit answers cannot describe anything from 2 GiB on.
constexpr qint64 kMaxServedSize = qint64(1) << 31;
// Largest part one response may carry (the same bound as a request body).
constexpr qint64 kMaxPartBytes = qint64(64) << 20;

QString osError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// The errors name a file as the client knows it: relative to the served
// folder it lies in (shownName), never where that folder is on the server.
kesta::Exception openError(const QString &shown, const QString &why) {
    return kesta::Exception(QStringLiteral("Cannot open file \"%1\". %2").arg(QDir::toNativeSeparators(shown), why),
                            QStringLiteral("EFOpenError"));
}

kesta::Exception createError(const QString &shown, const QString &why) {
    return kesta::Exception(QStringLiteral("Cannot create file \"%1\". %2").arg(QDir::toNativeSeparators(shown), why),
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

// A file's name inside the served folder it lies in; its bare name otherwise.
QString shownName(const QString &path, const QString &folder, const QString &other = QString()) {
    for (const QString &f : {folder, other})
        if (isInside(path, f)) return f == QLatin1String("/") ? path.mid(1) : path.mid(f.size() + 1);
    return QFileInfo(path).fileName();
}

// What the client named an upload by: its folder and file as it sent them.
QString clientPath(const QString &filedir, const QString &filename) {
    const QString dir = clientName(filedir);
    if (dir.isEmpty()) return clientName(filename);
    return dir.endsWith(QLatin1Char('/')) ? dir + clientName(filename) : dir + QLatin1Char('/') + clientName(filename);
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
    const QString path =
        QDir::cleanPath(root + QLatin1Char('/') + clientName(filedir) + QLatin1Char('/') + clientName(filename));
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

// The live database's file as the settings name it; empty when there is none.
// Before the global module exists the console's settings name it: start-up
// reads them before the folders served here, which are empty until then.
QString databaseFile(const ServerConsole &console) {
    if (const auto module = RODataSnapModule1()) return db::Connection::sqliteFile(module->ADOConnection1.settings());
    return db::Connection::sqliteFile(console.consoleConnectionSettings());
}

// The embedded database's files are never served, written or even opened
// here, whatever folder the settings share with them: closing a descriptor of
// one drops the locks of the service's own connections on it.
bool isDatabaseFile(const QString &path, const QString &database) { return db::isDatabaseOrCompanion(path, database); }

// What names a kept file: the direction, the path the name led to, and the
// folders and database it was checked against (settings that change make it
// another question).
QString keptKey(char direction, std::initializer_list<QString> parts) {
    QString key{QLatin1Char(direction)};
    for (const QString &p : parts) key += QLatin1Char('\n') + p;
    return key;
}

// The upload's file under the root, opened for appending after every check:
// no folder on the way, nor the file itself, may lead out of the root.
std::shared_ptr<KeptFile> openUploadTarget(const QString &root, const QString &path, const QString &database,
                                           const QString &key) {
    const QString shown = shownName(path, root);
    const auto outside = [&] {
        return createError(shown, QStringLiteral("The name leads outside the upload folder."));
    };
    if (isDatabaseFile(path, database)) throw createError(shown, QStringLiteral("The file belongs to the database."));
    QDir().mkpath(root);
    const QString realRoot = realFolder(root);
    // A folder on the way that is a link to elsewhere is refused before
    // anything is made through it.
    const QString ancestor = os::realExistingAncestor(QFileInfo(path).path());
    if (realRoot.isEmpty() || (ancestor != realRoot && !isInside(ancestor, realRoot))) throw outside();
    QDir().mkpath(QFileInfo(path).path()); // a failure shows when the file is made
    const bool existed = QFileInfo::exists(path);
    const int fd = os::openFile(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) throw outside(); // the file itself is a symbolic link
        throw existed ? openError(shown, osError(err)) : createError(shown, osError(err));
    }
    auto file = std::make_shared<KeptFile>(fd, key, path, realRoot);
    if (!opensInside(fd, realRoot)) throw outside();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw openError(shown, QStringLiteral("Not a regular file."));
    return file;
}

} // namespace

QString THTTPChatService::UploadRoot() const { return console_->updatedir(); }

void THTTPChatService::uploadchunk(bool isfirst, const QString &filedir, const QString &filename,
                                   const remoting::Binary *filedata) {
    const QString root = folderPath(UploadRoot());
    if (root.isEmpty()) throw createError(filename, QStringLiteral("The upload folder is not set."));
    if (filename.isEmpty()) throw createError(clientPath(filedir, filename), QStringLiteral("The file name is empty."));
    const QString path = uploadTarget(root, filedir, filename);
    if (path.isEmpty())
        throw createError(clientPath(filedir, filename), QStringLiteral("The name leads outside the upload folder."));

    // Later chunks of the same upload write to the file its first one opened,
    // while the name still leads to it.
    const std::shared_ptr<KeptFiles> files = KeptFiles::of(Session());
    const QString database = databaseFile(*console_);
    const QString key = keptKey('w', {path, root, database});
    std::shared_ptr<KeptFile> file = files ? files->find(key) : nullptr;
    if (!file) {
        file = openUploadTarget(root, path, database, key);
        if (files) files->keep(file);
    }
    const std::shared_ptr<const void> hold = file->hold(true);
    if (!hold) throw openError(shownName(path, root), kInUse);
    if (isfirst && ::ftruncate(file->fd(), 0) != 0) throw createError(shownName(path, root), osError(errno));
    if (!filedata)
        throw kesta::Exception(QStringLiteral("Error reading parameter filedata: no value was sent"),
                               QStringLiteral("EROException"));
    // Large chunks are the request's own bytes, written from where they arrived.
    os::writeAll(file->fd(), filedata->bytes());
}

void THTTPChatService::uploadfinished(const QString &filename, qint64 filesize, const QString &filedir) {
    // The upload is over: its session lets the file go.
    const QString root = folderPath(UploadRoot());
    if (const auto files = KeptFiles::of(Session()); files && !root.isEmpty())
        files->drop(keptKey('w', {uploadTarget(root, filedir, filename), root, databaseFile(*console_)}));
    if (!EventRepository)
        throw remoting::ROException(QStringLiteral("The EventRepository of the service is not assigned."));
    EventRepository->Writer<IHTTPChatEvents_Writer>()->OnNewFileAvailable(SessionAddress(), filename, filesize,
                                                                          filedir);
}

std::unique_ptr<remoting::Binary> THTTPChatService::DownloadFilePart(const QByteArray &Filename, qint32 PartNo,
                                                                     qint32 PartSize) {
    const QString name = text::fromAnsiChecked(Filename);
    const ServerConsole &c = *console_;
    const QString uploadRoot = folderPath(c.updatedir()), recordings = folderPath(c.recfileDir());
    const QString path = servedPath(name, uploadRoot, recordings);
    if (path.isEmpty()) throw kesta::Exception(kNotFound + name);
    const QString database = databaseFile(c);

    // Later parts of the same download read the file its first part opened,
    // while the name still leads to it.
    const std::shared_ptr<KeptFiles> files = KeptFiles::of(Session());
    const QString key = keptKey('r', {path, uploadRoot, recordings, database});
    std::shared_ptr<KeptFile> file = files ? files->find(key) : nullptr;
    if (!file) {
        if (!os::isRegularFile(path) || isDatabaseFile(path, database)) throw kesta::Exception(kNotFound + name);
        const int fd = os::openFile(path, O_RDONLY);
        if (fd < 0) throw openError(shownName(path, uploadRoot, recordings), osError(errno));
        const QString realRoot = realFolder(uploadRoot), realRecordings = realFolder(recordings);
        file = std::make_shared<KeptFile>(fd, key, path, realRoot, realRecordings);
        struct stat st {};
        if (!opensInside(fd, realRoot, realRecordings) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            throw kesta::Exception(kNotFound + name);
        if (files) files->keep(file);
    }
    const std::shared_ptr<const void> hold = file->hold(false);
    if (!hold) throw openError(shownName(path, uploadRoot, recordings), kInUse);
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) throw openError(shownName(path, uploadRoot, recordings), osError(errno));
    const qint64 size = st.st_size;
    if (size >= kMaxServedSize) throw tooLarge(name);

    if (PartSize <= 0) return std::make_unique<remoting::Binary>();
    const qint64 offset = (qint64(PartNo) - 1) * PartSize;
    if (offset < 0)
        throw kesta::Exception(
            QString::fromUtf8("文件分段的起始位置不能为负数（PartNo=%1，PartSize=%2）").arg(PartNo).arg(PartSize));
    const qint64 count = std::min<qint64>(PartSize, size - offset);
    if (count > kMaxPartBytes)
        throw kesta::Exception(
            QString::fromUtf8("文件分段过大（%1字节），每段最多%2字节").arg(count).arg(kMaxPartBytes));
    // The part that reaches the end ends the transfer: the session lets the
    // file go (this part still holds it until it has gone out).
    if (files && offset + std::max<qint64>(count, 0) >= size) files->drop(key);
    if (count <= 0) return std::make_unique<remoting::Binary>();
    // The part refers to the file's bytes: the system sends them from the
    // file's pages, as they are when it sends them.
    auto part = std::make_unique<remoting::Binary>(std::make_shared<remoting::FileSpan>(
        hold, file->fd(), offset, count, count >= remoting::FileSpan::kSendMappedFrom ? file->mapping(size) : nullptr));
    // Too many files held open: this one is read now and closed with the call.
    if (KeptFile::tooMany()) part->bytes();
    return part;
}

qint32 THTTPChatService::Getfilesizess(const QByteArray &Filename) {
    const QString name = text::fromAnsiChecked(Filename);
    const ServerConsole &c = *console_;
    const QString path = servedPath(name, folderPath(c.updatedir()), folderPath(c.recfileDir()));
    if (path.isEmpty() || !os::isRegularFile(path) || isDatabaseFile(path, databaseFile(c)))
        throw kesta::Exception(kNotFound);

    const os::FileDescriptor f(path, O_RDONLY);
    if (f.ok() && !opensInside(f.fd(), realFolder(folderPath(c.updatedir())), realFolder(folderPath(c.recfileDir()))))
        throw kesta::Exception(kNotFound);
    if (!f.ok() || !f.regular() || !f.lock(LOCK_EX)) return -1;
    const qint64 size = f.size();
    if (size < 0) return -1;
    if (size >= kMaxServedSize) throw tooLarge(name);
    return qint32(size);
}

QString THTTPChatService::Getrecdir() { return UploadRoot(); }

bool THTTPChatService::GetRecFile(const QByteArray &, const QByteArray &, const QByteArray &, QByteArray &Recfilename,
                                  QByteArray &ShortDir) {
    Recfilename.clear();
    ShortDir.clear();
    return false;
}

QDateTime THTTPChatService::GetServerTime() { return QDateTime::currentDateTime(); }

qint32 THTTPChatService::Sum(qint32 A, qint32 B) { return qint32(quint32(A) + quint32(B)); }

void THTTPChatService::ApplyUpdatess(DeltaApply *&) {}

QByteArray THTTPChatService::MobileCall(const QByteArray &MobileNumber, const QByteArray &CallNumber,
                                        const QByteArray &Calltype) {
    console_->SendMobilemsg(text::fromAnsiChecked(MobileNumber), text::fromAnsiChecked(CallNumber),
                            text::fromAnsiChecked(Calltype));
    return QByteArrayLiteral("100");
}

} // namespace norvex
