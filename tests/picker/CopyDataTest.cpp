/*
 * Tests the copy-data channel, which carries a caption-addressed reply from a sender to a receiver
 * over a Unix local socket. It covers the UTF-16 text encoding, a send that blocks until the
 * receiver's handler returns, exact caption matching, a single live receiver per caption with
 * takeover of a stale socket, and the socket folder's owner and permissions. It also covers
 * refusal of malformed frames and a receiver that keeps serving when peers vanish. The receiver is
 * served by the test thread's event loop, so senders run on std::async threads while waitFor keeps
 * that loop turning.
 */
#include "platform/os/CopyData.h"
#include "server/common/Programs.h"
#include "tests/support/Probes.h"
#include "tests/support/TestSupport.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::waitFor;

namespace {

// Sends from another thread (as Ambrel does from its own process) while the
// receiver's thread keeps its event loop running.
std::future<bool> sendAsync(const QString &caption, const QByteArray &data) {
    // std::launch::async forces a real thread. A deferred future would run sendCopyData on the
    // test thread inside get(), where nothing could answer it until kHangGuardMs ran out.
    return std::async(std::launch::async, [=] {
        return os::sendCopyData(caption, os::kPathReplyWParam, os::kPathReplyDwData, data, testsupport::kHangGuardMs);
    });
}

// Returns the send result once the future is ready, or blocks in get() until the sender's own
// timeout if waitFor gives up.
bool finish(std::future<bool> &f) {
    // Polls with a zero wait so the test thread's event loop keeps serving the receiver; calling
    // get() at once would block the very thread that must answer the sender.
    EXPECT_TRUE(waitFor([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return f.get();
}

TEST(CopyData, TextBecomesUtf16WithTerminatingZero) {
    const QByteArray bytes = os::copyDataFromText(QStringLiteral("/tmp/a.bak"));
    // "/tmp/a.bak" is 10 UTF-16 units plus the terminating zero: 11 units of 2 bytes each gives
    // 22.
    ASSERT_EQ(bytes.size(), 22);
    // Little-endian UTF-16: each ASCII character is followed by a zero byte.
    EXPECT_EQ(bytes.left(4), QByteArray("/\0t\0", 4));
    EXPECT_EQ(bytes.right(2), QByteArray(2, '\0'));
    const QString wide = QStringLiteral("备份\U0001F600"); // a surrogate pair counts as two units
    // wide is 4 UTF-16 units (two BMP characters plus one surrogate pair), so the expected size is
    // (4 + 1) * 2 = 10 bytes.
    EXPECT_EQ(os::copyDataFromText(wide).size(), (wide.size() + 1) * 2);
    os::CopyDataMessage m;
    // Extra bytes after the terminator prove that text() ends at the first zero unit rather than
    // decoding the whole buffer.
    m.data = os::copyDataFromText(wide) + QByteArray("x\0", 2);
    EXPECT_EQ(m.text(), wide); // stops at the first zero
}

TEST(CopyData, ReplyArrivesByteForByteAndSenderWaitsForTheHandler) {
    const QString caption = QStringLiteral("Kesta商务电话管理软件-服务器端");
    os::CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.listen(caption));
    // Atomic because the sender thread writes these flags while the handler reads them on the test
    // thread.
    std::atomic<bool> handlerReturned = false, senderReturned = false, senderBackDuringHandler = false;
    std::atomic<pid_t> sender = 0;
    QList<os::CopyDataMessage> got;
    QObject::connect(&receiver, &os::CopyDataReceiver::received, [&](const os::CopyDataMessage &m) {
        got.append(m);
        // The handler holds until the sender is seen asleep waiting for the
        // reply; a sender that did not wait would be back by then. Nothing of
        // the receiver runs meanwhile.
        const bool seenWaiting = testsupport::waitFor(
            [&] { return senderReturned.load() || testsupport::waitsOnDescriptors(sender.load()); },
            testsupport::kHangGuard, testsupport::AppEvents::Held);
        // A waitFor that timed out without seeing the sender asleep counts as a failure, just as a
        // sender that already returned does.
        senderBackDuringHandler = senderReturned.load() || !seenWaiting;
        handlerReturned = true;
    });
    std::atomic<bool> sawHandlerDone = false;
    auto f = std::async(std::launch::async, [&] {
        // Keeps the kernel thread id of the sending thread for waitsOnDescriptors; the process id
        // would name the whole process rather than this thread.
        sender = pid_t(::syscall(SYS_gettid));
        // The 60-second timeout is far beyond the test's wait, so a send that returns early cannot
        // be explained by a timeout.
        const bool ok = os::sendCopyData(caption, 1624, 74, os::copyDataFromText(QStringLiteral("/tmp/a.bak")), 60000);
        // Read right after the send returns: true means the acknowledgement came only after the
        // handler had finished.
        sawHandlerDone = handlerReturned.load();
        senderReturned = true;
        return ok;
    });
    EXPECT_TRUE(finish(f));
    EXPECT_FALSE(senderBackDuringHandler);
    EXPECT_TRUE(sawHandlerDone);
    ASSERT_EQ(got.size(), 1);
    // The wParam and dwData values chosen at the send must arrive unchanged.
    EXPECT_EQ(got[0].wParam, quintptr(1624));
    EXPECT_EQ(got[0].dwData, 74u);
    EXPECT_EQ(got[0].data.size(), 22);
    EXPECT_EQ(got[0].text(), QStringLiteral("/tmp/a.bak"));
}

TEST(CopyData, NothingArrivesWithoutAMatchingReceiver) {
    os::CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.listen(QStringLiteral("服务器设置")));
    int count = 0;
    QObject::connect(&receiver, &os::CopyDataReceiver::received, [&] { ++count; });
    // This caption differs from the listening one only by a trailing space, so the send must find
    // no receiver and fail.
    auto other = sendAsync(QStringLiteral("服务器设置 "), os::copyDataFromText(QStringLiteral("x")));
    EXPECT_FALSE(finish(other));
    // After close the caption has no receiver, so the same send must now fail as well.
    receiver.close();
    auto closed = sendAsync(QStringLiteral("服务器设置"), os::copyDataFromText(QStringLiteral("x")));
    EXPECT_FALSE(finish(closed));
    // The handler ran for neither send.
    EXPECT_EQ(count, 0);
}

// The first part needs both receivers gone before the stale socket is built, hence the inner
// block.
TEST(CopyData, SecondLiveReceiverIsRefusedAStaleSocketIsTakenOver) {
    const QString caption = QStringLiteral("批量拨打号码分配");
    {
        os::CopyDataReceiver first;
        ASSERT_TRUE(first.listen(caption));
        os::CopyDataReceiver second;
        // A second listen on a caption that already has a live receiver is refused.
        EXPECT_FALSE(second.listen(caption));
    }
    // A receiver that died leaves its socket file behind.
    const QByteArray path = QFile::encodeName(os::copyDataSocketPath(caption));
    // Binding without listening, then closing, leaves a socket file that nobody accepts on, as a
    // crashed receiver would.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
    // The block has destroyed both receivers, so binding here succeeds only if the receiver did
    // not leave the file behind when it closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(QString::fromLocal8Bit(path)));

    os::CopyDataReceiver revived;
    // listen must notice that nobody answers on the existing file and take its path over.
    ASSERT_TRUE(revived.listen(caption));
    int count = 0;
    QObject::connect(&revived, &os::CopyDataReceiver::received, [&] { ++count; });
    auto f = sendAsync(caption, os::copyDataFromText(QStringLiteral("/x.xls")));
    EXPECT_TRUE(finish(f));
    EXPECT_EQ(count, 1);
}

TEST(CopyData, SocketLivesInAnOwnerOnlyFolder) {
    os::CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.listen(QStringLiteral("Send")));
    const QString folder = QFileInfo(os::copyDataSocketPath(QStringLiteral("Send"))).absolutePath();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    // No permission bits for group or others may be set on the folder.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(CopyData, AnotherUserCannotReachTheReceiver) {
    // Switching to another uid with setuid needs root.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const QString caption = QStringLiteral("服务器设置");
    os::CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.listen(caption));
    const QByteArray path = QFile::encodeName(os::copyDataSocketPath(caption));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the child of a threaded process.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The child exits 1 if connect succeeds and 0 if it is refused. _exit skips the atexit
        // handlers and destructors that the forked copy of the test process would otherwise run.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code is only meaningful after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user connected (1) or could not switch users (2)";
}

// Encodes v as 4 little-endian bytes.
QByteArray le32(quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

// Builds a raw frame in the layout the receiver accepts (the vanishing-peer test below delivers
// one). The layout is magic, caption length, caption, an 8-byte wParam, dwData, cbData, then data.
// cbData is passed separately from data so a frame can state a length that differs from its
// payload.
QByteArray frame(const QByteArray &caption, quint32 cbData, const QByteArray &data, const QByteArray &magic = "KCD1") {
    char w[8];
    qToLittleEndian<quint64>(1624, w);
    return magic + le32(quint32(caption.size())) + caption + QByteArray(w, 8) + le32(74) + le32(cbData) + data;
}

TEST(CopyData, MalformedFramesAreRefusedWithoutActing) {
    const QString caption = QStringLiteral("联系人资料分配");
    const QByteArray utf8 = caption.toUtf8();
    const QByteArray text = os::copyDataFromText(QStringLiteral("/a.xls"));
    os::CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.listen(caption));
    int count = 0;
    QObject::connect(&receiver, &os::CopyDataReceiver::received, [&] { ++count; });

    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"wrong magic", frame(utf8, quint32(text.size()), text, "XXXX")},
        {"caption of another window", frame("Send", quint32(text.size()), text)},
        {"length beyond the limit", frame(utf8, 0x7fffffffu, text)},
        {"bytes after the frame", frame(utf8, quint32(text.size()), text + "junk")},
        {"caption length beyond the limit", QByteArray("KCD1") + le32(0xfffffff0u)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses a fresh connection, since the receiver is expected to drop the connection
        // after every bad frame.
        QLocalSocket s;
        s.connectToServer(os::copyDataSocketPath(caption));
        ASSERT_TRUE(s.waitForConnected(testsupport::kHangGuardMs));
        s.write(c.bytes);
        s.flush();
        // Refusal means the receiver closes the connection.
        EXPECT_TRUE(waitFor([&] { return s.state() == QLocalSocket::UnconnectedState; }));
        // No acknowledgement byte is written back before the connection closes.
        EXPECT_EQ(s.bytesAvailable(), 0); // no acknowledgement
    }
    EXPECT_EQ(count, 0);
    // The receiver still serves a sound frame afterwards.
    auto f = sendAsync(caption, text);
    EXPECT_TRUE(finish(f));
    EXPECT_EQ(count, 1);
}

// The picker may go away at any moment: halfway through its frame, or while
// the handler has a modal box open (as the backup and restore results do),
// whose nested event loop then sees the disconnection.
TEST(CopyData, APeerThatVanishesAtAnyMomentLeavesTheReceiverServing) {
    const QString caption = QStringLiteral("Kesta商务电话管理软件-服务器端");
    const QByteArray text = os::copyDataFromText(QStringLiteral("/b.bak"));
    const QByteArray whole = frame(caption.toUtf8(), quint32(text.size()), text);
    os::CopyDataReceiver receiver;
    ASSERT_TRUE(receiver.listen(caption));
    // The test counts the receiver's open connections as its QLocalSocket children.
    const auto receiverSockets = [&] { return receiver.findChildren<QLocalSocket *>().size(); };

    std::unique_ptr<QLocalSocket> peer;
    int handled = 0;
    bool goneWhileBoxOpen = false;
    QObject::connect(&receiver, &os::CopyDataReceiver::received, [&](const os::CopyDataMessage &) {
        ++handled;
        QMessageBox box(QMessageBox::Information, caption, QStringLiteral("数据库备份成功！"));
        QTimer tick;
        int ticks = 0;
        // peer is non-null while the raw socket of the second pass is open. For the later
        // sendAsync, peer was already reset, so that handler closes its box on the first tick.
        const bool vanish = peer != nullptr; // else a picker that waits: answered at once
        QObject::connect(&tick, &QTimer::timeout, [&] {
            // Destroying the client socket disconnects it while the box's nested event loop is
            // running.
            peer.reset(); // the picker is gone
            // Counts only if the receiver had already dropped its connection inside the nested
            // loop.
            goneWhileBoxOpen = vanish && receiverSockets() == 0;
            // The box closes at once for a waiting sender, as soon as the disconnection is seen,
            // or after 500 ticks of 10 ms as a guard.
            if (!vanish || goneWhileBoxOpen || ++ticks > 500) box.done(0);
        });
        tick.start(10);
        box.exec();
    });

    for (const bool halfway : {true, false}) {
        SCOPED_TRACE(halfway ? "halfway through the frame" : "while the handler's box is open");
        peer = std::make_unique<QLocalSocket>();
        peer->connectToServer(os::copyDataSocketPath(caption));
        ASSERT_TRUE(peer->waitForConnected(testsupport::kHangGuardMs));
        peer->write(halfway ? whole.left(whole.size() / 2) : whole);
        peer->flush();
        // Waits until the receiver has accepted the connection or, for a whole frame, possibly
        // already handled it.
        ASSERT_TRUE(waitFor([&] { return receiverSockets() == 1 || handled > 0; }));
        if (halfway) {
            EXPECT_TRUE(waitFor([&] { return receiverSockets() == 1; }));
            // Closes the peer while the receiver holds only half a frame.
            peer.reset();
        } else {
            // In the second pass the handler's timer is what resets peer.
            EXPECT_TRUE(waitFor([&] { return handled == 1 && !peer; }));
        }
        // In either pass the receiver must end up with no open connection.
        EXPECT_TRUE(waitFor([&] { return receiverSockets() == 0; }));
    }
    // The half frame never reached the handler; only the whole frame did.
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(goneWhileBoxOpen);
    // And the next reply is served as usual.
    auto f = sendAsync(caption, text);
    EXPECT_TRUE(finish(f));
    EXPECT_EQ(handled, 2);
}

TEST(PathPicker, MissingProgramIsReportedNotStarted) {
    // The test programs' folder holds no Ambrel.
    EXPECT_FALSE(norvex::startPathPicker({QStringLiteral("openfile"), QStringLiteral("Send")}));
}

} // namespace
