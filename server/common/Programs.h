#pragma once
// The programs of the system that start one another, by their file names
// (Linux programs carry no extension).
#include "platform/os/Launch.h"

#include <QString>
#include <QStringList>

namespace norvex {

inline const QString kServerProgram = QStringLiteral("Norvex");
inline const QString kPathPickerProgram = QStringLiteral("Ambrel");
inline const QString kSheetReaderProgram = QStringLiteral("SheetReader");
// The start-with-login entry's launcher; this build does not ship it.
inline const QString kLauncherProgram = QStringLiteral("Quorvane");

// Starts Ambrel, the path picker, from the program folder: it shows one
// dialog and answers through the copy-data exchange. False when it cannot
// be started.
inline bool startPathPicker(const QStringList &arguments) {
    return os::startFromProgramDir(kPathPickerProgram, arguments);
}

} // namespace norvex
