// What the main dialog shows: the device and image fields, their colours, the
// banner, the minimized icon, and the suppression of the window in hidden mode.
#include <cwchar>

#include "station/burn_tool_dlg.h"
#include "platform/os/text.h"

namespace vk::station {

namespace {


// At least four characters, padded on the left with '0'.
std::wstring PadRevision(std::wstring text) {
  // "12" becomes "0012" and "12345" stays as it is. The size test also keeps the unsigned
  // subtraction from wrapping.
  if (text.size() < 4) text.insert(0, 4 - text.size(), L'0');
  return text;
}

}  // namespace

// Brings the texts and controls in line with Connected, so callers change that flag first and then
// call this.
void CRTQ508_Burn_ToolDlg::UpdateDeviceDisplay() {
  const std::uint16_t vid = CurrentVid.load();
  const std::uint16_t pid = CurrentPid.load();
  const bool connected = Connected.load() == 1;
  std::wstring revision;
  bool haveRevision = false;
  if (connected) {
    wchar_t buffer[8] = {};
    haveRevision = vk::devlib::rmGetDeviceRevision(vid, pid, buffer, vk::devlib::RevisionGenericClass) != 0;
    // The bound of 8 covers a buffer filled to the end without a terminator.
    if (haveRevision) revision = PadRevision(std::wstring(buffer, wcsnlen(buffer, 8)));
  }
  {
    std::lock_guard lock(TextMutex);
    VidText = vk::os::Hex4(vid);
    PidText = vk::os::Hex4(pid);
    if (connected) {
      // When the revision cannot be read, the text already shown stays.
      if (haveRevision) FwVersionText = revision;
      StatusText = L"Device connected";
    } else {
      // Without a device the fields are emptied, image fields included; ConnectAndLoadImage fills
      // those again at the next connection.
      VidText.clear();
      PidText.clear();
      FwVersionText.clear();
      StatusText = L"Device not found";
      ImageVidText.clear();
      ImagePidText.clear();
      ImageVersionText.clear();
      SerialText.clear();
      DeviceSerial.clear();
    }
  }
  // The controls are touched after the lock is released, because a repaint can lead to OnCtlColor,
  // which takes TextMutex itself.
  ProgressBar.SetPos(0);
  ProgressBar.Enable(connected);
  Item(IdBurn).Enable(connected);
  Item(IdDumpFw).Enable(connected);
  Item(IdEraseFw).Enable(connected);
  UpdateData(false);
}

void CRTQ508_Burn_ToolDlg::ShowResultBanner(bool pass) {
  ResultBanner.SetText(pass ? L"PASS" : L"FAIL");
  // Must be stored before the redraw: RDW_UPDATENOW paints at once, and OnCtlColor takes the
  // banner's background from this flag.
  BannerPass.store(pass ? 1 : 0);
  ResultBanner.Show(SW_SHOW);
  ResultBanner.Redraw(RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void CRTQ508_Burn_ToolDlg::ClearVerdict() {
  if (TipDialog) TipDialog->Show(SW_HIDE);
  BannerPass.store(0);
  ResultBanner.Show(SW_HIDE);
  ResultBanner.Redraw(RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void CRTQ508_Burn_ToolDlg::OnCtlColor(vk::ui::ControlColors& colors) {
  if (!colors.IsStatic()) return;
  // Blue means image and device agree, red that they differ. Two empty texts also count as
  // agreeing, while "N/A" against a real ID is red.
  auto agree = [this](const std::wstring& image, const std::wstring& device) {
    std::lock_guard lock(TextMutex);
    return image == device ? ColorBlue : ColorRed;
  };
  switch (colors.ControlId) {
    case IdSerial: {
      std::lock_guard lock(TextMutex);
      // Orange marks a serial text that is no longer the one read from the device.
      colors.SetTextColor(SerialText == DeviceSerial ? ColorGreen : ColorOrange);
      break;
    }
    case IdStatus:
      // Connected wins over busy: orange appears only while a refresh runs without a connection
      // yet, and red when neither holds.
      colors.SetTextColor(Connected.load() == 1 ? ColorGreen : RefreshBusy.load() == 1 ? ColorOrange : ColorRed);
      break;
    case IdImageVid: colors.SetTextColor(agree(ImageVidText, VidText)); break;
    case IdImagePid: colors.SetTextColor(agree(ImagePidText, PidText)); break;
    case IdImageVersion: colors.SetTextColor(agree(ImageVersionText, FwVersionText)); break;
    case IdResultBanner:
      colors.SelectFont(L"Arial", 120);
      colors.SetTransparent();
      colors.SetBackground(BannerPass.load() == 1 ? ColorGreen : ColorRed);
      break;
    default: break;
  }
}

void CRTQ508_Burn_ToolDlg::OnPaint() {
  if (IsMinimized()) {
    // A minimized window shows only its icon, so the background is erased and the icon drawn here
    // instead of by the default painting.
    Send(WM_ICONERASEBKGND);
    vk::ui::Current().PaintIcon(Handle(), AppIcon);
    return;
  }
  DefaultProc(WM_PAINT, 0, 0);
}

void CRTQ508_Burn_ToolDlg::OnWindowPosChanging(WINDOWPOS& pos) {
  DefaultProc(WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
  // Cleared after the default handling so that the flag is gone from the final position data. This
  // keeps the window hidden whichever call tries to show it.
  if (Config().HiddenDlg) pos.flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
}

}  // namespace vk::station
