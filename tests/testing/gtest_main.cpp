// The entry of every test executable without one of its own (it replaces
// GoogleTest's, which reports skipped tests as passed).
#include "testing/gtest_run.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return velmotest::runAllTests();
}
