// The driver installer that the tool carries inside itself and runs hidden:
//   "<path>" "INSTALL" "<hardware ID>" "<INF path>" ["<port path>"]
// applies the INF to the present devices that list the hardware ID; with a
// port path ("1-2.3"), only to the device with it on that port (or behind a
// hub on it), one device at a time as the system installs a driver on one
// device, so that the devices on the other ports keep theirs. Exit code 0
// exactly when it was applied; 1 when it was not (with a port: also when no
// device with the hardware ID is on it); 2 for a bad command line. On
// Windows the driver-update calls go to the system, or to the bench
// daemon when VARNOK_BENCH names one; elsewhere to the bench when
// VARNOK_BENCH names one, and otherwise to the real USB devices, where
// applying the package means that this user can open the device (exit 1 with
// what to do when not).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchlink/devapi_bench.h"
#include "platform/devapi/devapi.h"
#include "platform/os/os.h"
#include "platform/os/text.h"
#ifndef _WIN32
#include "usblink/devapi_usb.h"
#endif

namespace {

constexpr int kApplied = 0;
constexpr int kNotApplied = 1;
constexpr int kUsage = 2;
// INSTALLFLAG_FORCE of <newdev.h>, which the Windows build does not include.
constexpr DWORD kInstallFlagForce = 0x00000001;

// DIIDFLAG_NOFINISHINSTALLUI of <newdev.h>: the hidden installer shows nothing.
constexpr DWORD kNoFinishInstallUi = 0x00000002;
// Rounds of a property's size handshake before the device is passed over.
constexpr int kMaxSizeRounds = 8;

void Say(std::FILE* to, const std::wstring& text) {
  std::fputs((vk::os::ToUtf8(text) + "\n").c_str(), to);
  std::fflush(to);
}

std::wstring ErrorText(DWORD error) {
  wchar_t code[16];
  std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(error));
  return code;
}

// The strings of a multi-string property of a node; empty when it has none
// or it cannot be read.
std::vector<std::wstring> StringsOf(vk::platform::DeviceApi& api, HDEVINFO set, SP_DEVINFO_DATA& device,
                                    DWORD property) {
  std::vector<BYTE> buffer;
  for (int round = 0; round < kMaxSizeRounds; ++round) {
    DWORD required = 0;
    if (api.SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, buffer.empty() ? nullptr : buffer.data(),
                                              static_cast<DWORD>(buffer.size()), &required)) {
      std::vector<WCHAR> chars(buffer.size() / sizeof(WCHAR));
      if (!chars.empty()) std::memcpy(chars.data(), buffer.data(), chars.size() * sizeof(WCHAR));
      std::vector<std::wstring> strings;
      std::size_t i = 0;
      while (i < chars.size()) {
        const std::size_t start = i;
        while (i < chars.size() && chars[i] != 0) ++i;
        if (i == start) break;  // the empty string ends the list
        strings.emplace_back(chars.data() + start, i - start);
        ++i;
      }
      return strings;
    }
    if (api.GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= buffer.size()) break;
    buffer.assign(required, 0);
  }
  return {};
}

// The slot's rule: a device is on a port when its port path is that one or
// lies behind a hub on it ("1-3" holds "1-3.2").
bool OnPort(const std::wstring& devicePort, const std::wstring& port) {
  if (devicePort == port) return true;
  return devicePort.size() > port.size() && devicePort.compare(0, port.size(), port) == 0 &&
         devicePort[port.size()] == L'.';
}

// Installs the INF on each node that lists the hardware ID and sits on the
// port: its install parameters name the INF as the one to search, the best
// compatible driver from it is selected and installed on that node alone.
int InstallOnPort(vk::platform::DeviceApi& api, const std::wstring& hardwareId, const std::wstring& infPath,
                  const std::wstring& port, DWORD& error) {
  const std::wstring what = infPath + L" to " + hardwareId + L" on port " + port;
  if (infPath.size() >= MAX_PATH) {
    Say(stderr, L"not applied: " + what + L", the INF path is longer than " + std::to_wstring(MAX_PATH - 1) +
                    L" characters");
    return kNotApplied;
  }
  HDEVINFO set = api.SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) {
    Say(stderr, L"not applied: " + what + L", the devices cannot be listed, error " + ErrorText(api.GetLastError()));
    return kNotApplied;
  }
  int found = 0;
  error = ERROR_SUCCESS;
  std::wstring failedStep;
  BOOL rebootRequired = FALSE;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!api.SetupDiEnumDeviceInfo(set, index, &device)) break;
    bool lists = false;
    for (const auto& id : StringsOf(api, set, device, SPDRP_HARDWAREID)) {
      lists = lists || vk::os::EqualNoCase(id, hardwareId);
    }
    if (!lists) continue;
    bool here = false;
    for (const auto& location : StringsOf(api, set, device, SPDRP_LOCATION_PATHS)) {
      const std::wstring devicePort = vk::platform::PortPathFromLocationPath(location);
      here = here || (!devicePort.empty() && OnPort(devicePort, port));
    }
    if (!here) continue;
    ++found;
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    const auto step = [&](BOOL ok, const wchar_t* name) {
      if (!ok && failedStep.empty()) {
        error = api.GetLastError();
        failedStep = name;
      }
      return ok != FALSE;
    };
    if (!step(api.SetupDiGetDeviceInstallParamsW(set, &device, &params), L"reading its install parameters")) continue;
    params.Flags |= DI_ENUMSINGLEINF;
    std::memset(params.DriverPath, 0, sizeof params.DriverPath);
    for (std::size_t k = 0; k < infPath.size(); ++k) params.DriverPath[k] = infPath[k];
    BOOL reboot = FALSE;
    if (step(api.SetupDiSetDeviceInstallParamsW(set, &device, &params), L"naming the INF") &&
        step(api.SetupDiBuildDriverInfoList(set, &device, SPDIT_COMPATDRIVER), L"reading the INF's drivers") &&
        step(api.SetupDiSelectBestCompatDrv(set, &device), L"finding a driver for the device in the INF") &&
        step(api.DiInstallDevice(nullptr, set, &device, nullptr, kNoFinishInstallUi, &reboot),
             L"installing the driver")) {
      rebootRequired = rebootRequired || reboot;
    }
  }
  api.SetupDiDestroyDeviceInfoList(set);
  if (found == 0) {
    Say(stderr, L"not applied: no present device with " + hardwareId + L" on port " + port +
                    L" (the devices on other ports are left as they are)");
    return kNotApplied;
  }
  if (!failedStep.empty()) {
    Say(stderr, L"not applied: " + what + L", " + failedStep + L" failed with error " + ErrorText(error));
    return kNotApplied;
  }
  Say(stdout, L"applied " + what + (rebootRequired ? L" (restart required)" : L""));
  return kApplied;
}

}  // namespace

int main(int argc, char** argv) {
  vk::benchlink::SelectDeviceApiFromEnvironment();
#ifndef _WIN32
  std::string usbProblem;
  const bool realUsb = vk::usblink::SelectRealUsbUnlessBench(usbProblem);
  if (!usbProblem.empty()) {
    Say(stderr, L"not applied: real USB devices cannot be reached: " + vk::os::FromUtf8(usbProblem));
    return kNotApplied;
  }
#endif
  const std::vector<std::wstring> args = vk::os::ProgramArguments(argc, argv);
  if (args.size() < 4 || args.size() > 5 || args[1] != L"INSTALL" || args[2].empty() || args[3].empty() ||
      (args.size() == 5 && args[4].empty())) {
    Say(stderr, L"usage: installer \"INSTALL\" \"<hardware ID>\" \"<INF path>\" [\"<port path>\"]");
    return kUsage;
  }
  const std::wstring& hardwareId = args[2];
  const std::wstring& infPath = args[3];
  vk::platform::DeviceApi& api = vk::platform::Api();
  DWORD error = ERROR_SUCCESS;
  if (args.size() == 5) {
    if (InstallOnPort(api, hardwareId, infPath, args[4], error) == kApplied) return kApplied;
  } else {
    BOOL rebootRequired = FALSE;
    // Forced: the package replaces whatever driver the device has now (WinUSB).
    if (api.UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId.c_str(), infPath.c_str(), kInstallFlagForce,
                                               &rebootRequired)) {
      Say(stdout, L"applied " + infPath + L" to " + hardwareId + (rebootRequired ? L" (restart required)" : L""));
      return kApplied;
    }
    error = api.GetLastError();
    Say(stderr, L"not applied: " + infPath + L" to " + hardwareId + L", error " + ErrorText(error));
  }
#ifndef _WIN32
  if (realUsb && error == ERROR_ACCESS_DENIED) {
    Say(stderr, L"the device cannot be opened by this user: install the project's udev rule "
                L"(sudo install -m 0644 udev/60-varnok-burn.rules /etc/udev/rules.d/ && "
                L"sudo udevadm control --reload && sudo udevadm trigger), then re-plug the device; "
                L"see docs/OPERATOR.md, \"Real hardware\"");
  }
#endif
  return kNotApplied;
}
