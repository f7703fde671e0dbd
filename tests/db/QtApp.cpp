// Qt Sql loads its drivers through the application object.
#include <QCoreApplication>
#include <gtest/gtest.h>

namespace {

class QtApp : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "kesta_db_tests";
        static char *argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    QCoreApplication *app_ = nullptr;
};

const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QtApp);

} // namespace
