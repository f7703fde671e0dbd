#pragma once
// The write-ahead log of a SQLite database stays small whatever the number of
// writers. SQLite's own automatic checkpoint runs inside the request that
// committed, and its truncating form needs the write lock, which one of several
// writers following each other always holds or waits for: the log grew past a
// gigabyte, and the first write after a restart paid for copying all of it.
// So each database file has a checkpointer of its own: a thread with its own
// connection, started with the pool's first connection of the file and ended
// with its last. Connections only tell it what they committed. It copies the
// log back without waiting for anybody (a passive checkpoint). Once the log
// holds kWalPressureSize, writers wait a bounded moment for it (kWalMostWait):
// that pause leaves the write lock free, and it starts the log over in it,
// keeping the file for the next writes. Once nobody has written for a moment,
// it cuts a file past kWalSizeLimit to nothing: cutting a file holds the write
// lock for a time that grows with its size (about half a millisecond per MiB
// on a busy machine), so a file is never cut while writers wait. A reader
// that holds the log keeps it (SQLite cannot reuse what a reader may still
// read): then nobody waits, and once the reader is done the log starts over.
#include <QSqlDatabase>
#include <QString>

#include <chrono>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// The log's file is cut to nothing when it is larger than this and nobody
// has written for a moment.
inline constexpr qint64 kWalSizeLimit = 16 << 20;
// Past this, writers wait for the checkpointer to start the log over.
inline constexpr qint64 kWalPressureSize = 32 << 20;
// The longest a statement waits for the checkpointer, on the statement clock
// (ClientStatement.h).
inline constexpr std::chrono::milliseconds kWalMostWait{100};

// On every connection of the program to a database file, before its first
// write: a hook in place of SQLite's automatic checkpoint that tells the
// file's checkpointer about each commit.
void installWalBound(sqlite3 *db);

// The log of the connection's database as this process last saw it (a commit,
// a checkpoint), in bytes: what SQLite would read back, not its file's size.
qint64 walLogSize(const QSqlDatabase &db);

// The checkpointer of one database file, running while the object lives. The
// connection pool keeps one per SQLite database that has connections open.
class WalCheckpointer {
public:
    explicit WalCheckpointer(const QString &file);
    // Stops the thread (a checkpoint under way is interrupted) and closes its
    // connection.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer &) = delete;
    WalCheckpointer &operator=(const WalCheckpointer &) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

// Asks the checkpointer of the connection's database to look at the log now:
// after work that wrote much without the commit hook (a restore through the
// backup API) or before a quiet moment (a backup, a batch run).
void checkpointSoon(const QSqlDatabase &db);

// Called as each statement of a connection the fence secured begins, before
// it takes a lock: a write, while the log of its database is past
// kWalPressureSize, first waits for the checkpointer.
void beforeStatement(sqlite3_stmt *statement);
// Called by the busy handler of a connection waiting for a lock: while the log
// is past kWalPressureSize, it waits for the checkpointer instead of taking
// the lock as soon as it is free. True when it waited. A statement waits for
// the checkpointer at most kWalMostWait past its first wait or past the last
// commit of another writer of this process, whichever is later.
bool waitForCheckpointer(sqlite3 *db);
// Otherwise the busy handler sleeps up to `most`, waking early when a
// connection of this process commits on the same database (the lock is free
// then).
void waitForCommit(sqlite3 *db, std::chrono::microseconds most);

// What the checkpointers of the process did, for the benchmark.
struct WalFigures {
    long long checkpoints = 0; // passive checkpoints run
    long long restarts = 0;    // logs made ready to start over in their file
    long long truncations = 0; // logs cut to nothing
    long long writerWaits = 0; // waits of statements for a checkpointer
    // The longest of them, counted while no other writer of the process held
    // the write lock (from its last commit on).
    std::chrono::microseconds longestWriterWait{0};
    // The longest checkpoint that made the log ready to start over while
    // writers waited: it holds the write lock, so no writer waited longer
    // for it.
    std::chrono::microseconds longestRestart{0};
    // The longest cut of a file, once nobody had written for a moment: it
    // holds the write lock for a time that grows with the file's size.
    std::chrono::microseconds longestCut{0};
    int running = 0; // checkpointers running now
};
WalFigures walFigures();
void resetWalFigures();

} // namespace db
