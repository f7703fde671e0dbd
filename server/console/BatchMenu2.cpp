#include "server/console/BatchMenu2.h"

#include "server/batch/DCallTaskUnit.h"
#include "server/batch/ImportCoustUnit.h"
#include "server/console/BatchMenu.h"
#include "server/console/DBServerMain.h"
#include "server/console/VclSupport.h"

#include <QAction>

namespace norvex {

QPointer<batch::TDCallTaskForm> DCallTaskForm;
QPointer<batch::TImportCoustForm> ImportCoustForm;

void createBrowseAndContactForms(TDBServerMainForm &main) {
    DCallTaskForm = new batch::TDCallTaskForm(batchEnvironment(main), &main);
    ImportCoustForm = new batch::TImportCoustForm(batchEnvironment(main), &main);
}

void connectBrowseAndContactMenu(TDBServerMainForm &main) {
    QObject::connect(main.N26, &QAction::triggered, &main, [] {
        runHandler([] {
            if (DCallTaskForm) DCallTaskForm->exec();
        });
    });
    QObject::connect(main.N27, &QAction::triggered, &main, [] {
        runHandler([] {
            if (ImportCoustForm) ImportCoustForm->exec();
        });
    });
}

} // namespace norvex
