#pragma once
// The copy-data exchange: how the path picker hands a chosen path back to the window that
// asked for it. A receiving window listens on a local socket named from its
// caption; the sender finds it by that caption, sends one frame and waits until
// the receiver's handler has run.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace os {

struct CopyDataMessage {
    quintptr wParam = 0; // 1624 for path replies
    quint32 dwData = 0;  // 74 for path replies
    QByteArray data;     // cbData bytes as sent
    // The UTF-16LE text up to its terminating zero (or the end of the data).
    QString text() const;
};

// wParam and dwData of a path reply.
inline constexpr quintptr kPathReplyWParam = 1624;
inline constexpr quint32 kPathReplyDwData = 74;

// One per window that can receive replies; listens on a local socket named from
// the window's caption, reachable by the same user only. A malformed frame is
// refused without emitting.
class CopyDataReceiver : public QObject {
    Q_OBJECT
public:
    explicit CopyDataReceiver(QObject *parent = nullptr);
    ~CopyDataReceiver() override;
    // Takes over a stale socket of a dead receiver; false when a live receiver
    // already has the caption or the socket cannot be made.
    bool listen(const QString &caption);
    void close();
    bool isListening() const;
    QString caption() const { return caption_; }

signals:
    // Emitted on the receiver's thread from its event loop (never from inside
    // the socket's own signals), so a slot may run a nested event loop while
    // the sender goes away. The sender is acknowledged only after every slot
    // returned (connect directly: a queued slot runs after the ack).
    void received(const os::CopyDataMessage &message);

private:
    void acceptPending();
    void readFrom(QLocalSocket *socket);
    void deliver(QPointer<QLocalSocket> socket, const CopyDataMessage &message);

    QLocalServer *server_ = nullptr;
    QString caption_;
};

// Finds the receiver whose caption is exactly `caption`, sends, and returns only
// after its handler ran. False when no window has that caption or no
// acknowledgement came in time.
bool sendCopyData(const QString &caption, quintptr wParam, quint32 dwData, const QByteArray &data,
                  int timeoutMs = 30000);

// UTF-16LE plus the terminating zero: (units + 1) * 2 bytes.
QByteArray copyDataFromText(const QString &text);

// The socket a receiver of `caption` listens on (a full path in an owner-only
// folder); exposed for tests.
QString copyDataSocketPath(const QString &caption);

} // namespace os
