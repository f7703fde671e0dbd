// The batch-tool menu of the running console opens the call-task windows made at start-up.
#include "server/batch/ImportCallTaskUnit1.h"
#include "server/batch/RCallTaskUnit.h"
#include "server/batch/DCallTaskUnit.h"
#include "server/batch/ImportCoustUnit.h"
#include "server/console/BatchMenu.h"
#include "tests/console/StartupFixture.h"

#include <QAction>
#include <QApplication>
#include <QTimer>

using namespace norvex;

class BatchMenu : public StartupFixture {};

TEST_F(BatchMenu, N24ToN27OpenTheirWindowsModally) {
    std::unique_ptr<NorvexProgram> program = startOnFreePort();
    ASSERT_NE(program, nullptr);
    ASSERT_NE(ImportCallTaskForm, nullptr);
    ASSERT_NE(RCallTaskForm, nullptr);
    EXPECT_EQ(ImportCallTaskForm->parentWidget(), program->mainForm.get());
    ASSERT_NE(DCallTaskForm, nullptr);
    ASSERT_NE(ImportCoustForm, nullptr);
    const std::pair<QAction *, QDialog *> items[] = {{program->mainForm->N24, ImportCallTaskForm.data()},
                                                     {program->mainForm->N25, RCallTaskForm.data()},
                                                     {program->mainForm->N26, DCallTaskForm.data()},
                                                     {program->mainForm->N27, ImportCoustForm.data()}};
    for (auto [item, window] : items) {
        QWidget *shown = nullptr;
        // Runs in the window's own modal loop, once it is up.
        QTimer::singleShot(0, [&] {
            shown = QApplication::activeModalWidget();
            if (shown) shown->close();
        });
        item->trigger();
        EXPECT_EQ(shown, window) << item->objectName().toStdString();
        EXPECT_FALSE(window->isVisible());
    }
    program.reset();
    EXPECT_TRUE(ImportCallTaskForm.isNull());
    EXPECT_TRUE(ImportCoustForm.isNull());
}
