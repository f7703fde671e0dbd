#pragma once
// The user profile folder: the home folder, without a trailing '/'.
#include <QString>

namespace os {

QString userProfileDir();

} // namespace os
