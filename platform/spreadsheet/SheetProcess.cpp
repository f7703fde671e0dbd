#include "platform/spreadsheet/SheetProcess.h"

#include "platform/Exception.h"
#include "platform/spreadsheet/SheetFrames.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include <sys/resource.h>
#include <unistd.h>

namespace spreadsheet {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves terabytes of shadow address space at start, so a
// reader built with it cannot run under an address-space limit; the
// sanitizer's own allocator keeps it to that much resident memory instead,
// and a crash is left to end the reader by its signal, as it would unchecked.
constexpr bool kAddressSpaceLimit = false;
#else
constexpr bool kAddressSpaceLimit = true;
#endif

[[noreturn]] void fail(const QString &reason) { throw kesta::Exception(reason, QStringLiteral("EXlsError")); }

QString signalName(int signal) {
    const char *name = sigabbrev_np(signal);
    return name ? QStringLiteral("SIG") + QString::fromLatin1(name) : QString::number(signal);
}

bool writeAll(int fd, const QByteArray &bytes) {
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

SheetText readActiveSheetApart(const QString &program, const QString &path, const SheetReaderLimits &limits) {
    QProcess reader;
    reader.setProgram(program);
    reader.setArguments({path, QString::number(limits.maxCells)});
    reader.setStandardInputFile(QProcess::nullDevice());
    reader.setStandardErrorFile(QProcess::nullDevice());
    // In the child, before the reader's own code runs: only async-signal-safe calls.
    const rlim_t memory = rlim_t(limits.memoryBytes), cpu = rlim_t(limits.cpuSeconds);
    if (!kAddressSpaceLimit) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString options = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   options + (options.isEmpty() ? "" : ":") +
                       QStringLiteral("handle_segv=0:allocator_may_return_null=1:soft_rss_limit_mb=%1")
                           .arg(limits.memoryBytes >> 20));
        reader.setProcessEnvironment(env);
    }
    reader.setChildProcessModifier([memory, cpu] {
        const rlimit as{memory, memory};
        if (kAddressSpaceLimit) ::setrlimit(RLIMIT_AS, &as);
        // SIGXCPU at the soft limit; the hard limit kills one that ignores it.
        const rlimit time{cpu, cpu + 1};
        ::setrlimit(RLIMIT_CPU, &time);
        const rlimit core{0, 0};
        ::setrlimit(RLIMIT_CORE, &core);
    });
    reader.start(QIODevice::ReadOnly);
    if (!reader.waitForStarted(30000))
        fail(QStringLiteral("无法启动读取程序%1: %2").arg(program, reader.errorString()));

    const QDeadlineTimer deadline(qint64(limits.wallSeconds) * 1000);
    QByteArray answer;
    const auto stop = [&reader] {
        reader.kill();
        reader.waitForFinished(-1);
    };
    for (;;) {
        answer += reader.readAllStandardOutput();
        if (answer.size() > limits.maxAnswerBytes) {
            stop();
            fail(QStringLiteral("读取结果超过%1MB,工作表太大").arg(limits.maxAnswerBytes >> 20));
        }
        if (reader.state() == QProcess::NotRunning) break;
        if (deadline.hasExpired()) {
            stop();
            fail(QStringLiteral("读取超时(超过%1秒)").arg(limits.wallSeconds));
        }
        reader.waitForReadyRead(int(qBound(qint64(1), deadline.remainingTime(), qint64(1000))));
    }
    if (reader.exitStatus() == QProcess::CrashExit) {
        const int signal = reader.exitCode();
        if (signal == SIGXCPU) fail(QStringLiteral("读取超过CPU时间限制(%1秒)").arg(limits.cpuSeconds));
        fail(QStringLiteral("读取程序异常终止(%1)").arg(signalName(signal)));
    }
    // An answer that says nothing at all: the exit code says what it can.
    if (answer.isEmpty() && reader.exitCode() != 0)
        fail(QStringLiteral("读取程序异常结束(退出码%1)").arg(reader.exitCode()));
    return decodeSheetFrames(answer, limits.maxCells);
}

int runSheetReader(const QString &path, qint64 maxCells, int out) {
    // A parent that stopped listening ends the reader with the write's error.
    std::signal(SIGPIPE, SIG_IGN);
    QByteArray failure;
    try {
        const SheetText sheet = readActiveSheet(path, maxCells);
        if (!writeAll(out, sheetHeaderFrame(sheet.name, sheet.columns, int(sheet.rows.size())))) return 3;
        for (const QStringList &row : sheet.rows)
            if (!writeAll(out, sheetRowFrame(row))) return 3;
        return writeAll(out, sheetEndFrame()) ? 0 : 3;
    } catch (const std::bad_alloc &) {
        failure = sheetFailureFrame(QStringLiteral("内存不足,工作表太大"));
    } catch (const std::exception &e) {
        failure = sheetFailureFrame(kesta::messageOf(e));
    }
    return writeAll(out, failure) ? 1 : 3;
}

} // namespace spreadsheet
