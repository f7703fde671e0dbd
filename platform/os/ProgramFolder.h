#pragma once
// The program folder: where the running executable lies, with a trailing '/',
// so that files beside the program are named by appending to it.
#include <QString>

namespace os {

QString programDir();

} // namespace os
