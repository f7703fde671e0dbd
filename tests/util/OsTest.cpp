#include "platform/os/Cpus.h"
#include "platform/os/ProfileDir.h"
#include "platform/os/ProgramFolder.h"
#include "platform/os/Processes.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// Sets an environment variable (or removes it) for one scope.
class EnvGuard {
public:
    EnvGuard(const char *name, const char *value) : name_(name)
    {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvGuard()
    {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

TEST(ProgramFolder, FolderOfTheExecutableWithSlash)
{
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    EXPECT_EQ(os::programDir(), QFileInfo(exe).absolutePath() + u'/');
    EXPECT_EQ(os::executableName(QStringLiteral("Norvex")), QStringLiteral("Norvex"));
}

TEST(ProfileDir, HomeFirstThenPasswordDatabase)
{
    {
        EnvGuard home("HOME", "/srv/agents/");
        EXPECT_EQ(os::userProfileDir(), QStringLiteral("/srv/agents"));
    }
    const passwd *pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    QString expected = QString::fromLocal8Bit(pw->pw_dir);
    while (expected.size() > 1 && expected.endsWith(u'/')) expected.chop(1);
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        EnvGuard home("HOME", value);
        EXPECT_EQ(os::userProfileDir(), expected);
    }
}

TEST(Processes, SnapshotInPidOrderWithExecutablePaths)
{
    const QList<os::ProcessEntry> list = os::processSnapshot();
    ASSERT_FALSE(list.isEmpty());
    for (qsizetype i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].pid, list[i].pid);
    bool foundSelf = false;
    for (const os::ProcessEntry &p : list) {
        EXPECT_FALSE(p.exePath.isEmpty()) << p.pid;
        if (p.pid == ::getpid()) {
            foundSelf = true;
            EXPECT_EQ(p.exePath, QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
        }
    }
    EXPECT_TRUE(foundSelf);

    // Never a process group or every process; a process that is gone fails.
    EXPECT_FALSE(os::terminateProcess(0));
    EXPECT_FALSE(os::terminateProcess(-1));
    EXPECT_FALSE(os::terminateProcess(0x3FFFFFFF));
}

TEST(Cpus, CountedFromTheAffinityMaskNotTheMachine)
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(os::usableCpus(), CPU_COUNT(&mine));
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) allowed.push_back(c);
    // A thread confined to one CPU, then to two (where the process has two),
    // as taskset or a container's cpuset would confine the process.
    for (std::size_t keep = 1; keep <= std::min<std::size_t>(2, allowed.size()); ++keep) {
        int seen = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &some);
            if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = os::usableCpus();
        }).join();
        EXPECT_EQ(seen, int(keep));
    }
}

} // namespace
