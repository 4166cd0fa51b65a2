// Common signal interface of the configuration worker's front objects. Every
// object of this tree lives in the main thread; replies arrive queued.
#pragma once

#include <cstdint>

#include <QObject>
#include <QSharedPointer>

#include "devicedescription.h"

// Payload buffer shared by the front object, the worker and the reply; the
// worker writes into the very memory the front object allocated.
using ConfigDeviceDataPtr = QSharedPointer<uint8_t>;
Q_DECLARE_METATYPE(ConfigDeviceDataPtr)

class ConfigDeviceBase : public QObject
{
    Q_OBJECT
public:
    explicit ConfigDeviceBase(QObject *parent = nullptr);

    // Whether a reply to this request code belongs to this object.
    virtual bool filterRequest(uint8_t request) const;

    // A zeroed buffer of size bytes, freed as an array by its last holder.
    static ConfigDeviceDataPtr allocate(uint16_t size);

signals:
    void getConfigDeviceData(const DeviceDescription &desc, uint8_t request,
                             ConfigDeviceDataPtr ptr, uint16_t size, uint16_t index,
                             uint16_t value) const;
    void setConfigDeviceData(const DeviceDescription &desc, uint8_t request,
                             ConfigDeviceDataPtr ptr, uint16_t size, uint16_t index,
                             uint16_t value) const;
    void getRequestComplete(uint8_t request, ConfigDeviceDataPtr ptr, uint16_t size);
    void setRequestComplete(uint8_t request);
    void error(uint8_t request, const QString &text);

public slots:
    void getRequestCompleteUnfiltered(uint8_t request, ConfigDeviceDataPtr ptr, uint16_t size);
    void setRequestCompleteUnfiltered(uint8_t request);
    void errorUnfiltered(uint8_t request, const QString &text);

protected:
    template <typename Record>
    void requestConfigDeviceData(const DeviceDescription &desc, uint8_t request, uint16_t index,
                                 uint16_t value) const
    {
        emit getConfigDeviceData(desc, request, allocate(sizeof(Record)), sizeof(Record), index,
                                 value);
    }

    template <typename Record>
    void storeConfigDeviceData(const DeviceDescription &desc, uint8_t request,
                               ConfigDeviceDataPtr ptr, uint16_t index, uint16_t value) const
    {
        emit setConfigDeviceData(desc, request, ptr, sizeof(Record), index, value);
    }
};
