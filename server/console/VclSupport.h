#pragma once
// What the old window framework did for every handler: report an error that no
// handler caught in a message box and carry on, and end the program once the
// running modal loop returns after Application.Terminate.
#include <QString>

#include <exception>
#include <functional>

class QWidget;

namespace norvex {

// The standard error report: a message box with the error's text.
void showErrorMessage(const QString &text, QWidget *parent = nullptr);

// ShowMessage: a plain message box with the program's title.
void showMessage(const QString &text, QWidget *parent = nullptr);

// What a message box shows of an error: the error's text for the operator, else
// `fallback`. The error's detail goes to the daily log (a log that cannot be
// written changes nothing).
QString reportedText(const std::exception &e, const QString &fallback);

// Runs an event handler; an error it lets through is reported and swallowed.
void runHandler(const std::function<void()> &handler);

// Application.Terminate: the program ends as soon as control returns to the
// program's main loop (or before it starts).
void requestTerminate();
// Only notes the request, for a caller that ends the running loops itself.
void noteTerminateRequest();
bool terminateRequested();
void resetTerminateRequest(); // for tests that start the program more than once

} // namespace norvex
