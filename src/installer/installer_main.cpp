// The driver installer that the tool carries inside itself and runs hidden:
//   "<path>" "INSTALL" "<hardware ID>" "<INF path>"
// applies the INF to the present devices that list the hardware ID. Exit
// code 0 exactly when it was applied; 1 when it was not; 2 for a bad command
// line. On Windows the driver-update call goes to the system, or to the bench
// daemon when VARNOK_BENCH names one; elsewhere to the bench when
// VARNOK_BENCH names one, and otherwise to the real USB devices, where
// applying the package means that this user can open the device (exit 1 with
// what to do when not).
#include <cstdio>
#include <string>
#include <vector>

#include "benchlink/devapi_bench.h"
#include "platform/devapi/devapi.h"
#include "platform/os/os.h"
#ifndef _WIN32
#include "usblink/devapi_usb.h"
#endif

namespace {

constexpr int kApplied = 0;
constexpr int kNotApplied = 1;
constexpr int kUsage = 2;
// INSTALLFLAG_FORCE of <newdev.h>, which the Windows build does not include.
constexpr DWORD kInstallFlagForce = 0x00000001;

void Say(std::FILE* to, const std::wstring& text) {
  std::fputs((vk::os::ToUtf8(text) + "\n").c_str(), to);
  std::fflush(to);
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
  if (args.size() != 4 || args[1] != L"INSTALL" || args[2].empty() || args[3].empty()) {
    Say(stderr, L"usage: installer \"INSTALL\" \"<hardware ID>\" \"<INF path>\"");
    return kUsage;
  }
  const std::wstring& hardwareId = args[2];
  const std::wstring& infPath = args[3];
  vk::platform::DeviceApi& api = vk::platform::Api();
  BOOL rebootRequired = FALSE;
  // Forced: the package replaces whatever driver the device has now (WinUSB).
  if (api.UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId.c_str(), infPath.c_str(), kInstallFlagForce,
                                             &rebootRequired)) {
    Say(stdout, L"applied " + infPath + L" to " + hardwareId + (rebootRequired ? L" (restart required)" : L""));
    return kApplied;
  }
  const DWORD error = api.GetLastError();
  wchar_t code[16];
  std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(error));
  Say(stderr, L"not applied: " + infPath + L" to " + hardwareId + L", error " + code);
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
