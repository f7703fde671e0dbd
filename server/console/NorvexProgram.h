#pragma once
// Start-up of the server program: single instance, then the windows in their
// fixed order. ProgramMain adds the message loop; tests drive the rest directly.
#include <QString>

#include <memory>

namespace os {
class SingleInstance;
}

namespace norvex {

class ServiceHost;
class TDBServerMainForm;
class TDatasetForm;
class TPortForm;

struct NorvexProgram {
    std::unique_ptr<os::SingleInstance> instance; // held until the process ends
    std::unique_ptr<ServiceHost> host;            // the service the window shows
    std::unique_ptr<TDBServerMainForm> mainForm;
    TDatasetForm *datasetForm = nullptr; // owned by the main window
    TPortForm *portForm = nullptr;       // owned by the main window
    ~NorvexProgram();
};

inline const QString kAlreadyRunning = QStringLiteral("已经有一个程序正在运行！");

// Steps up to the message loop. Returns null when another copy holds the
// instance lock (after telling the user so). programDir: see ServiceHost.
std::unique_ptr<NorvexProgram> startNorvex(const QString &programDir = QString());

// The whole program; needs a QApplication. Returns the process exit code.
int ProgramMain();

} // namespace norvex
