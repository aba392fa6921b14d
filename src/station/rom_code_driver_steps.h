// The driver package steps of the ROM-code recovery: is the device's
// interface 1 listed, where is the INF file, apply it. The product uses the
// dialog's DriverInstall and the "Driver" folder beside the executable; tests
// put the bench's package handling here.
#pragma once

#include <string>

#include "install/driver_install.h"

namespace vk::station {

class RomCodeDriverSteps {
 public:
  virtual ~RomCodeDriverSteps() = default;
  virtual bool IsHardwareIdPresent(const vk::install::DriverInstall& installer, const std::wstring& hardwareId) {
    return installer.IsHardwareIdPresent(hardwareId);
  }
  // Empty when the "Driver" folder holds no INF file.
  virtual std::wstring FindDriverInf() { return vk::install::FindDriverInf(); }
  // 0 applied (or no such device), 2 failed. A slot's `port` (empty: none)
  // limits the install to the device on it.
  virtual int Install(const vk::install::DriverInstall& installer, const std::wstring& infPath,
                      const std::wstring& hardwareId, const std::wstring& port) {
    return installer.Install(infPath, hardwareId, port);
  }
};

// The product's steps.
RomCodeDriverSteps& DefaultRomCodeDriverSteps();

}  // namespace vk::station
