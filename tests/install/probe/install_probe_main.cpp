// Runs the driver installation as the tool's recovery does: the INF of the
// "Driver" folder beside this program, the ROM-code hardware ID, the embedded
// installer, and the slot's port when one is given as the first argument. Prints "result N" (N from Install) and "leftovers N" (entries of
// the installer's left in the temporary folder), and exits with 0 when the
// result is 0 and nothing was left, 3 without an INF file, 1 otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "benchlink/devapi_bench.h"
#include "install/driver_install.h"
#include "platform/os/os.h"

namespace {

std::size_t Leftovers(const std::wstring& temp) {
  std::vector<vk::os::FolderEntry> entries;
  vk::os::ListFolder(temp.substr(0, temp.size() - 1), L"vk-install-*", entries);
  vk::os::ListFolder(temp.substr(0, temp.size() - 1), vk::install::InstallerFileName, entries);
  return entries.size();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vk::install;
  vk::benchlink::SelectDeviceApiFromEnvironment();
  const std::vector<std::wstring> args = vk::os::ProgramArguments(argc, argv);
  const std::wstring port = args.size() > 1 ? args[1] : L"";
  const std::wstring inf = FindDriverInf();
  if (inf.empty()) {
    std::puts("no INF file in the Driver folder");
    return 3;
  }
  DriverInstall installer;
  const std::wstring temp = installer.GetTempFolder();
  const std::size_t before = Leftovers(temp);
  const int result = installer.Install(inf, RomCodeHardwareId, port);
  const std::size_t after = Leftovers(temp);
  std::printf("inf %s\nresource %d\nresult %d\nleftovers %zu\n", vk::os::ToUtf8(inf).c_str(),
              installer.InstallerResourceId(), result, after > before ? after - before : 0);
  std::fflush(stdout);
  return result == 0 && after <= before ? 0 : 1;
}
