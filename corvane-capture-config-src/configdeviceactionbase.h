// Typed front objects of the configuration worker: one instance per kind of
// device data. Main thread.
#pragma once

#include <cstring>

#include "configdeviceaction.h"
#include "configrecords.h"

template <typename Record, uint8_t GetRequest, uint8_t SetRequest, uint16_t IndexParam,
          uint16_t ValueParam>
class ConfigDeviceActionBase : public ConfigDeviceAction
{
public:
    using RecordType = Record;
    static constexpr uint8_t getRequestCode = GetRequest;
    static constexpr uint8_t setRequestCode = SetRequest;

    using ConfigDeviceAction::ConfigDeviceAction;

    void request(const DeviceDescription &desc, uint16_t index = 0, uint16_t value = 0) const
    {
        processIndexValue(index, value);
        requestConfigDeviceData<Record>(desc, GetRequest, index, value);
    }

    void store(const DeviceDescription &desc, const Record &record, uint16_t index = 0,
               uint16_t value = 0) const
    {
        ConfigDeviceDataPtr ptr = allocate(sizeof(Record));
        std::memcpy(ptr.data(), &record, sizeof(Record));
        storeShared(desc, ptr, index, value);
    }

    void store(const DeviceDescription &desc, const QSharedPointer<Record> &record,
               uint16_t index = 0, uint16_t value = 0) const
    {
        ConfigDeviceDataPtr ptr = allocate(sizeof(Record));
        std::memcpy(ptr.data(), record.data(), sizeof(Record));
        storeShared(desc, ptr, index, value);
    }

    bool filterRequest(uint8_t request) const override
    {
        return request == GetRequest || request == SetRequest;
    }

    // Reads a reply buffer as a record; a null buffer gives a zero record.
    static Record fromReply(const ConfigDeviceDataPtr &ptr, uint16_t size)
    {
        Record record{};
        if (ptr && size >= sizeof(Record))
            std::memcpy(&record, ptr.data(), sizeof(Record));
        return record;
    }

private:
    // The same index and value in every instance; the hook lets a device
    // family with another numbering remap them.
    static void processIndexValue(uint16_t &index, uint16_t &value)
    {
        index = uint16_t(index + IndexParam);
        value = uint16_t(value + ValueParam);
    }

    void storeShared(const DeviceDescription &desc, const ConfigDeviceDataPtr &ptr, uint16_t index,
                     uint16_t value) const
    {
        processIndexValue(index, value);
        storeConfigDeviceData<Record>(desc, SetRequest, ptr, index, value);
    }
};

using FlagsConfigAction = ConfigDeviceActionBase<uint8_t, 226, 227, 0, 0>;
using UserModeConfigAction = ConfigDeviceActionBase<UserMode, 179, 179, 0, 0>;
using InputStatusConfigAction = ConfigDeviceActionBase<InputStatusInfo, 178, 0, 0, 0>;
