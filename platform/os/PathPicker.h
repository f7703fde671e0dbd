#pragma once
// Starting Ambrel, the path picker, which answers through the copy-data exchange.
#include <QStringList>

namespace os {

// Starts Ambrel from the program folder with the given arguments, detached;
// waits for nothing. False (and nothing else happens) when it cannot be started.
bool startPathPicker(const QStringList &arguments);

} // namespace os
