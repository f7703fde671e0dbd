// The batch-tool menu of the running console opens the call-task windows made at start-up.
#include "server/console/BatchMenu.h"
#include "server/batch/CallTaskBrowser.h"
#include "server/batch/CallTaskImportWindow.h"
#include "server/batch/CallTaskTakeBack.h"
#include "server/batch/ContactImportWindow.h"
#include "tests/console/StartupFixture.h"

#include <QAction>
#include <QApplication>
#include <QTimer>

using namespace norvex;

class BatchMenu : public StartupFixture {};

TEST_F(BatchMenu, N24ToN27OpenTheirWindowsModally) {
    std::unique_ptr<NorvexProgram> program = startOnFreePort();
    ASSERT_NE(program, nullptr);
    TDBServerMainForm &w = *program->mainForm;
    const QPointer<QDialog> import = w.ImportCallTaskForm.data(), takeBack = w.RCallTaskForm.data(),
                            browse = w.DCallTaskForm.data(), contacts = w.ImportCoustForm.data();
    ASSERT_NE(import, nullptr);
    ASSERT_NE(takeBack, nullptr);
    EXPECT_EQ(import->parentWidget(), &w);
    ASSERT_NE(browse, nullptr);
    ASSERT_NE(contacts, nullptr);
    const std::pair<QAction *, QDialog *> items[] = {
        {w.N24, import.data()}, {w.N25, takeBack.data()}, {w.N26, browse.data()}, {w.N27, contacts.data()}};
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
    EXPECT_TRUE(import.isNull());
    EXPECT_TRUE(contacts.isNull());
}
