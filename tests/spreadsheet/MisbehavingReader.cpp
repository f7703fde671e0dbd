// A sheet reader that goes wrong in the way the file's name says, so that
// the console's side can be tested against each: it crashes ("segv"), burns
// CPU for ever ("spin"), hangs without using any ("hang"), answers garbage
// ("garbage"), answers without end ("flood"), takes memory until it gets no
// more ("eat"), or answers a sheet bigger than it may ("lie").
#include "platform/spreadsheet/SheetFrames.h"

#include <QByteArray>
#include <QFileInfo>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void put(const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0) std::_Exit(3);
        done += n;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const QByteArray how = QFileInfo(QString::fromLocal8Bit(argv[1])).completeBaseName().toLatin1();
    if (how == "segv") std::raise(SIGSEGV);
    if (how == "spin")
        for (;;) asm volatile("" ::: "memory"); // a loop the compiler keeps
    if (how == "hang")
        for (;;) ::pause();
    if (how == "garbage") put(QByteArray("\x53\xff\xff\xff\x7f garbage", 14));
    if (how == "flood") {
        const QByteArray block(1 << 16, 'R');
        for (;;) put(block);
    }
    if (how == "eat") {
        // Touched, so the pages are really taken.
        qint64 taken = 0;
        while (void *p = std::malloc(1 << 20)) {
            std::memset(p, 1, 1 << 20);
            taken += 1 << 20;
        }
        put(spreadsheet::sheetFailureFrame(QStringLiteral("no memory after %1 MiB").arg(taken >> 20)));
        return 1;
    }
    if (how == "lie") put(spreadsheet::sheetHeaderFrame(QStringLiteral("Sheet1"), 256, 65536));
    return 0;
}
