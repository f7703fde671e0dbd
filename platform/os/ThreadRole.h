#pragma once
// Which kind of thread runs the current request. The endpoint answers the
// operations declared never blocking on its I/O threads, where a wait would
// hold up every connection that thread serves; everything else runs on its
// workers. What may never run on an I/O thread (a client's SQL, whose one
// step SQLite cannot interrupt) asks here and refuses.
namespace os {

enum class ThreadRole {
    Other,  // not running a request of the endpoint
    Io,     // an I/O thread of the endpoint, running a handler
    Worker, // a worker of the endpoint
};

ThreadRole threadRole();
// The endpoint marks its threads; the role holds until changed.
void setThreadRole(ThreadRole role);

} // namespace os

namespace os {

// Work that has run long steps aside from the places kept for short work
// (the endpoint's workers): whoever runs it says so once, and the endpoint
// lets another thread take the place meanwhile. The handler is the calling
// thread's own; none: nothing happens.
using LongWorkHandler = void (*)(void *context);
void setLongWorkHandler(LongWorkHandler handler, void *context);
void workTurnedLong();

} // namespace os
