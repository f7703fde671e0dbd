#include "platform/os/PathPicker.h"

#include "platform/os/ProgramFolder.h"

#include <QFileInfo>
#include <QProcess>

namespace os {

bool startPathPicker(const QStringList &arguments)
{
    const QString program = programDir() + executableName(QStringLiteral("Ambrel"));
    if (!QFileInfo(program).isExecutable()) return false;
    // Arguments travel as a list, never through a shell: a caption cannot turn
    // into an option or a command.
    return QProcess::startDetached(program, arguments);
}

} // namespace os
