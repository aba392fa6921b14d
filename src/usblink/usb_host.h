// What the USB backend of the device API needs from a USB host: the devices
// on the buses, opening one, and control transfers on it. The product's host
// is libusb (usb_host_libusb.cpp); tests put devices of their own behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vk::usblink {

// libusb's error numbers, so that every host speaks the same ones.
inline constexpr int kUsbErrorIo = -1;
inline constexpr int kUsbErrorAccess = -3;
inline constexpr int kUsbErrorNoDevice = -4;
inline constexpr int kUsbErrorNotFound = -5;
inline constexpr int kUsbErrorTimeout = -7;
inline constexpr int kUsbErrorPipe = -9;

struct UsbInterfaceInfo {
  std::uint8_t number = 0;
  std::uint8_t interfaceClass = 0;
};

struct UsbDeviceInfo {
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> ports;  // from the root hub down; empty for a root hub
  std::uint8_t address = 0;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint16_t bcdDevice = 0;
  std::uint8_t deviceClass = 0;
  std::vector<UsbInterfaceInfo> interfaces;  // of the active (or first) configuration
  bool accessible = true;                    // this user may open it (the backend finds out)
};

// "1-1", "2-1.3": bus, then the ports from the root hub down.
std::string PortPathOf(const UsbDeviceInfo& device);

class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;
  // One control transfer: the bytes moved in the data stage, or a negative error.
  virtual int Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                      std::uint8_t* data, std::uint16_t length, unsigned timeoutMs) = 0;
};

class UsbHost {
 public:
  virtual ~UsbHost() = default;
  virtual std::vector<UsbDeviceInfo> Devices() = 0;
  // Opens the device at that bus and address: 0, or a negative error.
  virtual int Open(const UsbDeviceInfo& device, std::unique_ptr<UsbDeviceHandle>& out) = 0;
};

// libusb's host. Null, with `error` saying why, when libusb cannot start.
std::unique_ptr<UsbHost> MakeLibusbHost(std::string& error);

// "permission denied (LIBUSB_ERROR_ACCESS)" and the like.
std::string UsbErrorText(int error);

}  // namespace vk::usblink
