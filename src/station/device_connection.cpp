// Finding, opening and reading the device: the configured pair, the
// alternative devices, or the device in its ROM-code mode.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <set>

#include "app/burn_config.h"
#include "platform/os/os.h"
#include "platform/os/text.h"
#include "station/burn_tool_dlg.h"
#include "station/serial_ledger.h"
#include "station/serial_record.h"
#include "install/driver_install.h"

namespace vk::station {

namespace {

// This pair gets separate treatment: FindConfiguredDevice leaves it out of its presence checks,
// and ConnectDevice sets RomCodeDevice from it.
bool IsRomCodePair(std::uint16_t vid, std::uint16_t pid) { return vid == RomCodeVid && pid == RomCodePid; }

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

// The library hands the vendor command driver the kernel's form of a path
// ("\??\" in front), SetupAPI lists the "\\?\" form.
std::wstring_view WithoutPathPrefix(std::wstring_view path) {
  if (path.size() >= 4 && (path.substr(0, 4) == L"\\??\\" || path.substr(0, 4) == L"\\\\?\\")) path.remove_prefix(4);
  return path;
}

}  // namespace

int CRTQ508_Burn_ToolDlg::CountMatchingDevices() {
  const vk::app::BurnConfig config = Config();
  std::vector<vk::app::DeviceEntry> pairs;
  pairs.push_back({static_cast<std::uint16_t>(vk::app::ParseHexField(config.VendorId)),
                   static_cast<std::uint16_t>(vk::app::ParseHexField(config.DeviceId))});
  const std::int32_t quantity = config.Quantity;
  const std::size_t count =
      quantity > 0 ? std::min<std::size_t>(static_cast<std::size_t>(quantity), config.DeviceList.size()) : 0;
  pairs.insert(pairs.end(), config.DeviceList.begin(), config.DeviceList.begin() + static_cast<std::ptrdiff_t>(count));
  pairs.push_back({RomCodeVid, RomCodePid});

  // A 0 ID is the wildcard, as the library's own search takes it. Only the
  // bound port's devices are listed.
  std::set<std::wstring> matching;
  for (const vk::devlib::PluggedInterface& d : vk::devlib::rmListDevices()) {
    for (const vk::app::DeviceEntry& p : pairs) {
      if ((p.Vid == 0 || p.Vid == d.Vid) && (p.Pid == 0 || p.Pid == d.Pid)) {
        matching.insert(Upper(d.Path));
        break;
      }
    }
  }
  return static_cast<int>(matching.size());
}

// True means the request has been answered and the caller must stop. A count of zero passes, since
// this check is only about ambiguity.
bool CRTQ508_Burn_ToolDlg::RefuseSeveralDevices() {
  const int count = CountMatchingDevices();
  if (count <= 1) return false;
  ReportSeveralDevices(count);
  return true;
}

// In hidden mode the refusal goes out as a burn result and the dialog closes; otherwise the
// operator gets a message and may try again.
void CRTQ508_Burn_ToolDlg::ReportSeveralDevices(int count) {
  const std::wstring text = L"More than one device to burn is plugged in (" + std::to_wstring(count) +
                            L" found). Leave only one plugged in and try again.";
  vk::os::DebugOutput(L"[Station] burn refused: " + text + L"\n");
  if (Config().HiddenDlg) {
    ReportBurnResult(0, text);
    Post(WM_CLOSE);
  } else {
    ShowStationMessage(text);
    // The operator may unplug the others and ask again.
    if (Connected.load() == 1) Item(IdBurn).Enable(true);
  }
}

// Tries the configured pair first and then the list entries in order, returning the first non-zero
// presence value or 0. Each candidate is stored in CurrentVid and CurrentPid before it is probed,
// so on success they name the device found, and ConnectDevice takes its IDs from there. After a
// failed search they hold the last candidate.
int CRTQ508_Burn_ToolDlg::FindConfiguredDevice() {
  const vk::app::BurnConfig config = Config();
  const std::vector<vk::app::DeviceEntry>& list = config.DeviceList;
  const auto vid = static_cast<std::uint16_t>(vk::app::ParseHexField(config.VendorId));
  const auto pid = static_cast<std::uint16_t>(vk::app::ParseHexField(config.DeviceId));
  CurrentVid.store(vid);
  CurrentPid.store(pid);
  // ROM-code mode does not count as the configured device being present. OnDeviceChangeSettled
  // depends on this to tell that the device has left normal mode, and looks for the ROM-code pair
  // itself.
  if (!IsRomCodePair(vid, pid)) {
    if (int found = vk::devlib::rmIsDevicePresent(vk::devlib::PresentGenericClass, vid, pid)) return found;
  }
  const std::int32_t quantity = config.Quantity;
  const std::size_t count = quantity > 0 ? std::min<std::size_t>(static_cast<std::size_t>(quantity), list.size()) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Stored ahead of the ROM-code test, so even a skipped entry becomes the current pair.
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
  // The exchange works as a latch: a second call arriving while one is in progress returns at
  // once. Every path past this point must reach the store of 0 at the end, or later refreshes
  // would be ignored.
  if (RefreshBusy.exchange(1) == 1) return;
  if (ConnectDevice()) {
    // Cleared before the read so that a failed read leaves 0 rather than the size of an earlier
    // image.
    BinFileSize.store(0);
    std::vector<std::uint8_t> image;
    // Only a regular file no larger than the flash is read: a pipe or a device
    // named as the BIN file would hold the dialog's thread.
    if (vk::os::ReadRegularFile(ReadShared(config_.BinPath), vk::devlib::FlashSize, image) == vk::os::BoundedRead::Ok) {
      const std::size_t size = std::min<std::size_t>(image.size(), std::numeric_limits<std::int32_t>::max());
      BinFileSize.store(static_cast<std::int32_t>(size));
      if (size > 0) {
        vk::devlib::FirmwareInfo info;
        const bool ok = vk::devlib::rmGetFirmwareInfo(image.data(), static_cast<std::uint32_t>(size), &info) == 1;
        // The image is parsed before the lock is taken, so the mutex covers just the three
        // assignments that OnCtlColor may be reading.
        std::lock_guard lock(TextMutex);
        ImageVidText = ok ? vk::os::Hex4(info.VendorId()) : L"N/A";
        ImagePidText = ok ? vk::os::Hex4(info.ProductId()) : L"N/A";
        ImageVersionText = ok ? vk::os::Hex4(info.Version()) : L"N/A";
      }
    }
    // The connection counts even when the image could not be read; RequestBurn loads and checks
    // the BIN file again before burning.
    Connected.store(1);
  }
  UpdateDeviceDisplay();
  RefreshBusy.store(0);
}

void CRTQ508_Burn_ToolDlg::NoteOpenInterface() {
  WriteShared(OpenInterfacePath, vk::devlib::rmConnectedDevicePath());
  ConnectionLost.store(0);
}

bool CRTQ508_Burn_ToolDlg::IsOpenInterfacePath(std::wstring_view path) {
  const std::wstring open = ReadShared(OpenInterfacePath);
  return !open.empty() && vk::os::EqualNoCase(WithoutPathPrefix(open), WithoutPathPrefix(path));
}

bool CRTQ508_Burn_ToolDlg::ConnectedInterfacePresent() {
  if (ReadShared(OpenInterfacePath).empty()) return true;
  for (const vk::devlib::PluggedInterface& d : vk::devlib::rmListDevices()) {
    if (IsOpenInterfacePath(d.Path)) return true;
  }
  return false;
}

int CRTQ508_Burn_ToolDlg::ConnectDevice() {
  RomIdsSubstituted.store(0);
  WriteShared(OpenInterfacePath, L"");
  UpdateData(true);

  vk::devlib::rmRescanDevices();

  const std::uint16_t vid = CurrentVid.load();
  const std::uint16_t pid = CurrentPid.load();
  const int r = vk::devlib::rmConnect(vid, pid, Handle(), nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED);
  WriteShared(RomCodeHardwareId, std::wstring(vk::install::RomCodeHardwareId));
  RomCodeDevice.store(IsRomCodePair(vid, pid) ? 1 : 0);

  if (r == vk::devlib::ConnectFoundGeneric || r == vk::devlib::ConnectFoundWinUsb) {
    NoteOpenInterface();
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
    NoteOpenInterface();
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

// Reads the record in two steps, first the length byte and then that many bytes behind it. For a
// read length of 10, bytes 1 to 10 of the buffer are filled and 11 bytes, length byte included, go
// to the decoder. A failed first read or a zero length gives an empty serial.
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
