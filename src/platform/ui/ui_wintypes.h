// The Windows names of the dialog framework: window messages, styles, message
// boxes, progress bars and the few GDI records the framework passes around.
// Windows builds take them from the SDK; other builds get the same values here.
#pragma once

#include "platform/wintypes.h"

#ifdef _WIN32

#include <commctrl.h>

#else  // !_WIN32

using INT_PTR = std::intptr_t;
using COLORREF = DWORD;
using LANGID = WORD;
// Declared but never defined here, which makes HICON a pointer type of its own that does not mix
// with other handles.
struct HICON__;
using HICON = HICON__*;

// Right and bottom lie just outside the area, so the width is right - left with no extra one.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// Travels by pointer with WM_WINDOWPOSCHANGING. The handler may change it, and the sender reads
// the flags back afterwards.
struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x;
  int y;
  int cx;
  int cy;
  UINT flags;
};

constexpr WORD LOWORD(UINT_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
// For 0x00640005 the high word is 0x64 and the low word is 5.
constexpr WORD HIWORD(UINT_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) {
  // Widened to an unsigned type before the shift, since a WORD would become a signed int and a
  // high word of 0x8000 or more would reach its sign bit.
  return static_cast<WPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16));
}
constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) {
  return static_cast<LPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16));
}
// Red is the lowest byte, the reverse of the usual web notation: RGB(0x12, 0x34, 0x56) is
// 0x563412.
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }
// The primary language takes the low ten bits: English (0x09) with US (0x01) gives 0x0409.
constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }

// Messages.
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_QUERYDRAGICON = 0x0037;
constexpr UINT WM_ICONERASEBKGND = 0x0027;
constexpr UINT WM_WINDOWPOSCHANGING = 0x0046;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
// The seven colour messages up to WM_CTLCOLORSTATIC are consecutive, so a range test covers them.
constexpr UINT WM_CTLCOLORMSGBOX = 0x0132;
constexpr UINT WM_CTLCOLOREDIT = 0x0133;
constexpr UINT WM_CTLCOLORLISTBOX = 0x0134;
constexpr UINT WM_CTLCOLORBTN = 0x0135;
constexpr UINT WM_CTLCOLORDLG = 0x0136;
constexpr UINT WM_CTLCOLORSCROLLBAR = 0x0137;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
constexpr UINT WM_APP = 0x8000;
constexpr WPARAM ICON_SMALL = 0;
constexpr WPARAM ICON_BIG = 1;

// Button notifications and messages; dialog command ids.
constexpr WORD BN_CLICKED = 0;
constexpr UINT BM_CLICK = 0x00F5;
// The ids start at 1, which leaves 0 free to mean that no button was chosen.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Window styles.
constexpr DWORD WS_POPUP = 0x80000000U;
constexpr DWORD WS_CHILD = 0x40000000U;
constexpr DWORD WS_MINIMIZE = 0x20000000U;
constexpr DWORD WS_VISIBLE = 0x10000000U;
constexpr DWORD WS_DISABLED = 0x08000000U;
// Two bits, one of which is WS_BORDER. A test for a caption must compare the whole mask, or a
// plain border passes for one.
constexpr DWORD WS_CAPTION = 0x00C00000U;
constexpr DWORD WS_BORDER = 0x00800000U;
constexpr DWORD WS_SYSMENU = 0x00080000U;
// The same bit as WS_MINIMIZEBOX, as WS_TABSTOP is the same as WS_MAXIMIZEBOX. Which one is meant
// depends on whether the window is a control or a top-level window.
constexpr DWORD WS_GROUP = 0x00020000U;
constexpr DWORD WS_TABSTOP = 0x00010000U;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000U;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000U;
constexpr DWORD WS_EX_DLGMODALFRAME = 0x00000001U;
constexpr DWORD WS_EX_RIGHT = 0x00001000U;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200U;
constexpr DWORD WS_EX_STATICEDGE = 0x00020000U;
constexpr DWORD WS_EX_APPWINDOW = 0x00040000U;

// Dialog, static and button styles.
constexpr DWORD DS_3DLOOK = 0x0004;
constexpr DWORD DS_FIXEDSYS = 0x0008;
constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_SETFOREGROUND = 0x0200;
constexpr DWORD DS_CENTER = 0x0800;
constexpr DWORD DS_SHELLFONT = DS_SETFONT | DS_FIXEDSYS;
constexpr DWORD SS_LEFT = 0x0000;
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
// The types are numbers, not flags, and SS_LEFT is zero, so mask the style first and then compare.
constexpr DWORD SS_TYPEMASK = 0x001F;
constexpr DWORD SS_NOTIFY = 0x0100;
constexpr DWORD SS_CENTERIMAGE = 0x0200;
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
constexpr DWORD BS_GROUPBOX = 0x0007;
// Needed for the same reason: BS_GROUPBOX (7) contains the bit of BS_DEFPUSHBUTTON (1).
constexpr DWORD BS_TYPEMASK = 0x000F;
constexpr DWORD BS_CENTER = 0x0300;

// Progress bar.
constexpr DWORD PBS_SMOOTH = 0x01;
// Packs both limits into one parameter as 16-bit words; PBM_SETRANGE32 passes each limit in a
// parameter of its own.
constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;
constexpr DWORD ICC_WIN95_CLASSES = 0x000000FF;

// ShowWindow, SetWindowPos and RedrawWindow.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;
// The SWP_NO flags name the arguments to ignore, so zeros passed for those have no effect.
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
constexpr UINT RDW_INVALIDATE = 0x0001;
constexpr UINT RDW_ERASE = 0x0004;
constexpr UINT RDW_UPDATENOW = 0x0100;

// Message boxes.
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x0002;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_RETRYCANCEL = 0x0005;
constexpr UINT MB_TYPEMASK = 0x000F;
constexpr UINT MB_ICONERROR = 0x0010;
constexpr UINT MB_ICONQUESTION = 0x0020;
// Icons are numbers within one hexadecimal digit: 0x30 holds the bits of both the error and the
// question icon, so test for equality and not for a single bit.
constexpr UINT MB_ICONWARNING = 0x0030;
constexpr UINT MB_ICONINFORMATION = 0x0040;
constexpr UINT MB_DEFBUTTON1 = 0x0000;
constexpr UINT MB_DEFBUTTON2 = 0x0100;
constexpr UINT MB_DEFBUTTON3 = 0x0200;
// Selects the digit that names the default button, where 0x0100 is the second.
constexpr UINT MB_DEFMASK = 0x0F00;

// Languages.
constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_CHINESE = 0x04;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_CHINESE_TRADITIONAL = 0x01;
constexpr WORD SUBLANG_ENGLISH_US = 0x01;

// Device-context background modes.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

#endif  // _WIN32
// ---------------------------------------------------------------------------
