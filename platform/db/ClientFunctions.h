#pragma once
// SQLite's progress handler runs only between steps of its machine, and one
// call of a built-in function is one step, however long its arguments make it
// (replace(), instr(), trim() with a long set and LIKE with a long pattern
// take the product of their lengths). On every connection of the pool the
// built-ins whose work grows with their arguments are replaced by our own,
// which give the same results and ask the statement's stop decision (the
// deadline, and the long-running share under a client's guard) as they work:
// - natively: replace, instr (linear searches), trim/ltrim/rtrim (the set of
//   characters looked up, not scanned), like and glob (one backtracking point,
//   the clock asked every few thousand steps), upper, lower, length, substr,
//   substring, hex, zeroblob, randomblob;
// - by delegation, after the same check: printf, format, quote, soundex and
//   the json functions (json, json_array, json_extract, ->, ->> ...) are run
//   by the genuine built-in on a private in-memory connection of the
//   connection's own, without these overrides and with the same length limit.
// Overriding like() turns off SQLite's LIKE index optimization on the
// connection (a LIKE on an indexed column scans); the program's own
// statements that need a prefix search say so with a range of their own.
struct sqlite3;

namespace db {

// Answers non-zero when the statement running on the connection must stop
// (the progress handler's decision); it leaves the reason where the caller's
// error report finds it.
using StopCheck = int (*)(void *ctx);

struct ClientFunctions;

// Registers the functions on h. They ask check(ctx) after every 64 KiB or so
// of work, so a clock that moves with each look (tests) sees their work.
ClientFunctions *installClientFunctions(sqlite3 *h, StopCheck check, void *ctx);

// From here the functions ask nothing (ctx is going away); they stay
// registered until the connection closes.
void detachClientFunctions(ClientFunctions *functions);

} // namespace db
