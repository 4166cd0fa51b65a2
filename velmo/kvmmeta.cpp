/*
 * Constructing the one static object here registers the report, frame and device types by name as
 * a side effect of loading the program, which lets queued signals copy them between threads.
 */
#include "kvmmeta.h"

KvmMetaTypeRegistrator::KvmMetaTypeRegistrator()
{
    qRegisterMetaType<KvmKeyboardReport>("KvmKeyboardReport");
    qRegisterMetaType<KvmMouseReport>("KvmMouseReport");
    qRegisterMetaType<KvmTouchReport>("KvmTouchReport");
    qRegisterMetaType<KvmInputScreenResolutionReport>("KvmInputScreenResolutionReport");
    qRegisterMetaType<KvmTouchTypeReport>("KvmTouchTypeReport");
    qRegisterMetaType<KvmReenumerateReport>("KvmReenumerateReport");
    qRegisterMetaType<KvmSamplePtr>("KvmSamplePtr");
    qRegisterMetaType<KvmDeviceInfo>("KvmDeviceInfo");
}

static KvmMetaTypeRegistrator kvmMetaTypeRegistrator;
