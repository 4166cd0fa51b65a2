// vtovrin-gadget: plays the Tovrin 3's USB side as a real gadget on a UDC
// (dummy_hcd in the kernel rig), for trying the tool or the viewer by hand
// against the kernel's own drivers. Runs until SIGINT or SIGTERM, then
// prints what the device received, each with its time since the plug.
//
//   vtovrin-gadget [--boot-loader] [--udc dummy_udc.0] [--serial TEXT]
//                  [--erase-ms N]
//
// A RAM image started on the boot loader re-enumerates the device as its
// repair identity, as the device does.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vt_device_model.h"
#include "vt_device_spec.h"
#include "vt_gadget.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: vtovrin-gadget [--boot-loader] [--udc NAME] [--serial TEXT] "
                         "[--erase-ms N]\n");
    return 2;
}

double since(vt::Clock::time_point start, vt::Clock::time_point t)
{
    return std::chrono::duration<double>(t - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    vt::DeviceSpec spec = vt::tovrin3Spec();
    std::string udc;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--boot-loader")
            spec = vt::bootLoaderSpec();
        else if (arg == "--udc" && value)
            udc = argv[++i];
        else if (arg == "--serial" && value)
            spec.serial = std::string(argv[++i]);
        else if (arg == "--erase-ms" && value)
            spec.faults.eraseMs = std::atoi(argv[++i]);
        else
            return usage();
    }

    std::string why;
    if (!vt::GadgetPort::prepare(why)) {
        std::fprintf(stderr, "vtovrin-gadget: %s\n", why.c_str());
        return 1;
    }
    if (udc.empty())
        udc = vt::GadgetPort::udcs().front();

    // Signals are taken with sigwait in this thread only; the gadget's own
    // wake-up signal (SIGUSR2) stays deliverable to its threads.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto model = std::make_shared<vt::DeviceModel>(vt::gadgetSpec(spec));
    std::atomic<bool> started{false};
    const pthread_t mainThread = pthread_self();
    // Called in the ep0 thread while it answers: the re-enumeration itself
    // runs here in the main thread, which the ep0 thread must not wait for.
    model->onRamStart = [&](uint32_t) {
        started = true;
        pthread_kill(mainThread, SIGALRM);
    };
    vt::GadgetPort port(udc);
    const vt::Clock::time_point start = vt::Clock::now();
    if (!port.plug(model, why)) {
        std::fprintf(stderr, "vtovrin-gadget: %s\n", why.c_str());
        return 1;
    }
    std::printf("plugged %04x:%04x on %s as %s\n", model->spec().vid, model->spec().pid,
                udc.c_str(), port.sysPath().c_str());
    std::fflush(stdout);

    for (;;) {
        int sig = 0;
        sigwait(&stop, &sig);
        if (sig != SIGALRM)
            break;
        if (!started.exchange(false))
            continue;
        port.unplug();
        vt::DeviceSpec repair = vt::repairSpec(spec.repairPid);
        repair.serial = spec.serial;
        repair.faults = spec.faults;
        model->reidentify(vt::gadgetSpec(repair));
        if (!port.plug(model, why)) {
            std::fprintf(stderr, "vtovrin-gadget: re-enumeration: %s\n", why.c_str());
            return 1;
        }
        std::printf("re-enumerated as %04x:%04x\n", model->spec().vid, model->spec().pid);
        std::fflush(stdout);
    }
    port.unplug();

    for (const vt::VendorRequestRecord &r : model->vendorRequests())
        std::printf("%10.6f vendor %02x %3u value %04x index %04x length %u%s (%zu bytes)\n",
                    since(start, r.time), r.setup.bmRequestType, r.setup.bRequest, r.setup.wValue,
                    r.setup.wIndex, r.setup.wLength, r.stalled ? " stalled" : "", r.data.size());
    for (const vt::HidReportRecord &r : model->hidReports()) {
        std::printf("%10.6f hid %s interface %u:", since(start, r.time),
                    r.kind == vt::HidReportKind::Output ? "output" : "feature",
                    unsigned(r.interfaceNumber));
        for (uint8_t b : r.bytes)
            std::printf(" %02x", b);
        std::printf("\n");
    }
    return 0;
}
