// Finding, opening and reading the device: the configured pair, the
// alternative devices, or the device in its ROM-code mode.
#include <algorithm>
#include <cwchar>
#include <limits>

#include "app/burn_config.h"
#include "platform/devapi.h"
#include "platform/os.h"
#include "station/burn_tool_dlg.h"
#include "station/serial_record.h"

namespace vk::station {

namespace {

bool IsRomCodePair(std::uint16_t vid, std::uint16_t pid) { return vid == RomCodeVid && pid == RomCodePid; }

std::wstring Hex4(std::uint16_t value) {
  wchar_t text[8];
  std::swprintf(text, 8, L"%04X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

int CRTQ508_Burn_ToolDlg::FindConfiguredDevice() {
  std::wstring vendor, device;
  std::vector<vk::app::DeviceEntry> list;
  {
    std::lock_guard lock(TextMutex);
    vendor = VendorId;
    device = DeviceId;
    list = DeviceList;
  }
  const auto vid = static_cast<std::uint16_t>(vk::app::ParseHexField(vendor));
  const auto pid = static_cast<std::uint16_t>(vk::app::ParseHexField(device));
  CurrentVid.store(vid);
  CurrentPid.store(pid);
  if (!IsRomCodePair(vid, pid)) {
    if (int found = vk::devlib::rmIsDevicePresent(vk::devlib::PresentGenericClass, vid, pid)) return found;
  }
  const std::int32_t quantity = Quantity.load();
  const std::size_t count = quantity > 0 ? std::min<std::size_t>(static_cast<std::size_t>(quantity), list.size()) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    CurrentVid.store(list[i].Vid);
    CurrentPid.store(list[i].Pid);
    if (IsRomCodePair(list[i].Vid, list[i].Pid)) continue;
    if (int found = vk::devlib::rmIsDevicePresent(vk::devlib::PresentGenericClass, list[i].Vid, list[i].Pid)) {
      return found;
    }
  }
  return 0;
}

void CRTQ508_Burn_ToolDlg::ConnectAndLoadImage() {
  if (RefreshBusy.exchange(1) == 1) return;
  if (ConnectDevice()) {
    BinFileSize.store(0);
    std::vector<std::uint8_t> image;
    // Only a regular file no larger than the flash is read: a pipe or a device
    // named as the BIN file would hold the dialog's thread.
    if (vk::os::ReadRegularFile(ReadShared(BinPath), vk::devlib::FlashSize, image) == vk::os::BoundedRead::Ok) {
      const std::size_t size = std::min<std::size_t>(image.size(), std::numeric_limits<std::int32_t>::max());
      BinFileSize.store(static_cast<std::int32_t>(size));
      if (size > 0) {
        vk::devlib::FirmwareInfo info;
        const bool ok = vk::devlib::rmGetFirmwareInfo(image.data(), static_cast<std::uint32_t>(size), &info) == 1;
        std::lock_guard lock(TextMutex);
        ImageVidText = ok ? Hex4(info.VendorId()) : L"N/A";
        ImagePidText = ok ? Hex4(info.ProductId()) : L"N/A";
        ImageVersionText = ok ? Hex4(info.Version()) : L"N/A";
      }
    }
    Connected.store(1);
  }
  UpdateDeviceDisplay();
  RefreshBusy.store(0);
}

int CRTQ508_Burn_ToolDlg::ConnectDevice() {
  RomIdsSubstituted.store(0);
  UpdateData(true);

  auto& api = vk::platform::Api();
  DEVINST root = 0;
  if (api.CM_Locate_DevNodeW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS) api.CM_Reenumerate_DevNode(root, 0);

  const std::uint16_t vid = CurrentVid.load();
  const std::uint16_t pid = CurrentPid.load();
  const int r = vk::devlib::rmConnect(vid, pid, Handle(), nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED);
  WriteShared(RomCodeHardwareId, std::wstring(RomCodeHardwareIdText));
  RomCodeDevice.store(IsRomCodePair(vid, pid) ? 1 : 0);

  if (r == vk::devlib::ConnectFoundGeneric || r == vk::devlib::ConnectFoundWinUsb) {
    ViaWinUsb.store(r == vk::devlib::ConnectFoundWinUsb ? 1 : 0);
    if (RomCodeDevice.load() == 0) {
      std::wstring serial = ReadDeviceSerial();
      std::lock_guard lock(TextMutex);
      DeviceSerial = serial;
      SerialText = serial;
    }
    return 1;
  }

  vk::devlib::rmDisconnect();
  if (RomCodeDevice.load() == 1) return 0;
  const int r2 = vk::devlib::rmConnect(RomCodeVid, RomCodePid, Handle(), nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED);
  if (r2 == vk::devlib::ConnectFoundGeneric || r2 == vk::devlib::ConnectFoundWinUsb) {
    CurrentVid.store(RomCodeVid);
    CurrentPid.store(RomCodePid);
    RomCodeDevice.store(1);
    ViaWinUsb.store(r2 == vk::devlib::ConnectFoundWinUsb ? 1 : 0);
    RomIdsSubstituted.store(1);
    return 1;
  }
  vk::devlib::rmDisconnect();
  return 0;
}

std::wstring CRTQ508_Burn_ToolDlg::ReadDeviceSerial() {
  std::uint8_t record[1 + MaxSerialRecordBytes] = {};
  if (!vk::devlib::rmTransferFlash(0, SerialRecordAddress, record, 1, vk::devlib::EraseNone)) return L"";
  // A length byte above the largest record is bounded, never read past the buffer.
  const std::size_t length = SerialRecordReadLength(record[0]);
  if (length == 0) return L"";
  vk::devlib::rmTransferFlash(0, SerialRecordAddress + 1, record + 1, static_cast<std::uint32_t>(length),
                              vk::devlib::EraseNone);
  return DecodeSerialRecord(std::span<const std::uint8_t>(record, 1 + length));
}

}  // namespace vk::station
