// The completion tip: a small modeless window (template 131) with a title
// line, a message line and an OK button. Created hidden at start-up and kept
// for the main dialog's whole life; OK only hides it.
#pragma once

#include <string>

#include "platform/ui/ui.h"

namespace vk::station {

class CMessageBoxTip : public vk::ui::Dialog {
 public:
  CMessageBoxTip();
  ~CMessageBoxTip() override;

  // Title into control 1005, message into control 1006 (from any thread).
  void SetTipTexts(std::wstring title, std::wstring message);
  // Shows the OK button (control 1).
  void ShowOkButton();

 protected:
  // Centres the window, then moves it 170 pixels down.
  BOOL OnInitDialog() override;
};

}  // namespace vk::station
