#pragma once
// The call-task take-back: the undialled tasks of the ticked source lines are
// loaded, spread over the ticked target agents and moved to their lines.
#include "server/batch/BatchToolDialog.h"

namespace norvex::batch {

class TRCallTaskForm : public DistributingDialog {
    Q_OBJECT
public:
    explicit TRCallTaskForm(const BatchEnvironment &environment, QWidget *parent = nullptr);

    QFrame *AdvPanel6; // the source panel
    QLabel *Label6;
    AgentsGrid *DBAdvGrid2; // source agents
    QPushButton *Button3, *Button7, *Button8;
    TaskGrid *DBAdvGrid4; // the loaded tasks

    void Button3Click();
    void Button7Click();
    void Button8Click();
    void Button1Click() override;

protected:
    int rowsAvailable() const override;
    QString rowsGuard() const override;
    void FormShow() override;
    void FormClose() override;
};

} // namespace norvex::batch
