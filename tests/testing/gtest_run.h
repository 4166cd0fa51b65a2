// How a GoogleTest executable tells CTest what happened. GoogleTest exits 0
// when tests were skipped, so CTest would show a test that never ran its
// checks as "Passed"; every test main ends through runAllTests(), which turns
// "something skipped, nothing failed" into CTest's skip code.
#pragma once

#include <gtest/gtest.h>

namespace velmotest {

// The exit status CTest reads as "skipped" (SKIP_RETURN_CODE in
// velmo_add_test).
constexpr int kSkipped = 77;

// Runs the registered tests: 1 when any failed, kSkipped when none failed
// and at least one was skipped, else 0. InitGoogleTest must have run.
inline int runAllTests()
{
    const int rc = RUN_ALL_TESTS();
    if (rc != 0)
        return rc;
    return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkipped : 0;
}

} // namespace velmotest
