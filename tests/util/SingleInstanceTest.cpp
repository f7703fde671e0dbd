// The single-instance lock: a lock no live process holds is taken over without
// writing anything, also on a full file system; a live holder keeps others out.
#include "platform/os/SingleInstance.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString kName = QStringLiteral("Kesta/test-instance");

class RuntimeDir {
public:
    explicit RuntimeDir(const QString &path) {
        if (const char *old = std::getenv("XDG_RUNTIME_DIR")) old_ = QByteArray(old);
        ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(path).constData(), 1);
    }
    ~RuntimeDir() {
        if (old_.isNull())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", old_.constData(), 1);
    }

private:
    QByteArray old_;
};

// A lock file as a copy that died (kill -9) leaves it: a pid that no longer runs.
void leaveStaleLock(const QString &folder) {
    QFile f(folder + QStringLiteral("/Kesta_test-instance.lock"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("999999\nNorvex\nhost\n");
}

// Fills the file system under folder until a write fails for want of space.
void fillUp(const QString &folder) {
    QFile f(folder + QStringLiteral("/ballast"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    while (f.write(block) == block.size() && f.flush()) {}
}

TEST(SingleInstance, ALiveHolderKeepsOthersOutAndAStaleFileIsTakenOver) {
    QTemporaryDir dir;
    RuntimeDir runtime(dir.path());
    leaveStaleLock(dir.path());
    {
        os::SingleInstance first(kName);
        EXPECT_TRUE(first.acquired()) << first.error().toStdString();
        EXPECT_FALSE(first.anotherRunning());
        EXPECT_EQ(first.lockPath(), dir.path() + QStringLiteral("/Kesta_test-instance.lock"));

        os::SingleInstance second(kName);
        EXPECT_FALSE(second.acquired());
        EXPECT_TRUE(second.anotherRunning());
        EXPECT_TRUE(QFileInfo::exists(first.lockPath()));
    }
    // A normal end removes the file, and the next copy starts.
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/Kesta_test-instance.lock")));
    os::SingleInstance next(kName);
    EXPECT_TRUE(next.acquired());
}

TEST(SingleInstance, AStaleLockOnAFullFileSystemIsTakenOver) {
    QTemporaryDir dir;
    const QString mountPoint = dir.path() + QStringLiteral("/small");
    QDir().mkpath(mountPoint);
    const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0,
                                                     "size=64k,mode=0700") == 0;
    if (mounted) {
        // A real full file system.
        leaveStaleLock(mountPoint);
        fillUp(mountPoint);
        {
            RuntimeDir runtime(mountPoint);
            os::SingleInstance instance(kName);
            EXPECT_TRUE(instance.acquired()) << instance.error().toStdString();
            EXPECT_FALSE(instance.anotherRunning());
        }
        EXPECT_EQ(::umount(QFile::encodeName(mountPoint).constData()), 0);
    }
    // Without one (or as well): every write of this process fails, as on a
    // full disk.
    leaveStaleLock(dir.path());
    RuntimeDir runtime(dir.path());
    bool acquired = false;
    QString error;
    {
        const testsupport::FileSizeLimit full(0);
        os::SingleInstance instance(kName);
        acquired = instance.acquired();
        error = instance.error();
    }
    EXPECT_TRUE(acquired) << error.toStdString();
}

TEST(SingleInstance, ALockThatCannotBeMadeSaysWhy) {
    QTemporaryDir dir;
    // The lock's name is taken by a folder: it cannot be opened as a file.
    QDir().mkpath(dir.path() + QStringLiteral("/Kesta_test-instance.lock"));
    RuntimeDir runtime(dir.path());
    os::SingleInstance instance(kName);
    EXPECT_FALSE(instance.acquired());
    EXPECT_FALSE(instance.anotherRunning());
    EXPECT_TRUE(instance.error().contains(QStringLiteral("Kesta_test-instance.lock")))
        << instance.error().toStdString();
}

} // namespace
