#pragma once
// The batch-tool menu's browse-delete-export and contact-import items and the
// tool windows they open.
#include "server/batch/BatchToolDialog.h"

#include <QPointer>

namespace norvex {

class TDBServerMainForm;

namespace batch {
class TDCallTaskForm;
class TImportCoustForm;
}

// The windows made at start-up, owned by the main window (null before and after).
extern QPointer<batch::TDCallTaskForm> DCallTaskForm;
extern QPointer<batch::TImportCoustForm> ImportCoustForm;

// Makes the two windows, the contact import last of the program's windows.
void createBrowseAndContactForms(TDBServerMainForm &main);

// N26 and N27 open their windows modally.
void connectBrowseAndContactMenu(TDBServerMainForm &main);

} // namespace norvex
