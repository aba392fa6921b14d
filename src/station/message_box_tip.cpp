// The completion tip window.
#include "station/message_box_tip.h"

#include "station/dialog_templates.h"

namespace vk::station {

namespace {
// Below the centre, so the tip does not cover the main dialog's banner.
constexpr int TipDropPixels = 170;
}  // namespace

CMessageBoxTip::CMessageBoxTip() : vk::ui::Dialog(TipDialogTemplate()) {}

CMessageBoxTip::~CMessageBoxTip() = default;

void CMessageBoxTip::SetTipTexts(std::wstring title, std::wstring message) {
  Item(IdTipTitle).SetText(title);
  Item(IdTipMessage).SetText(message);
}

void CMessageBoxTip::ShowOkButton() { Item(IDOK).Show(SW_SHOW); }

BOOL CMessageBoxTip::OnInitDialog() {
  vk::ui::Dialog::OnInitDialog();
  CenterWindow();
  RECT rect{};
  if (GetRect(rect)) Move(rect.left, rect.top + TipDropPixels, rect.right - rect.left, rect.bottom - rect.top);
  return TRUE;
}

}  // namespace vk::station
