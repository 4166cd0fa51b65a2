// Entry of the node tests: they need the V4L2 preload library in front.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/gtest_run.h"
#include "v4l2_capture.h"

int main(int argc, char **argv)
{
    if (!vttest::preloadLoaded()) {
        std::fprintf(stderr, "the V4L2 preload library is not loaded: skipped\n");
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return velmotest::runAllTests();
}
