#include "platform/os/ProgramFolder.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace os {

QString programDir() {
    // /proc/self/exe works before (and without) a QCoreApplication.
    QString dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!dir.isEmpty()) {
        dir = QFileInfo(dir).absolutePath();
    } else if (QCoreApplication::instance()) {
        dir = QCoreApplication::applicationDirPath();
    }
    if (dir.isEmpty()) dir = QStringLiteral(".");
    if (!dir.endsWith(u'/')) dir += u'/';
    return dir;
}

} // namespace os
