#pragma once
// Which kind of thread runs the current request. The endpoint answers the
// operations declared never blocking on its I/O threads, where a wait would
// hold up every connection that thread serves; everything else runs on its
// workers. A handler that learns only once it has read a request that it must
// block hands the rest of it to a worker (http::Response::continueOnWorker).
namespace remoting {

enum class ThreadRole {
    Other,    // not running a request of the endpoint
    Io,       // an I/O thread of the endpoint, running a handler
    Worker,   // a worker of the endpoint
};

ThreadRole threadRole();
// The endpoint marks its threads; the role holds until changed.
void setThreadRole(ThreadRole role);

} // namespace remoting
