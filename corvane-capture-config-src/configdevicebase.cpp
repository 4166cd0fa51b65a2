/*
 * Gives the front objects their payload buffers and the gate for replies: a completion or error is
 * emitted again only if the virtual filterRequest takes its code.
 */
#include "configdevicebase.h"

#include <QMetaType>

ConfigDeviceBase::ConfigDeviceBase(QObject *parent) : QObject(parent)
{
    // The static local runs the registration once, at the first construction, however many objects
    // follow.
    static const bool registered = [] {
        qRegisterMetaType<ConfigDeviceDataPtr>("ConfigDeviceDataPtr");
        qRegisterMetaType<uint16_t>("uint16_t");
        return true;
    }();
    Q_UNUSED(registered);
}

bool ConfigDeviceBase::filterRequest(uint8_t) const
{
    return true;
}

ConfigDeviceDataPtr ConfigDeviceBase::allocate(uint16_t size)
{
    // The empty parentheses zero the bytes. The deleter is needed because the default one would
    // call plain delete on an array.
    return ConfigDeviceDataPtr(new uint8_t[size](), [](uint8_t *p) { delete[] p; });
}

void ConfigDeviceBase::getRequestCompleteUnfiltered(uint8_t request, ConfigDeviceDataPtr ptr,
                                                    uint16_t size)
{
    if (filterRequest(request))
        emit getRequestComplete(request, ptr, size);
}

void ConfigDeviceBase::setRequestCompleteUnfiltered(uint8_t request)
{
    if (filterRequest(request))
        emit setRequestComplete(request);
}

void ConfigDeviceBase::errorUnfiltered(uint8_t request, const QString &text)
{
    if (filterRequest(request))
        emit error(request, text);
}
