#pragma once
// The call-task import: a sheet of numbers to dial, previewed, spread over the
// ticked agents and written as one call task per row for the row's agent's line.
#include "platform/spreadsheet/XlsReader.h"
#include "server/batch/SheetImportDialog.h"

#include <optional>

namespace norvex::batch {

// The number of a sheet row as it is stored, or nothing when the row is skipped
// (an empty cell, or more than 20 characters once cleaned).
std::optional<QString> cleanCallNumber(const QString &raw);

class TImportCallTaskForm : public SheetImportDialog {
    Q_OBJECT
public:
    explicit TImportCallTaskForm(const BatchEnvironment &environment, QWidget *parent = nullptr);

    void Button1Click() override;
};

} // namespace norvex::batch
