#pragma once
// The batch-tool menu's call-task items and the tool windows they open.
#include "server/batch/BatchToolDialog.h"

namespace norvex {

class TDBServerMainForm;

namespace batch {
class TImportCallTaskForm;
class TRCallTaskForm;
}

// The windows made at start-up (null before), owned by the main window.
extern batch::TImportCallTaskForm *ImportCallTaskForm;
extern batch::TRCallTaskForm *RCallTaskForm;

// What the tools use of the console: its connection, its log, its program folder.
batch::BatchEnvironment batchEnvironment(TDBServerMainForm &main);

// N24 and N25 open their windows modally.
void connectCallTaskMenu(TDBServerMainForm &main);

} // namespace norvex
