#include "platform/os/Launch.h"

#include "platform/os/ProgramFolder.h"

#include <QFileInfo>
#include <QProcess>

namespace os {

bool startFromProgramDir(const QString &baseName, const QStringList &arguments) {
    const QString program = programDir() + baseName;
    if (!QFileInfo(program).isExecutable()) return false;
    // Arguments travel as a list, never through a shell: a caption cannot turn
    // into an option or a command.
    return QProcess::startDetached(program, arguments);
}

} // namespace os
