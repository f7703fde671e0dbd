#include "server/console/BatchMenu.h"

#include "platform/os/ProgramFolder.h"
#include "server/batch/CallTaskBrowser.h"
#include "server/batch/CallTaskImportWindow.h"
#include "server/batch/CallTaskTakeBack.h"
#include "server/batch/ContactImportWindow.h"
#include "server/common/Programs.h"
#include "server/console/DBServerMain.h"
#include "server/console/VclSupport.h"

#include <QAction>

namespace norvex {

batch::BatchEnvironment batchEnvironment(TDBServerMainForm &main) {
    batch::BatchEnvironment env;
    env.connection = &main.UniConnection1;
    env.writeLog = [&main](const QString &text) { main.WriteLog(text); };
    env.programDir = main.programDir();
    env.title = kApplicationTitle;
    env.sheetReader = main.programDir() + norvex::kSheetReaderProgram;
    return env;
}

void createCallTaskForms(TDBServerMainForm &main) {
    main.ImportCallTaskForm = new batch::TImportCallTaskForm(batchEnvironment(main), &main);
    main.RCallTaskForm = new batch::TRCallTaskForm(batchEnvironment(main), &main);
}

void createBrowseAndContactForms(TDBServerMainForm &main) {
    main.DCallTaskForm = new batch::TDCallTaskForm(batchEnvironment(main), &main);
    main.ImportCoustForm = new batch::TImportCoustForm(batchEnvironment(main), &main);
}

namespace {

template <class Form>
void opensModally(TDBServerMainForm &main, QAction *item, const QPointer<Form> &form) {
    QObject::connect(item, &QAction::triggered, &main, [&form] {
        runHandler([&form] {
            if (form) form->exec();
        });
    });
}

} // namespace

void connectBatchMenu(TDBServerMainForm &main) {
    opensModally(main, main.N24, main.ImportCallTaskForm);
    opensModally(main, main.N25, main.RCallTaskForm);
    opensModally(main, main.N26, main.DCallTaskForm);
    opensModally(main, main.N27, main.ImportCoustForm);
}

} // namespace norvex
