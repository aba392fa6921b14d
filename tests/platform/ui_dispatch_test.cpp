// Message dispatch: the window-procedure hook, the message table, the
// framework's defaults, and the order in which a dialog thread takes its work.
#include <thread>

#include "ui_test_util.h"

namespace vk::ui::test {
namespace {

using ::testing::ElementsAre;

// Checks the path of a message through a dialog: first the WindowProc override, then the message
// table, then the framework's defaults. Handlers append to dlg.Log on the dialog thread, and the
// tests compare that log with the exact expected order. The log may be read only after
// RunUntilIdle or after the run has ended, since those order the accesses between the threads.
// Clicks, closing, showing and painting are checked along the same route.
TEST_F(UiTest, TableFirstMatchWinsAndTheHookSeesMessagesFirst) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  // OnPing returns twice its argument. The second table entry for MsgPing would return 0 and log
  // "shadowed".
  EXPECT_EQ(Send(h, MsgPing, 21), 42);
  EXPECT_EQ(Send(h, MsgOther, 3), 7);
  EXPECT_EQ(Send(h, WM_USER + 50, 1), 0);  // nobody handles it: the default answers 0
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_THAT(dlg.Log, ElementsAre("init", "ping 21", "hook other", "other 3"));
  Post(h, WM_CLOSE);
  EXPECT_EQ(run.Wait(), IDCANCEL);
}

TEST_F(UiTest, CallsFromOtherThreadsGoFirstThenPostedMessagesThenTimers) {
  TestDialog dlg;
  std::atomic<bool> release{false};
  // Holds the dialog thread inside a handler so that work of all three kinds can pile up before
  // any of it is taken.
  dlg.BlockAction = [&](TestDialog& d) {
    d.SetTimer(5, 10);
    d.Note("armed");
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  ASSERT_TRUE(Post(h, MsgBlock));
  // Waits until MsgBlock has been taken and the timer is armed; advancing the clock earlier would
  // leave the timer not yet due.
  ASSERT_TRUE(Eventually([&] { return ui.Pending(h) == 0 && ui.ArmedTimers() == 1; }));
  // While the dialog thread is busy: two posts, the timer falls due, then a call.
  ASSERT_TRUE(Post(h, MsgOther, 1));
  ASSERT_TRUE(Post(h, MsgOther, 2));
  clock.Advance(10);
  LRESULT sent = 0;
  // Send blocks until the dialog answers, and the dialog is waiting for release. Sent from the
  // test thread, it would never return.
  std::thread caller([&] { sent = Send(h, MsgPing, 3); });
  // Two posts and the waiting call make 3; the due timer is not counted.
  ASSERT_TRUE(Eventually([&] { return ui.Pending(h) == 3; }));
  release = true;
  caller.join();
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_EQ(sent, 6);
  // The ping was queued last yet runs first. The timer comes last, although it was due before the
  // call was made.
  EXPECT_THAT(dlg.Log, ElementsAre("init", "block", "armed", "block done", "ping 3", "hook other", "other 1",
                                   "hook other", "other 2", "timer 5"));
}

TEST_F(UiTest, ButtonClicksReachTheTableOnlyWhenTheButtonIsEnabled) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  EXPECT_TRUE(ui.Click(h, IdGo));
  EXPECT_FALSE(ui.Click(h, IdHidden));  // template: hidden and disabled
  dlg.Item(IdGo).Enable(false);
  EXPECT_FALSE(ui.Click(h, IdGo));
  EXPECT_FALSE(dlg.Item(IdGo).IsEnabled());
  dlg.Item(IdGo).Enable(true);
  EXPECT_TRUE(ui.Click(h, IdGo));
  ASSERT_TRUE(ui.RunUntilIdle());
  // Two accepted clicks give two entries. The refused ones leave no trace, neither a third "go"
  // nor a "secret".
  EXPECT_THAT(dlg.Log, ElementsAre("init", "go", "go"));
}

TEST_F(UiTest, OkCommandSavesTheControlsAndEndsWithIdok) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  dlg.Item(IdName).SetText(L"typed");
  // Only the control was changed, so the new value of Name below shows that OK copies the controls
  // back before the dialog ends.
  Post(dlg.Handle(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED));
  EXPECT_EQ(run.Wait(), IDOK);
  EXPECT_EQ(dlg.Name, L"typed");
  EXPECT_EQ(dlg.Log.back(), "destroy");
  EXPECT_EQ(dlg.Handle(), nullptr);
}

TEST_F(UiTest, CloseSentDuringInitialisationEndsTheDialogAfterInitWithoutShowingIt) {
  TestDialog dlg;
  // OnInitDialog sends itself WM_CLOSE and then carries on, so the end has to wait until the
  // handler has returned.
  dlg.CloseDuringInit = true;
  // Runs on this thread: the dialog ends without a message loop ever waiting.
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_THAT(dlg.Log, ElementsAre("init", "init after close", "destroy"));
  // OnPosChanging records every position change, so an empty list rules out even a show that was
  // then suppressed.
  EXPECT_TRUE(dlg.PosFlags.empty());  // no show was ever attempted
  EXPECT_TRUE(ui.TopLevelWindows().empty());
}

TEST_F(UiTest, ClearingShowWindowInPositionChangesKeepsTheDialogHidden) {
  TestDialog dlg;
  dlg.Hidden = true;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  ASSERT_TRUE(ui.State(h).has_value());
  EXPECT_FALSE(ui.State(h)->Visible);
  dlg.Show(SW_SHOW);
  EXPECT_FALSE(dlg.IsVisible());
  // One entry is from the start-up show, the other from the Show call above. The flags are
  // recorded before the handler clears SWP_SHOWWINDOW, so the bit is still seen here.
  ASSERT_EQ(dlg.PosFlags.size(), 2u);
  EXPECT_TRUE(dlg.PosFlags[0] & SWP_SHOWWINDOW);
  // A control's own flag is set, but it is not on screen while the dialog is not.
  EXPECT_TRUE(ui.StateOf(h, IdGo)->Visible);
  EXPECT_FALSE(dlg.Item(IdGo).IsVisible());
  Post(h, WM_CLOSE);
  EXPECT_EQ(run.Wait(), IDCANCEL);
}

TEST_F(UiTest, VisibleDialogIsShownWithItsTemplateControls) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  const auto state = ui.State(h);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->Visible);
  EXPECT_TRUE(state->IsDialog);
  EXPECT_EQ(state->Text, L"Test dialog");
  ASSERT_EQ(state->Controls.size(), kControls.size());
  // Controls are reported in template order, which lets both lists be compared by the same index.
  for (std::size_t i = 0; i < kControls.size(); ++i) {
    EXPECT_EQ(state->Controls[i].Id, kControls[i].Id);
    EXPECT_EQ(state->Controls[i].Kind, kControls[i].Kind);
  }
  EXPECT_EQ(ui.StateOf(h, IdGo)->Text, L"Go");
  const auto hidden = ui.StateOf(h, IdHidden);
  EXPECT_FALSE(hidden->Visible);
  EXPECT_FALSE(hidden->Enabled);
  EXPECT_EQ(FindTopLevelWindow(L"Test dialog"), h);
  EXPECT_EQ(FindTopLevelWindow(L"Test"), nullptr);  // whole titles only
  EXPECT_EQ(dlg.Item(IdState).ControlId(), IdState);
  EXPECT_EQ(Current().GetParentWindow(dlg.Item(IdState).Handle()), h);
}

TEST_F(UiTest, RedrawNowPaintsAVisibleDialog) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  const int before = ui.State(h)->Paints;
  dlg.Redraw();
  dlg.Item(IdName).Redraw();
  // The dialog's own redraw counts as one paint. Redrawing the control is counted on the control
  // and adds nothing here.
  EXPECT_EQ(ui.State(h)->Paints, before + 1);
  EXPECT_EQ(ui.StateOf(h, IdName)->Redraws, 1);
}

}  // namespace
}  // namespace vk::ui::test
