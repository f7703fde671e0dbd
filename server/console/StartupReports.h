#pragma once
// What start-up says when the single-instance lock stands in its way. Both go
// to standard error; a message box is shown only where a display shows it, so
// a start without one never waits on a window nobody sees.
#include <QString>

namespace norvex {

// Another live copy holds the lock.
void reportAlreadyRunning();
// The lock could not be made at all (why: the system's reason); start-up goes
// on without it and says so on standard error and in the log.
void reportNoInstanceLock(const QString &why);

// Whether windows of this process reach a screen (not the offscreen or
// minimal platform).
bool hasVisibleDisplay();

} // namespace norvex
