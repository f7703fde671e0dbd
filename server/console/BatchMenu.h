#pragma once
// The batch-tool menu's call-task items and the tool windows they open.
#include "server/batch/BatchToolDialog.h"

#include <QPointer>

namespace norvex {

class TDBServerMainForm;

namespace batch {
class TImportCallTaskForm;
class TRCallTaskForm;
}

// The windows made at start-up, owned by the main window (null before and after).
extern QPointer<batch::TImportCallTaskForm> ImportCallTaskForm;
extern QPointer<batch::TRCallTaskForm> RCallTaskForm;

// What the tools use of the console: its connection, its log, its program folder.
batch::BatchEnvironment batchEnvironment(TDBServerMainForm &main);

// N24 and N25 open their windows modally.
void connectCallTaskMenu(TDBServerMainForm &main);

} // namespace norvex
