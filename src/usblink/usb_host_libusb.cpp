// The USB host over libusb: the device list with bus, port numbers, address,
// descriptors and interface classes; opening by bus and address. Every list
// and every open uses a context of its own: a context's device list follows
// the bus only through udev's events, and a station without udev running
// (the test guest, a minimal system) would keep seeing the bus as it was at
// start.
#include <libusb-1.0/libusb.h>

#include <mutex>

#include "usblink/usb_host.h"

namespace vk::usblink {

namespace {

class LibusbHandle final : public UsbDeviceHandle {
 public:
  LibusbHandle(libusb_context* c, libusb_device_handle* h) : ctx_(c), h_(h) {}
  ~LibusbHandle() override {
    libusb_close(h_);
    libusb_exit(ctx_);
  }
  int Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
              std::uint8_t* data, std::uint16_t length, unsigned timeoutMs) override {
    return libusb_control_transfer(h_, requestType, request, value, index, data, length, timeoutMs);
  }

 private:
  libusb_context* ctx_;
  libusb_device_handle* h_;
};

class LibusbHost final : public UsbHost {
 public:
  std::vector<UsbDeviceInfo> Devices() override {
    std::vector<UsbDeviceInfo> out;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return out;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device* d = list[i];
      libusb_device_descriptor dd{};
      if (libusb_get_device_descriptor(d, &dd) != 0) continue;
      UsbDeviceInfo info;
      info.bus = libusb_get_bus_number(d);
      info.address = libusb_get_device_address(d);
      std::uint8_t ports[8];
      const int np = libusb_get_port_numbers(d, ports, sizeof ports);
      if (np > 0) info.ports.assign(ports, ports + np);
      info.vid = dd.idVendor;
      info.pid = dd.idProduct;
      info.bcdDevice = dd.bcdDevice;
      info.deviceClass = dd.bDeviceClass;
      libusb_config_descriptor* cfg = nullptr;
      if (libusb_get_active_config_descriptor(d, &cfg) != 0) {
        cfg = nullptr;
        if (dd.bNumConfigurations > 0 && libusb_get_config_descriptor(d, 0, &cfg) != 0) cfg = nullptr;
      }
      if (cfg) {
        for (int k = 0; k < cfg->bNumInterfaces; ++k) {
          if (cfg->interface[k].num_altsetting < 1) continue;
          const libusb_interface_descriptor& alt = cfg->interface[k].altsetting[0];
          info.interfaces.push_back({alt.bInterfaceNumber, alt.bInterfaceClass});
        }
        libusb_free_config_descriptor(cfg);
      }
      out.push_back(std::move(info));
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return out;
  }

  int Open(const UsbDeviceInfo& want, std::unique_ptr<UsbDeviceHandle>& out) override {
    libusb_context* ctx = nullptr;
    int rc = libusb_init(&ctx);
    if (rc != 0) return rc;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
      libusb_exit(ctx);
      return static_cast<int>(n);
    }
    rc = kUsbErrorNoDevice;
    for (ssize_t i = 0; i < n; ++i) {
      if (libusb_get_bus_number(list[i]) != want.bus || libusb_get_device_address(list[i]) != want.address) continue;
      libusb_device_handle* h = nullptr;
      rc = libusb_open(list[i], &h);
      if (rc == 0) out = std::make_unique<LibusbHandle>(ctx, h);
      break;
    }
    libusb_free_device_list(list, 1);
    if (rc != 0) libusb_exit(ctx);
    return rc;
  }
};

}  // namespace

std::unique_ptr<UsbHost> MakeLibusbHost(std::string& error) {
  libusb_context* ctx = nullptr;
  const int rc = libusb_init(&ctx);
  if (rc != 0) {
    error = "libusb could not start: " + UsbErrorText(rc);
    return nullptr;
  }
  libusb_exit(ctx);
  return std::make_unique<LibusbHost>();
}

std::string UsbErrorText(int error) {
  const char* name = libusb_error_name(error);
  const char* text = libusb_strerror(static_cast<libusb_error>(error));
  return std::string(text ? text : "error") + " (" + (name ? name : "?") + ")";
}

}  // namespace vk::usblink
