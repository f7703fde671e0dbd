#pragma once
// The program folder: where the running executable lies, with a trailing '/',
// so that files beside the program are named by appending to it.
#include <QString>

namespace os {

QString programDir();

// The file name of a program of the system, given by its base name,
// on this platform; Linux executables carry no extension.
QString executableName(const QString &base);

} // namespace os
