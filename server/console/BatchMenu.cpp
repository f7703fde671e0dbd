#include "server/console/BatchMenu.h"

#include "server/batch/ImportCallTaskUnit1.h"
#include "server/batch/RCallTaskUnit.h"
#include "server/console/DBServerMain.h"
#include "server/console/VclSupport.h"

#include <QAction>

namespace norvex {

QPointer<batch::TImportCallTaskForm> ImportCallTaskForm;
QPointer<batch::TRCallTaskForm> RCallTaskForm;

batch::BatchEnvironment batchEnvironment(TDBServerMainForm &main) {
    batch::BatchEnvironment env;
    env.connection = &main.UniConnection1;
    env.writeLog = [&main](const QString &text) { main.WriteLog(text); };
    env.programDir = main.programDir();
    return env;
}

void connectCallTaskMenu(TDBServerMainForm &main) {
    QObject::connect(main.N24, &QAction::triggered, &main, [] {
        runHandler([] {
            if (ImportCallTaskForm) ImportCallTaskForm->exec();
        });
    });
    QObject::connect(main.N25, &QAction::triggered, &main, [] {
        runHandler([] {
            if (RCallTaskForm) RCallTaskForm->exec();
        });
    });
}

} // namespace norvex
