#pragma once
// SIGTERM and SIGINT end the program as a normal close of its event loop does:
// the handler only writes a byte to a pipe (all a signal handler may safely
// do), and the main thread, woken by it, leaves the event loop, so everything
// that is undone at a normal end (the single-instance lock, the endpoint) is
// undone. Needs a QCoreApplication; call once, on the main thread.
namespace os {

void exitOnTermSignal();

} // namespace os
