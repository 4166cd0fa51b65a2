// Entry of the tests against the virtual device: they need umockdev's
// preload library in this very process, else they are skipped (77).
#include <cstdio>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "devicedescription.h"
#include "testing/gtest_run.h"
#include "vt_testbed.h"

int main(int argc, char **argv)
{
    if (!vt::Testbed::preloadActive()) {
        std::fprintf(stderr, "umockdev preload not active: skipped\n");
        return 77;
    }
    QCoreApplication app(argc, argv);
    registerDeviceMetaTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return velmotest::runAllTests();
}
