#include "platform/os/ProfileDir.h"

#include <QFile>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace os {

QString userProfileDir() {
    QString dir;
    if (const char *home = std::getenv("HOME"); home && *home) {
        dir = QFile::decodeName(home);
    } else {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? size_t(size) : 16384);
        passwd pw{};
        passwd *result = nullptr;
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
            dir = QFile::decodeName(result->pw_dir);
    }
    while (dir.size() > 1 && dir.endsWith(u'/')) dir.chop(1);
    return dir;
}

} // namespace os
