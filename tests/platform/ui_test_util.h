// A small dialog for the framework's tests: a button, two statics bound to
// member strings, a progress bar, a hidden disabled button, a group box; it
// logs what reaches it, on which thread.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/ui.h"
#include "support/manual_clock.h"
#include "support/test_ui.h"

namespace vk::ui::test {

inline constexpr int IdGo = 100;
inline constexpr int IdName = 101;
inline constexpr int IdState = 102;
inline constexpr int IdBar = 103;
inline constexpr int IdHidden = 104;
inline constexpr int IdLabel = 105;

inline constexpr UINT MsgPing = WM_USER + 1;
inline constexpr UINT MsgOther = WM_USER + 2;
inline constexpr UINT MsgBlock = WM_USER + 3;  // runs BlockAction

inline constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
inline constexpr std::array<ControlTemplate, 6> kControls = {{
    {IdGo, ControlKind::PushButton, L"Button", L"Go", kChild | WS_TABSTOP, 0, 10, 10, 40, 14},
    {IdName, ControlKind::Static, L"Static", L"", kChild | SS_LEFT, 0, 10, 30, 80, 8},
    {IdState, ControlKind::Static, L"Static", L"", kChild | SS_LEFT, 0, 100, 30, 80, 8},
    {IdBar, ControlKind::ProgressBar, L"msctls_progress32", L"", kChild | WS_BORDER, 0, 10, 50, 160, 14},
    {IdHidden, ControlKind::PushButton, L"Button", L"Secret", WS_CHILD | WS_DISABLED | WS_TABSTOP, 0, 60, 10, 40, 14},
    {IdLabel, ControlKind::GroupBox, L"Button", L"Box", kChild | BS_GROUPBOX, 0, 4, 4, 190, 70},
}};

inline const DialogTemplate kVisibleTemplate = {
    500, L"Test dialog", L"MS Shell Dlg", 8, WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 200, 80,
    0, kControls};
inline const DialogTemplate kHiddenTemplate = {
    501, L"Tip", L"MS Shell Dlg", 8, WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 120, 60, 0, kControls};

class TestDialog : public Dialog {
 public:
  explicit TestDialog(const DialogTemplate& t = kVisibleTemplate) : Dialog(t) {}

  // Written on the dialog's thread; read by the test after RunUntilIdle or
  // after the dialog's run, which order the accesses.
  std::vector<std::string> Log;
  std::vector<std::thread::id> Threads;
  std::vector<UINT> PosFlags;
  std::wstring Name = L"initial name";
  std::wstring StateText = L"idle";
  ProgressBar Bar;
  bool Hidden = false;           // clears SWP_SHOWWINDOW, as a hidden-mode dialog does
  bool CloseDuringInit = false;  // sends itself WM_CLOSE while initialising
  bool KillTimerFirst = true;
  COLORREF StateColor = 0x0000FF;
  int Clicks = 0;
  std::thread::id DataExchangeThread;
  std::function<void(TestDialog&)> BlockAction;

  void Note(const std::string& s) {
    Log.push_back(s);
    Threads.push_back(std::this_thread::get_id());
  }

 protected:
  BOOL OnInitDialog() override {
    Dialog::OnInitDialog();
    Note("init");
    if (CloseDuringInit) {
      Send(WM_CLOSE);
      Note("init after close");
    }
    return TRUE;
  }

  void DoDataExchange(DataExchange& dx) override {
    DataExchangeThread = std::this_thread::get_id();
    dx.Control(IdBar, Bar);
    dx.Text(IdName, Name);
    dx.Text(IdState, StateText);
  }

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == MsgOther) Note("hook other");
    return Dialog::WindowProc(message, wParam, lParam);
  }

  const MessageTable& Messages() const override {
    static const MessageTable table = {
        OnMessage(MsgPing, &TestDialog::OnPing),
        OnMessage(MsgPing, &TestDialog::OnPingShadowed),  // never reached: the first entry wins
        OnMessage(MsgOther, &TestDialog::OnOther),
        OnMessage(MsgBlock, &TestDialog::OnBlock),
        OnTimer(&TestDialog::OnTimerFired),
        OnClicked(IdGo, &TestDialog::OnGo),
        OnClicked(IdHidden, &TestDialog::OnSecret),
        OnCtlColor(&TestDialog::OnColors),
        OnWindowPosChanging(&TestDialog::OnPosChanging),
        OnMessage(WM_DESTROY, &TestDialog::OnDestroy),
    };
    return table;
  }

 public:
  LRESULT OnPing(WPARAM w, LPARAM) {
    Note("ping " + std::to_string(w));
    return static_cast<LRESULT>(w) * 2;
  }
  LRESULT OnPingShadowed(WPARAM, LPARAM) {
    Note("shadowed");
    return 0;
  }
  LRESULT OnOther(WPARAM w, LPARAM) {
    Note("other " + std::to_string(w));
    return 7;
  }
  LRESULT OnBlock(WPARAM, LPARAM) {
    Note("block");
    if (BlockAction) BlockAction(*this);
    Note("block done");
    return 0;
  }
  void OnTimerFired(UINT_PTR id) {
    if (KillTimerFirst) KillTimer(id);
    Note("timer " + std::to_string(id));
  }
  void OnGo() {
    ++Clicks;
    Note("go");
  }
  void OnSecret() { Note("secret"); }
  void OnColors(ControlColors& c) {
    if (!c.IsStatic()) return;
    if (c.ControlId == IdState) c.SetTextColor(StateColor);
    if (c.ControlId == IdName) {
      c.SelectFont(L"Arial", 120);
      c.SetTransparent();
      c.SetBackground(0x007F00);
    }
  }
  void OnPosChanging(WINDOWPOS& wp) {
    PosFlags.push_back(wp.flags);
    if (Hidden) wp.flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
  }
  void OnDestroy() { Note("destroy"); }
};

}  // namespace vk::ui::test

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vk::ui::test {

// Waits (in real time, bounded) for something another thread does; only
// liveness depends on it, never a result.
template <class F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A headless backend on a manual clock, installed for the test's duration.
class UiTest : public ::testing::Test {
 protected:
  ManualClock clock;
  TestUi ui{clock};

  // The thread that runs a window's messages.
  std::thread::id ThreadOf(HWND window) {
    std::thread::id id;
    ui.Invoke(window, [&] { id = std::this_thread::get_id(); });
    return id;
  }
};

}  // namespace vk::ui::test
