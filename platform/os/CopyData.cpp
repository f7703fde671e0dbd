#include "platform/os/CopyData.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

// Frame: magic, caption (length + UTF-8), wParam, dwData, cbData, then the data.
// The caption travels so that the receiver can insist on an exact match.
constexpr char kMagic[4] = {'K', 'C', 'D', '1'};
constexpr qsizetype kMaxCaptionBytes = 4096;
constexpr quint32 kMaxDataBytes = 1u << 20;
constexpr qsizetype kFixedAfterCaption = 8 + 4 + 4;
constexpr char kAck = 0x06;
// A peer that opens a connection and never finishes its frame is dropped.
constexpr int kFrameDeadlineMs = 10000;

// An owner-only folder for the sockets: the session's runtime folder when it is
// ours and private, else one of our own under the temporary folder.
bool isPrivateFolder(const QString &path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

QString privateFolder(const QString &path) {
    if (!QDir().exists(path)) {
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), 0700);
    }
    return isPrivateFolder(path) ? path : QString();
}

QString socketFolder() {
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !isPrivateFolder(base))
        base = privateFolder(QDir::tempPath() + QStringLiteral("/kesta-runtime-%1").arg(::getuid()));
    if (base.isEmpty()) return {};
    return privateFolder(base + QStringLiteral("/kesta-copydata"));
}

bool peerIsSameUser(qintptr fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

QByteArray frameFor(const QString &caption, quintptr wParam, quint32 dwData, const QByteArray &data) {
    const QByteArray name = caption.toUtf8();
    QByteArray frame;
    frame.reserve(4 + 4 + name.size() + kFixedAfterCaption + data.size());
    frame.append(kMagic, 4);
    char buf[8];
    qToLittleEndian<quint32>(quint32(name.size()), buf);
    frame.append(buf, 4);
    frame.append(name);
    qToLittleEndian<quint64>(quint64(wParam), buf);
    frame.append(buf, 8);
    qToLittleEndian<quint32>(dwData, buf);
    frame.append(buf, 4);
    qToLittleEndian<quint32>(quint32(data.size()), buf);
    frame.append(buf, 4);
    frame.append(data);
    return frame;
}

enum class Parse { NeedMore, Bad, Done };

// Reads one frame from what has arrived so far; every length is checked before
// it is trusted.
Parse parseFrame(const QByteArray &in, const QString &caption, CopyDataMessage &out) {
    if (in.size() < 8)
        return in.startsWith(QByteArray(kMagic, qMin<qsizetype>(4, in.size()))) ? Parse::NeedMore : Parse::Bad;
    if (!in.startsWith(QByteArray(kMagic, 4))) return Parse::Bad;
    const quint32 nameLen = qFromLittleEndian<quint32>(in.constData() + 4);
    if (nameLen > kMaxCaptionBytes) return Parse::Bad;
    const qsizetype afterName = 8 + qsizetype(nameLen);
    if (in.size() < afterName + kFixedAfterCaption) return Parse::NeedMore;
    if (QString::fromUtf8(in.constData() + 8, nameLen) != caption) return Parse::Bad;
    const char *p = in.constData() + afterName;
    const quint64 wParam = qFromLittleEndian<quint64>(p);
    const quint32 dwData = qFromLittleEndian<quint32>(p + 8);
    const quint32 cbData = qFromLittleEndian<quint32>(p + 12);
    if (cbData > kMaxDataBytes) return Parse::Bad;
    const qsizetype total = afterName + kFixedAfterCaption + qsizetype(cbData);
    if (in.size() < total) return Parse::NeedMore;
    if (in.size() > total) return Parse::Bad; // one frame per connection, nothing after it
    out.wParam = quintptr(wParam);
    out.dwData = dwData;
    out.data = in.mid(afterName + kFixedAfterCaption);
    return Parse::Done;
}

} // namespace

QString CopyDataMessage::text() const {
    const qsizetype units = data.size() / 2;
    QString s;
    s.reserve(units);
    for (qsizetype i = 0; i < units; ++i) {
        const char16_t u = qFromLittleEndian<quint16>(data.constData() + 2 * i);
        if (u == 0) break;
        s.append(QChar(u));
    }
    return s;
}

QByteArray copyDataFromText(const QString &text) {
    QByteArray bytes((text.size() + 1) * 2, '\0');
    for (qsizetype i = 0; i < text.size(); ++i) qToLittleEndian<quint16>(text.at(i).unicode(), bytes.data() + 2 * i);
    return bytes;
}

QString copyDataSocketPath(const QString &caption) {
    const QString folder = socketFolder();
    if (folder.isEmpty()) return {};
    // A caption may hold any character and be long; its digest is a safe, short name.
    const QByteArray digest = QCryptographicHash::hash(caption.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return folder + QStringLiteral("/") + QString::fromLatin1(digest);
}

CopyDataReceiver::CopyDataReceiver(QObject *parent) : QObject(parent) {}

CopyDataReceiver::~CopyDataReceiver() { close(); }

bool CopyDataReceiver::isListening() const { return server_ && server_->isListening(); }

bool CopyDataReceiver::listen(const QString &caption) {
    close();
    const QString path = copyDataSocketPath(caption);
    if (path.isEmpty()) return false;
    // A socket file is left either by a live receiver (the caption is taken) or
    // by one that died; only the dead one's may be taken over. Asked first: a
    // listen with access options would replace even a live one's file.
    if (QFileInfo::exists(path)) {
        QLocalSocket probe;
        probe.connectToServer(path);
        const bool live = probe.waitForConnected(1000);
        probe.abort();
        if (live) return false;
        QLocalServer::removeServer(path);
    }
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        delete server;
        return false;
    }
    server_ = server;
    caption_ = caption;
    connect(server_, &QLocalServer::newConnection, this, &CopyDataReceiver::acceptPending);
    return true;
}

void CopyDataReceiver::close() {
    if (!server_) return;
    server_->close(); // removes the socket file
    delete server_;
    server_ = nullptr;
    caption_.clear();
}

void CopyDataReceiver::acceptPending() {
    while (server_ && server_->hasPendingConnections()) {
        QLocalSocket *socket = server_->nextPendingConnection();
        if (!socket) break;
        socket->setParent(this);
        if (!peerIsSameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        auto *deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [socket] {
            if (!socket->property("kesta.copydata.done").toBool()) socket->abort();
        });
        deadline->start(kFrameDeadlineMs);
        if (socket->bytesAvailable() > 0) readFrom(socket);
    }
}

void CopyDataReceiver::readFrom(QLocalSocket *socket) {
    if (socket->property("kesta.copydata.done").toBool()) {
        socket->readAll(); // nothing may follow a frame; it is ignored
        return;
    }
    CopyDataMessage message;
    const Parse result = parseFrame(socket->peek(socket->bytesAvailable()), caption_, message);
    if (result == Parse::NeedMore) return;
    if (result == Parse::Bad) {
        socket->abort();
        return;
    }
    socket->readAll();
    socket->setProperty("kesta.copydata.done", true);
    // The handler runs from the event loop, not from inside the socket's own
    // signal: it may run a nested event loop (a message box) in which the
    // peer goes away and the socket is deleted, and nothing of the socket may
    // be on the stack then.
    QMetaObject::invokeMethod(
        this, [this, guard = QPointer<QLocalSocket>(socket), message] { deliver(guard, message); },
        Qt::QueuedConnection);
}

void CopyDataReceiver::deliver(QPointer<QLocalSocket> socket, const CopyDataMessage &message) {
    emit received(message);
    // The socket, and the receiver with its window, may have gone meanwhile.
    if (socket && socket->state() == QLocalSocket::ConnectedState) {
        socket->write(&kAck, 1);
        socket->flush();
        socket->disconnectFromServer();
    }
}

bool sendCopyData(const QString &caption, quintptr wParam, quint32 dwData, const QByteArray &data, int timeoutMs) {
    if (data.size() > qsizetype(kMaxDataBytes) || caption.toUtf8().size() > kMaxCaptionBytes) return false;
    const QString path = copyDataSocketPath(caption);
    if (path.isEmpty()) return false;
    QDeadlineTimer deadline = timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(qMin(timeoutMs < 0 ? 5000 : timeoutMs, 5000))) return false;
    if (!peerIsSameUser(socket.socketDescriptor())) return false;
    socket.write(frameFor(caption, wParam, dwData, data));
    while (socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket.waitForBytesWritten(int(qMin<qint64>(deadline.remainingTime(), 1000))))
            if (socket.state() != QLocalSocket::ConnectedState || deadline.hasExpired()) return false;
    }
    // The acknowledgement comes after the receiver's handler has returned.
    while (socket.bytesAvailable() < 1) {
        if (socket.state() != QLocalSocket::ConnectedState || deadline.hasExpired()) return false;
        const int slice = deadline.isForever() ? 1000 : int(qMin<qint64>(deadline.remainingTime(), 1000));
        socket.waitForReadyRead(slice);
    }
    char ack = 0;
    return socket.read(&ack, 1) == 1 && ack == kAck;
}

} // namespace os
