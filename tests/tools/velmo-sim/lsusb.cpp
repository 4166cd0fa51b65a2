// Lists the USB devices libusb sees, pings those of vendor 0x2B77, and exits
// with the status given as its argument. Run under velmo-sim.
//
//   velmo_sim_lsusb [STATUS]
//   velmo_sim_lsusb --hotplug COMMAND VID:PID
//       starts libusb, runs COMMAND (which plugs a device through the
//       control channel) and waits up to 5 s for VID:PID to appear.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <libusb.h>

namespace {

bool listed(libusb_context *ctx, unsigned vid, unsigned pid, bool print)
{
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    bool found = false;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) != 0)
            continue;
        found = found || (d.idVendor == vid && d.idProduct == pid);
        if (!print)
            continue;
        uint8_t ports[8];
        int depth = libusb_get_port_numbers(list[i], ports, sizeof(ports));
        std::printf("%04x:%04x bus %u ports", d.idVendor, d.idProduct,
                    libusb_get_bus_number(list[i]));
        for (int p = 0; p < depth; ++p)
            std::printf("%c%u", p ? '.' : ' ', ports[p]);
        libusb_device_handle *h = nullptr;
        if (d.idVendor == 0x2B77 && libusb_open(list[i], &h) == 0) {
            unsigned char b = 0;
            std::printf(" ping %d", libusb_control_transfer(h, 0xC0, 200, 0, 0, &b, 1, 1000));
            libusb_close(h);
        }
        std::printf("\n");
    }
    libusb_free_device_list(list, 1);
    return found;
}

} // namespace

int main(int argc, char **argv)
{
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 100;
    int status = 0;
    if (argc == 4 && std::strcmp(argv[1], "--hotplug") == 0) {
        unsigned vid = 0, pid = 0;
        if (std::sscanf(argv[3], "%x:%x", &vid, &pid) != 2 || std::system(argv[2]) != 0)
            return 101;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!listed(ctx, vid, pid, false)) {
            if (std::chrono::steady_clock::now() > deadline)
                return 102;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::printf("appeared %s\n", argv[3]);
    } else {
        listed(ctx, 0, 0, true);
        status = argc > 1 ? std::atoi(argv[1]) : 0;
    }
    libusb_exit(ctx);
    return status;
}
