#include "platform/db/LockWait.h"

#include "platform/db/ClientStatement.h"
#include "platform/db/WalCheckpointer.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>

namespace db {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long long> g_waitsBegun{0};

// A connection the fence never secured (a backup file's own) waits as long as
// the program's own statements may run, from the start of its wait.
thread_local Clock::time_point t_waitStart;

// Between two tries: short at first, since a commit frees the lock within
// milliseconds, and never so long that the lock stays free unused.
std::chrono::microseconds pause(int count) {
    static constexpr int kSteps[] = {100, 200, 500, 1000, 2000};
    constexpr int n = int(sizeof kSteps / sizeof kSteps[0]);
    return std::chrono::microseconds(count < n ? kSteps[count] : 4000);
}

// SQLite calls it with the number of times it did for this wait; 0 gives up.
int onBusy(void *ctx, int count) {
    sqlite3 *db = static_cast<sqlite3 *>(ctx);
    if (count == 0) {
        ++g_waitsBegun;
        t_waitStart = Clock::now();
    }
    switch (lockDeadline(db)) {
    case LockDeadline::Passed:
        return 0;
    case LockDeadline::Unknown:
        if (Clock::now() - t_waitStart >= ownStatementDeadline()) return 0;
        break;
    case LockDeadline::Waiting:
        break;
    }
    if (!waitForCheckpointer(db)) waitForCommit(db, pause(count));
    return 1;
}

} // namespace

void installBusyHandler(sqlite3 *db) {
    if (db) sqlite3_busy_handler(db, &onBusy, db);
}

long long lockWaitsBegun() { return g_waitsBegun.load(); }

} // namespace db
