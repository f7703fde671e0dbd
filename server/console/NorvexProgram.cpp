#include "server/console/NorvexProgram.h"

#include "platform/os/Allocator.h"
#include "platform/os/SingleInstance.h"
#include "platform/os/TermSignal.h"
#include "server/console/BatchMenu.h"
#include "server/console/ConsoleLook.h"
#include "server/console/DBServerMain.h"
#include "server/console/DatabaseSettingsDialog.h"
#include "server/console/ServerSettingsDialog.h"
#include "server/console/StartupReports.h"
#include "server/console/VclSupport.h"
#include "server/database/Database.h"
#include "server/host/ServiceHost.h"
#include "server/service/HTTPChatService_Impl.h"

#include <QApplication>

namespace norvex {

NorvexProgram::~NorvexProgram() {
    // The window goes first; the host then stops the endpoint and takes the
    // data module and the services' pools with it.
    mainForm.reset();
    host.reset();
}

std::unique_ptr<NorvexProgram> startNorvex(const QString &programDir) {
    QApplication::setApplicationName(QStringLiteral("Norvex"));
    // No display name: X11 would append it to every window's title, and the
    // titles must read exactly as the captions.
    installConsoleLook();

    auto program = std::make_unique<NorvexProgram>();
    program->instance = std::make_unique<os::SingleInstance>(kApplicationTitle);
    if (program->instance->anotherRunning()) {
        reportAlreadyRunning();
        return nullptr;
    }
    if (!program->instance->acquired()) reportNoInstanceLock(program->instance->error());

    InstallDatabase();
    os::tuneAllocatorForTransfers();
    program->host = std::make_unique<ServiceHost>(programDir);

    // The main window first: the endpoint serves from its creation handler on, and
    // the connection settings it reads are what everything created after it uses.
    program->mainForm = std::make_unique<TDBServerMainForm>(*program->host);
    TDBServerMainForm *main = program->mainForm.get();
    // An error ends the creation handler at the failing step; start-up goes on.
    runHandler([main] { main->FormCreate(); });

    // The data module copies the console connection's settings as they are now.
    // Requests that reach the endpoint before this answer that the server is
    // still starting.
    program->host->startDataModule();

    program->portForm = new TPortForm(*main);
    main->PortForm = program->portForm;

    createCallTaskForms(*main);
    program->datasetForm = new TDatasetForm(*main);
    main->DatasetForm = program->datasetForm;
    createBrowseAndContactForms(*main);
    return program;
}

int ProgramMain() {
    // A SIGTERM ends the program as a normal close does, also while a message
    // box of the start-up (a taken port, a failed first backup) waits for the
    // operator: the box goes, and the start-up goes no further.
    os::exitOnTermSignal(&noteTerminateRequest);
    std::unique_ptr<NorvexProgram> program = startNorvex();
    if (!program || terminateRequested()) return 0;
    program->mainForm->show(); // the first showing may back up, and report a failure
    if (terminateRequested()) return 0;
    return QApplication::exec();
}

} // namespace norvex
