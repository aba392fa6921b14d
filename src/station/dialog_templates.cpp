/*
 * Builds the fixed descriptions of two dialogs and hands them out by reference. Style words
 * combined from Win32 flags go into one control table per dialog, and each template joins its
 * table to a caption, font, window style, size and language. The templates are constant and have
 * static storage, so the references stay valid for the whole run.
 */
#include "station/dialog_templates.h"

#include <array>

namespace vk::station {

namespace {

using vk::ui::ControlKind;
using vk::ui::ControlTemplate;
using vk::ui::DialogTemplate;
using vk::ui::StaticId;

// Push buttons and group boxes share this window class; the BS_ bits in the style tell them apart.
constexpr std::wstring_view kButton = L"Button";
constexpr std::wstring_view kStatic = L"Static";
constexpr std::wstring_view kProgress = L"msctls_progress32";

// The style words a resource compiler gives each statement.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kPush = kChild | WS_TABSTOP | BS_PUSHBUTTON;              // PUSHBUTTON
constexpr DWORD kDefPush = kChild | WS_TABSTOP | BS_DEFPUSHBUTTON;        // DEFPUSHBUTTON
constexpr DWORD kGroup = kChild | BS_GROUPBOX;                            // GROUPBOX
constexpr DWORD kLText = kChild | WS_GROUP | SS_LEFT;                     // LTEXT
constexpr DWORD kRText = kChild | WS_GROUP | SS_RIGHT;                    // RTEXT
constexpr DWORD kCText = kChild | WS_GROUP | SS_CENTER;                   // CTEXT

// Rows sit 12 units apart, and the image's VID, PID and version use the same heights (19, 31, 43)
// as the device's, so they line up. WS_EX_RIGHT right-aligns the first two labels despite SS_LEFT.
// Dump FW, Erase FW and the banner have WS_VISIBLE masked out and start hidden; the two buttons
// also start disabled, so showing them does not make them usable. The array size must match the
// entries: too large a size adds blank controls.
constexpr std::array<ControlTemplate, 20> kMainControls = {{
    {IdBurn, ControlKind::PushButton, kButton, L"Burn", kPush, 0, 253, 90, 50, 14},
    {IdProgress, ControlKind::ProgressBar, kProgress, L"", kChild | WS_BORDER, 0, 14, 89, 230, 14},
    {StaticId, ControlKind::GroupBox, kButton, L"DeviceInfo", kGroup, 0, 14, 6, 164, 78},
    {StaticId, ControlKind::Static, kStatic, L"Device VID :", kLText, WS_EX_RIGHT, 20, 19, 60, 8},
    {StaticId, ControlKind::Static, kStatic, L"Device PID :", kLText, WS_EX_RIGHT, 20, 31, 60, 8},
    {StaticId, ControlKind::Static, kStatic, L"FW Version :", kRText, 0, 20, 43, 60, 8},
    {StaticId, ControlKind::Static, kStatic, L"Connect Status :", kRText, 0, 20, 55, 60, 8},
    {IdSerialLabel, ControlKind::Static, kStatic, L"Serial Number :", kRText, 0, 20, 67, 60, 8},
    {IdVid, ControlKind::Static, kStatic, L"", kLText, 0, 86, 19, 82, 8},
    {IdPid, ControlKind::Static, kStatic, L"", kLText, 0, 86, 31, 82, 8},
    {IdFwVersion, ControlKind::Static, kStatic, L"", kLText, 0, 86, 43, 82, 8},
    {IdStatus, ControlKind::Static, kStatic, L"", kLText, 0, 86, 55, 82, 8},
    {IdSerial, ControlKind::Static, kStatic, L"", kLText, 0, 86, 67, 82, 8},
    {IdDumpFw, ControlKind::PushButton, kButton, L"Dump FW", (kPush & ~static_cast<DWORD>(WS_VISIBLE)) | WS_DISABLED, 0, 253, 70, 50, 14},
    {IdEraseFw, ControlKind::PushButton, kButton, L"Erase FW", (kPush & ~static_cast<DWORD>(WS_VISIBLE)) | WS_DISABLED, 0, 253, 55, 50, 14},
    {StaticId, ControlKind::GroupBox, kButton, L"FWInfo", kGroup | BS_CENTER, 0, 181, 6, 63, 78},
    {IdImageVid, ControlKind::Static, kStatic, L"", kCText, WS_EX_STATICEDGE, 184, 19, 55, 8},
    {IdImagePid, ControlKind::Static, kStatic, L"", kCText, WS_EX_STATICEDGE, 184, 31, 55, 8},
    {IdImageVersion, ControlKind::Static, kStatic, L"", kCText, WS_EX_STATICEDGE, 184, 43, 55, 8},
    {IdResultBanner, ControlKind::Static, kStatic, L"", (kCText & ~static_cast<DWORD>(WS_VISIBLE)) | SS_CENTERIMAGE, 0, 249, 10, 64, 38},
}};

// These ids are unique only inside this dialog: 1005 is also IdSerial in the main one.
constexpr std::array<ControlTemplate, 3> kTipControls = {{
    {IDOK, ControlKind::DefPushButton, kButton, L"\u78BA\u5B9A", kDefPush, 0, 222, 62, 50, 14},
    {IdTipTitle, ControlKind::Static, kStatic, L"File -> Flash completely. ", kLText, 0, 14, 18, 240, 17},
    {IdTipMessage, ControlKind::Static, kStatic,
     L"Please un-plug and re-plug the USB device for the changes to take effect !!!", kLText, 0, 14, 38, 252, 19},
}};

// The size must hold the outermost controls: Burn ends at 90 + 14 = 104 of 108 down, the banner at
// 249 + 64 = 313 of 319 across.
const DialogTemplate kMain = {
    MainDialogId,
    DialogCaption,
    L"MS Shell Dlg",
    8,
    DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU,
    WS_EX_APPWINDOW,
    0, 0, 319, 108,
    MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
    kMainControls,
};

// Unlike the main template, this one has no WS_VISIBLE, so creating the tip does not show it.
const DialogTemplate kTip = {
    TipDialogId,
    DialogCaption,
    L"MS Shell Dlg",
    8,
    DS_SHELLFONT | DS_MODALFRAME | DS_SETFOREGROUND | WS_POPUP | WS_CAPTION | WS_SYSMENU,
    0,
    0, 0, 280, 83,
    MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL),
    kTipControls,
};

}  // namespace

const DialogTemplate& MainDialogTemplate() { return kMain; }
const DialogTemplate& TipDialogTemplate() { return kTip; }

}  // namespace vk::station
