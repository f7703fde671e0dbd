#pragma once
// The batch-tool menu (N24 to N27) and the tool windows it opens.
#include "server/batch/BatchToolDialog.h"

namespace norvex {

class TDBServerMainForm;

namespace batch {
class TImportCallTaskForm;
class TRCallTaskForm;
class TDCallTaskForm;
class TImportCoustForm;
} // namespace batch

// What the tools use of the console: its connection, its log, its program folder.
batch::BatchEnvironment batchEnvironment(TDBServerMainForm &main);

// The windows in their places of the start-up order: the call-task import and
// take-back before the database dialog, browse and the contact import last.
void createCallTaskForms(TDBServerMainForm &main);
void createBrowseAndContactForms(TDBServerMainForm &main);

// N24 to N27 open their windows modally.
void connectBatchMenu(TDBServerMainForm &main);

} // namespace norvex
