// varnok-gadget: the bench's device model as a real USB device, on a gadgetfs
// controller (dummy_hcd's in the real-stack tests) or, with --usbip-port N,
// over USB/IP on root-hub port N of vhci_hcd (port path BUS-N).
//   varnok-gadget [--ep0 PATH | --usbip-port N] [--flash FILE] [--dump FILE] [--rom-code]
//                 [--unplug-at N | --unplug-at-write N] [--unplug-for MS] [--corrupt-read N]
//                 [--stuck ADDRESS]... [--erase-factor F] [--erase-never-ends] [--fail-at-transfer N]
//                 [--no-return] [--switch-ignored]
// SIGUSR1 re-plugs the device (it boots its flash again); SIGTERM ends it,
// writing the flash to --dump first.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/device.h"
#include "bench/firmware.h"
#include "gadget/gadget_device.h"
#include "gadget/gadgetfs_bus.h"
#include "gadget/usbip_bus.h"

namespace {

// File-scope atomics, because a signal handler gets no argument of its own. Run hands both to the
// bus, whose Serve loop looks at them between requests and waits at most 100 ms in each poll.
std::atomic<bool> g_stop{false};
// Serve clears this as it reads it, so several SIGUSR1 arriving before that look cause one
// re-plug.
std::atomic<bool> g_replug{false};

// Only stores to the atomics, since little else may be done inside a signal handler. Any signal
// registered here other than SIGUSR1 means stop.
void OnSignal(int sig) {
  if (sig == SIGUSR1) g_replug.store(true);
  else g_stop.store(true);
}

// Gives back the exit code, so that a bad option can end main with `return Usage()`.
int Usage() {
  std::fputs("usage: varnok-gadget [--ep0 PATH | --usbip-port N] [--flash FILE] [--dump FILE] [--rom-code]\n"
             "                     [--unplug-at N | --unplug-at-write N] [--unplug-for MS] [--corrupt-read N]\n"
             "                     [--stuck ADDRESS]... [--erase-factor F] [--erase-never-ends] [--fail-at-transfer N]\n"
             "                     [--no-return] [--switch-ignored]\n",
             stderr);
  return 2;
}

}  // namespace

// Options are checked in full before the model is touched. A bad option or an unreadable flash
// file ends with 2, otherwise the exit code is the one from Run.
int main(int argc, char** argv) {
  std::string ep0 = "/dev/gadget/dummy_udc";
  std::string flash, dump;
  bool romCode = false;
  // 0 selects gadgetfs; the option itself accepts only 1 to 255, so it cannot produce this value.
  int usbipPort = 0;
  vk::gadget::GadgetFaults faults;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves `i` past it. It is called only once the name has matched,
    // so other options consume nothing. With `--flash` as the last word it returns null, the
    // remaining branches fail too, and the chain ends in Usage.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--rom-code") {
      romCode = true;
    } else if (a == "--erase-never-ends") {
      faults.model.eraseNeverEnds = true;
    } else if (a == "--no-return") {
      faults.model.noReturnFromBootSwitch = true;
    } else if (a == "--switch-ignored") {
      faults.model.bootSwitchIgnored = true;
    } else if ((a == "--stuck" || a == "--erase-factor" || a == "--fail-at-transfer") && (v = value()) != nullptr) {
      char* end = nullptr;
      if (a == "--erase-factor") {
        const double f = std::strtod(v, &end);
        // Written as !(f > 0) so that NaN is refused along with zero and negatives.
        if (*end != '\0' || !(f > 0) || f > 1e6) return Usage();
        faults.model.eraseTimeFactor = f;
      } else {
        // Base 0 takes hex as well as decimal: 0x100 is 256, but 010 is octal 8.
        const unsigned long n = std::strtoul(v, &end, 0);
        // Checked before the casts to 32 bits, which would turn 0x100000000 into 0.
        if (*end != '\0' || n > 0xFFFFFFFFul) return Usage();
        if (a == "--stuck") {
          if (n >= vk::bench::kFlashSize) return Usage();
          // Repeated options add up, one address each.
          faults.model.stuckAddresses.push_back(static_cast<std::uint32_t>(n));
        } else {
          faults.model.failAtTransfer = static_cast<std::uint32_t>(n);
        }
      }
    } else if (a == "--usbip-port" && (v = value()) != nullptr) {
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      if (*end != '\0' || n < 1 || n > 255) return Usage();
      usbipPort = static_cast<int>(n);
    } else if ((a == "--ep0" || a == "--flash" || a == "--dump" || a == "--unplug-at" || a == "--unplug-for" || a == "--unplug-at-write" ||
                a == "--corrupt-read") && (v = value()) != nullptr) {
      if (a == "--ep0") ep0 = v;
      if (a == "--flash") flash = v;
      if (a == "--dump") dump = v;
      if (a == "--unplug-at") faults.unplugAtTransfer = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      if (a == "--unplug-at-write") faults.unplugAtWrite = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      if (a == "--unplug-for") faults.unplugForMs = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      if (a == "--corrupt-read") faults.corruptReadAt = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    } else {
      return Usage();
    }
  }
  vk::bench::Device model;
  if (!flash.empty()) {
    std::ifstream f(flash, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The iterators read the stream's buffer directly, so a complete read leaves the stream good,
    // while a failed open sets only the fail bit and is caught here.
    if (!f.good() && !f.eof()) {
      std::fprintf(stderr, "gadget: cannot read %s\n", flash.c_str());
      return 2;
    }
    model.Flash().Load(0, bytes);
  }
  // Comes after the load, so a boot from flash finds the given image.
  model.Boot(romCode ? vk::bench::BootRequest::RomCode : vk::bench::BootRequest::Auto);

  // Zeroed flags leave SA_RESTART off, so a blocking call returns with EINTR and the loop gets to
  // see the flag.
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);

  std::unique_ptr<vk::gadget::Bus> bus;
  // A USB/IP port wins over --ep0, in whichever order they were given.
  if (usbipPort != 0) bus = std::make_unique<vk::gadget::UsbipBus>(usbipPort);
  else bus = std::make_unique<vk::gadget::GadgetfsBus>(ep0);
  // Keeps a reference to the model, which therefore has to outlive it, and its own copy of the
  // faults.
  vk::gadget::GadgetDevice device(model, faults);
  const int code = device.Run(*bus, g_stop, g_replug);
  // Reached after Run returns, whatever its code, so the dump holds the flash as the session left
  // it.
  if (!dump.empty()) {
    std::ofstream out(dump, std::ios::binary);
    const auto& cells = model.Flash().Cells();
    out.write(reinterpret_cast<const char*>(cells.data()), static_cast<std::streamsize>(cells.size()));
  }
  return code;
}
