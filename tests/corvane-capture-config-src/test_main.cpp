// Test entry with a Qt application, which queued signals between the tool's
// worker threads and the test need.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "devicedescription.h"
#include "testing/gtest_run.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    registerDeviceMetaTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return velmotest::runAllTests();
}
