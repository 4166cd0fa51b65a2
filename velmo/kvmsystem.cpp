/*
 * Maps pixel codes to bits per pixel and compares device records. The comparison operators rest on
 * one shared tuple, so equality and order cannot disagree.
 */
#include "kvmsystem.h"

#include <tuple>

uint32_t v4l2_media_format_bpp(uint32_t fourcc)
{
    switch (fourcc) {
    case KVM_PIX_FMT_YU12:
    case KVM_PIX_FMT_NV12:
        return 12;
    case KVM_PIX_FMT_YUYV:
        return 16;
    case KVM_PIX_FMT_RGB3:
        return 24;
    case KVM_PIX_FMT_BA24:
        return 32;
    default:
        return 0;
    }
}

// The tuple holds references into d, so it must not outlive the record.
static auto identity(const KvmDeviceInfo &d)
{
    return std::tie(d.name, d.serial, d.video.scanPath, d.keyboard, d.mouse, d.touch, d.feature);
}

bool operator==(const KvmDeviceInfo &a, const KvmDeviceInfo &b)
{
    return identity(a) == identity(b);
}

bool operator!=(const KvmDeviceInfo &a, const KvmDeviceInfo &b)
{
    return !(a == b);
}

bool operator<(const KvmDeviceInfo &a, const KvmDeviceInfo &b)
{
    return identity(a) < identity(b);
}
