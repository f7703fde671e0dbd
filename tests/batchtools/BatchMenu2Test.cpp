// The batch-tool menu of the running console opens the browse-delete-export and
// contact-import windows made at start-up.
#include "server/batch/DCallTaskUnit.h"
#include "server/batch/ImportCoustUnit.h"
#include "server/console/BatchMenu2.h"
#include "tests/console/StartupFixture.h"

#include <QAction>
#include <QApplication>
#include <QTimer>

using namespace norvex;

class BatchMenu2 : public StartupFixture {};

TEST_F(BatchMenu2, N26AndN27OpenTheirWindowsModally) {
    // A free port keeps the started console from clashing with anything already listening.
    writeTemplate(sqliteTemplate(testsupport::freePort()));
    std::unique_ptr<NorvexProgram> program;
    {
        // Modal dialogs shown during start-up are answered only inside this scope, so the answerer
        // cannot close the menu's windows later.
        testsupport::ModalAnswerer modals;
        program = startNorvex(programDir());
    }
    ASSERT_NE(program, nullptr);
    ASSERT_NE(DCallTaskForm, nullptr);
    ASSERT_NE(ImportCoustForm, nullptr);
    // The windows made at start-up belong to the main form.
    EXPECT_EQ(DCallTaskForm->parentWidget(), program->mainForm.get());
    const std::pair<QAction *, QDialog *> items[] = {{program->mainForm->N26, DCallTaskForm.data()},
                                                     {program->mainForm->N27, ImportCoustForm.data()}};
    for (auto [item, window] : items) {
        QWidget *shown = nullptr;
        // trigger() blocks while the modal window runs, so this timer records the active modal
        // widget and closes it to let trigger() return.
        QTimer::singleShot(200, [&] {
            shown = QApplication::activeModalWidget();
            if (shown) shown->close();
        });
        item->trigger();
        EXPECT_EQ(shown, window) << item->objectName().toStdString();
        EXPECT_FALSE(window->isVisible());
    }
    // The contact import's template lies beside the program it was built with.
    EXPECT_EQ(ImportCoustForm->templatePath(), programDir() + QStringLiteral("RsFile/导入联系人模板文件.xls"));
    program.reset();
    // Both pointers go null once the program is destroyed, so the windows do not outlive it.
    EXPECT_TRUE(DCallTaskForm.isNull());
    EXPECT_TRUE(ImportCoustForm.isNull());
}
