// One executable with a passing, a skipped and a failing test; the
// skip_status script selects them with --gtest_filter and checks the exit
// status runAllTests() gives each mix.
#include <gtest/gtest.h>

TEST(Passes, Passed)
{
    SUCCEED();
}

TEST(Skips, Skipped)
{
    GTEST_SKIP() << "skipped on purpose";
}

TEST(Fails, Failed)
{
    ADD_FAILURE() << "failed on purpose";
}
