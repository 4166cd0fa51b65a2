/*
 * Builds ready-made device identities and sorts vendor and product ids by how such a device
 * behaves. Each builder starts from the defaults of DeviceSpec and overrides what differs, so a
 * changed default reaches the builders that leave it alone. productSpec also runs its ids through
 * personalityOf and drops video and HID unless the result is Regular.
 */
#include "vt_device_spec.h"

namespace vt {

Personality personalityOf(uint16_t vid, uint16_t pid)
{
    if (vid == kBootLoaderVendor && pid == kBootLoaderProduct)
        return Personality::BootLoader;
    bool ours = vid == kVendor || (vid == 0x5555 && pid == 0x3601);
    if (!ours || (pid & 0xFF00) != 0x3600)
        return Personality::Foreign;
    // The low digit picks the firmware kind: 0x3661 gives 1 and is Regular, 0x366F gives 0xF and
    // is SoftRepair, 0x3662 gives 2 and is Foreign.
    switch (pid & 0x000F) {
    case 0x1:
        return Personality::Regular;
    case 0x0:
    case 0xF:
        return Personality::SoftRepair;
    default:
        return Personality::Foreign;
    }
}

DeviceSpec tovrin3Spec()
{
    return DeviceSpec{};
}

DeviceSpec repairSpec(uint16_t pid)
{
    DeviceSpec s;
    s.pid = pid;
    s.product = "Tovrin3 Repair";
    s.firmwareVersion = "0.0.1";
    s.video = false;
    s.hidInterfaces = 0;
    return s;
}

DeviceSpec bootLoaderSpec()
{
    DeviceSpec s;
    s.vid = kBootLoaderVendor;
    s.pid = kBootLoaderProduct;
    s.manufacturer.clear();
    s.product = "FX3 Boot Loader";
    s.serial.reset();
    s.firmwareVersion.clear();
    s.video = false;
    s.hidInterfaces = 0;
    return s;
}

DeviceSpec productSpec(uint16_t vid, uint16_t pid)
{
    DeviceSpec s;
    s.vid = vid;
    s.pid = pid;
    switch (pid) {
    case 0x3621:
        s.product = "Wressa3 Capture";
        break;
    case 0x3631:
    case 0x3641:
        s.product = "Pellam3 4K";
        break;
    // Keeps the default product name, which already belongs to this id.
    case 0x3661:
        break;
    default:
        s.product = "Pellam3 Capture";
        break;
    }
    if (personalityOf(vid, pid) != Personality::Regular) {
        s.video = false;
        s.hidInterfaces = 0;
    }
    return s;
}

DeviceSpec foreignSpec()
{
    DeviceSpec s;
    s.vid = 0x1209;
    s.pid = 0x7601;
    s.manufacturer = "Other";
    s.product = "USB Camera";
    s.serial = "0001";
    s.firmwareVersion = "1.0";
    s.hidInterfaces = 0;
    return s;
}

} // namespace vt
