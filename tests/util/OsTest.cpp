/*
 * Checks the OS helpers against the running test process: the program folder from /proc/self/exe,
 * the profile folder from HOME or the password database, the process snapshot and its terminate
 * call, and the usable CPU count. EnvGuard saves and restores HOME around each profile case, so
 * later tests see the caller's environment again. The CPU test narrows the affinity mask on a
 * separate thread, so the main thread keeps its own mask.
 */
#include "platform/os/Cpus.h"
#include "platform/os/Processes.h"
#include "platform/os/ProfileDir.h"
#include "platform/os/ProgramFolder.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

// Sets an environment variable (or removes it) for one scope.
class EnvGuard {
public:
    // The old value is saved before anything changes; a null value unsets the variable, which is
    // not the same as setting it to the empty string.
    EnvGuard(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // If the variable was absent on entry it is removed again rather than left set to an empty
    // string.
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char *name_;
    // Empty when the variable did not exist on entry.
    std::optional<std::string> old_;
};

TEST(ProgramFolder, FolderOfTheExecutableWithSlash) {
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // canonicalFilePath resolves the /proc link to the real executable, and programDir is expected
    // to end in exactly one slash.
    EXPECT_EQ(os::programDir(), QFileInfo(exe).absolutePath() + u'/');
}

TEST(ProfileDir, HomeFirstThenPasswordDatabase) {
    {
        EnvGuard home("HOME", "/srv/agents/");
        // The trailing slash given in HOME is dropped from the result.
        EXPECT_EQ(os::userProfileDir(), QStringLiteral("/srv/agents"));
    }
    const passwd *pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    QString expected = QString::fromLocal8Bit(pw->pw_dir);
    while (expected.size() > 1 && expected.endsWith(u'/')) expected.chop(1);
    // An unset HOME and an empty HOME must both fall back to the password database entry.
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        EnvGuard home("HOME", value);
        EXPECT_EQ(os::userProfileDir(), expected);
    }
}

TEST(Processes, SnapshotInPidOrderWithExecutablePaths) {
    const QList<os::ProcessEntry> list = os::processSnapshot();
    ASSERT_FALSE(list.isEmpty());
    // Strictly less, so the list is ascending and holds no pid twice.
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

} // namespace

TEST(Cpus, TheAffinityMaskNotTheMachine) {
    // A thread of its own, confined to one CPU: it may run on one, however
    // many the machine has.
    int seen = 0;
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        // With pid 0, sched_setaffinity changes only the calling thread; if the call fails, seen
        // stays 0 and the check below fails.
        if (sched_setaffinity(0, sizeof one, &one) == 0) seen = os::usableCpus();
    });
    t.join();
    EXPECT_EQ(seen, 1);
    // The main thread still sees at least one usable CPU, since its own mask was never touched.
    EXPECT_GE(os::usableCpus(), 1);
}
