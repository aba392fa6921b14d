// What dialogs are made of and what they answer: template data as the
// resource script lays it out, control colours, message boxes.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ui/ui_wintypes.h"

namespace vk::ui {

// ---------------------------------------------------------------------------
// Template data: a dialog and its controls as the resource script lays them out.
// Styles are the complete style words a resource compiler produces
// (WS_CHILD | WS_VISIBLE and the statement's defaults included).
// ---------------------------------------------------------------------------
enum class ControlKind { PushButton, DefPushButton, GroupBox, Static, ProgressBar };

// The framework's identifier of controls that nothing addresses (IDC_STATIC).
inline constexpr int StaticId = -1;

struct ControlTemplate {
  int Id;
  ControlKind Kind;
  std::wstring_view WindowClass;  // "Button", "Static", "msctls_progress32"
  std::wstring_view Text;
  DWORD Style;
  DWORD ExStyle;
  short X, Y, Cx, Cy;  // dialog units
};

struct DialogTemplate {
  int Id;  // the resource id
  std::wstring_view Caption;
  std::wstring_view FontFace;
  int FontPoints;
  DWORD Style;
  DWORD ExStyle;
  short X, Y, Cx, Cy;  // dialog units
  LANGID Language;
  std::span<const ControlTemplate> Controls;

  const ControlTemplate* Find(int id) const;
};

// ---------------------------------------------------------------------------
// Control colours: what a dialog answers for one control. The backend fills in
// the default answer before the dialog's handler runs; the handler changes
// what it wants. The Win32 backend applies the answer to the real device
// context (text colour, background mode, font, brush); the headless backend
// hands it to whoever asked (a test, the terminal view).
// ---------------------------------------------------------------------------
inline constexpr COLORREF DefaultTextColor = 0x000000;   // window text
inline constexpr COLORREF DefaultFaceColor = 0xF0F0F0;   // dialog face (default brush)

struct FontSpec {
  std::wstring Face;
  int TenthsOfPoint = 0;  // 120 = 12 points
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

struct ControlColors {
  UINT Message = WM_CTLCOLORSTATIC;  // WM_CTLCOLORSTATIC or WM_CTLCOLORBTN
  HWND Control = nullptr;
  int ControlId = 0;
  COLORREF TextColor = DefaultTextColor;
  bool Transparent = false;          // background mode TRANSPARENT
  bool CustomBrush = false;          // false: the default brush is returned
  COLORREF BrushColor = DefaultFaceColor;
  std::optional<FontSpec> Font;      // none: the dialog's font

  bool IsStatic() const { return Message == WM_CTLCOLORSTATIC; }
  void SetTextColor(COLORREF c) { TextColor = c; }
  void SetTransparent() { Transparent = true; }
  // Fill the control with this colour (the device-context brush).
  void SetBackground(COLORREF c) { CustomBrush = true; BrushColor = c; }
  void SelectFont(std::wstring face, int tenthsOfPoint) { Font = FontSpec{std::move(face), tenthsOfPoint}; }
};

// ---------------------------------------------------------------------------
// Message boxes.
// ---------------------------------------------------------------------------
struct MessageBoxRecord {
  HWND Handle = nullptr;  // the box's own window (FindTopLevelWindow finds it by caption)
  HWND Owner = nullptr;
  std::wstring Text;
  std::wstring Caption;
  UINT Type = MB_OK;
  int Answer = 0;         // 0 while open
};

// Answers a box as it opens: a button id, or 0 to leave it open until
// AnswerMessageBox or EndDialog on its handle closes it.
using MessageBoxResponder = std::function<int(const MessageBoxRecord&)>;

// The button a box of this type takes as its default (MB_DEFBUTTONn).
int DefaultButton(UINT type);

// A responder for an operator at a terminal: prints the box on `out` and reads
// the choice from `in` (Enter takes the default button; end of input too).
MessageBoxResponder TerminalMessageBoxResponder(std::istream& in, std::ostream& out);

}  // namespace vk::ui
