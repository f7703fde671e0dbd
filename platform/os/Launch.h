#pragma once
// Starting one of the system's helper programs from the program folder.
#include <QString>
#include <QStringList>

namespace os {

// Starts the program `baseName` (its file name: Linux programs carry no extension) from the program folder
// with the given arguments, detached; waits for nothing. False (and nothing
// else happens) when it cannot be started.
bool startFromProgramDir(const QString &baseName, const QStringList &arguments);

} // namespace os
