#pragma once
// The system's process list, as the process snapshot of the Windows original
// gave it: one entry per live process, in /proc order (pid ascending).
#include <QList>
#include <QString>

#include <sys/types.h>

namespace os {

struct ProcessEntry {
    pid_t pid = 0;
    // The executable's full path; for a process whose executable cannot be read
    // (another user's, a kernel thread) the command's argv[0] or its short name.
    QString exePath;
    // The real user of the process (-1 when it could not be read), its parent.
    uid_t uid = uid_t(-1);
    pid_t ppid = 0;
};

// Whether pid runs the same executable file as this process (same device and
// inode), whatever name or path it was started under.
bool runsOwnExecutable(pid_t pid);

QList<ProcessEntry> processSnapshot();

// Ends the process at once (SIGKILL). False when it cannot be signalled; never
// signals a process group or "all processes" (pid <= 0).
bool terminateProcess(pid_t pid);

} // namespace os
