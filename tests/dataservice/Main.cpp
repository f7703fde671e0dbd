#include "tests/dataservice/DataFixture.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new dstest::QtApp);
    return RUN_ALL_TESTS();
}
