#pragma once
// Which kind of thread runs the current request, and the way out for code on a
// thread that must never block.
//
// The endpoint answers the operations declared never blocking on its I/O
// threads, where a wait would hold up every connection that thread serves.
// Code that finds it must block after all (a database call it cannot avoid)
// calls mayBlock() before it changes anything: on an I/O thread that raises
// MustBlock, and the endpoint runs the whole request again on a worker.
namespace remoting {

enum class ThreadRole {
    Other,    // not running a request of the endpoint
    Io,       // an I/O thread of the endpoint, running a handler
    Worker,   // a worker of the endpoint
};

// Raised by mayBlock() on an I/O thread. Not an error: no handler may catch
// it without passing it on.
struct MustBlock {};

ThreadRole threadRole();
// The endpoint marks its threads; the role holds until changed.
void setThreadRole(ThreadRole role);
// Raises MustBlock on an I/O thread; does nothing elsewhere.
void mayBlock();

} // namespace remoting
