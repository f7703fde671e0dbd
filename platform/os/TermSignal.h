#pragma once
// SIGTERM and SIGINT end the program as a normal close of its event loop does:
// the handler only writes a byte to a pipe (all a signal handler may safely
// do), and the main thread, woken by it, leaves the event loop, so everything
// that is undone at a normal end (the single-instance lock, the endpoint) is
// undone. Needs a QCoreApplication; call once, on the main thread.
//
// QCoreApplication::exit() ends every event loop that runs at the time, and
// each one started later returns at once, until the application's own loop is
// entered: that one starts afresh. A signal that comes while the program has
// not reached its main loop yet (a message box of its start-up is up) is thus
// easily lost: `beforeExit`, run on the main thread just before the loops are
// ended, lets the program note that it must not go on.
#include <functional>

namespace os {

void exitOnTermSignal(std::function<void()> beforeExit = {});

} // namespace os
