// Declares the records that cross threads in queued signals to Qt's meta-type
// system, so that the names in signal signatures resolve to these types.
#pragma once

#include <QMetaType>

#include "KvmReports.h"
#include "kvmsystem.h"

Q_DECLARE_METATYPE(KvmKeyboardReport)
Q_DECLARE_METATYPE(KvmMouseReport)
Q_DECLARE_METATYPE(KvmTouchReport)
Q_DECLARE_METATYPE(KvmInputScreenResolutionReport)
Q_DECLARE_METATYPE(KvmTouchTypeReport)
Q_DECLARE_METATYPE(KvmReenumerateReport)
Q_DECLARE_METATYPE(KvmSamplePtr)
Q_DECLARE_METATYPE(KvmDeviceInfo)

// Registers the types above under their own names during static
// initialisation, before any connection is made.
struct KvmMetaTypeRegistrator
{
    KvmMetaTypeRegistrator();
};
