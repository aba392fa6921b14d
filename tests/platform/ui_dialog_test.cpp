// Data exchange, colours as the dialog answers them, modeless dialogs owned by
// a modal one, and the terminal view.
#include "ui_test_util.h"

namespace vk::ui::test {
namespace {

// Tests what a dialog shows and how it gets there: members copied to controls and back, colours
// asked of the dialog, an owned modeless dialog, and the text rendering of it all. ModalRun runs
// the dialog while the test thread looks on through the headless ui object. Members that the
// dialog thread uses are changed through ui.Invoke, which runs the lambda on that thread. Closing
// the modal dialog also ends the windows it owns.
TEST_F(UiTest, DataExchangeCopiesMembersToControlsAndBack) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  // Initialisation copied the members into the controls.
  EXPECT_EQ(ui.StateOf(h, IdName)->Text, L"initial name");
  EXPECT_EQ(ui.StateOf(h, IdState)->Text, L"idle");
  // Members to controls, all at once.
  ui.Invoke(h, [&] {
    dlg.Name = L"Device connected";
    dlg.StateText = L"busy";
  });
  // Assigning a member does not touch its control; UpdateData(false) copies all bound members in
  // one go.
  EXPECT_EQ(ui.StateOf(h, IdName)->Text, L"initial name");  // not until the exchange
  EXPECT_TRUE(dlg.UpdateData(false));
  EXPECT_EQ(ui.StateOf(h, IdName)->Text, L"Device connected");
  EXPECT_EQ(ui.StateOf(h, IdState)->Text, L"busy");
  // Controls to members.
  dlg.Item(IdState).SetText(L"from the control");
  EXPECT_TRUE(dlg.UpdateData(true));
  EXPECT_EQ(dlg.StateText, L"from the control");
  // UpdateData(true) reads every bound control, so Name is fetched again too and comes back
  // unchanged because its control still holds the same text.
  EXPECT_EQ(dlg.Name, L"Device connected");
  // The bound control object names the progress bar.
  EXPECT_EQ(dlg.Bar.Handle(), dlg.Item(IdBar).Handle());
}

TEST_F(UiTest, ControlColoursAreTheDialogsCurrentAnswer) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();

  auto state = ui.ColorsOf(h, IdState);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Message, static_cast<UINT>(WM_CTLCOLORSTATIC));
  EXPECT_EQ(state->ControlId, IdState);
  // COLORREF keeps red in the lowest byte, so 0x0000FF is pure red and 0x007F00 a mid green.
  EXPECT_EQ(state->TextColor, 0x0000FFu);
  EXPECT_FALSE(state->CustomBrush);
  // The next query returns the new colour without a redraw in between, so the answer cannot be a
  // value cached from the first one.
  ui.Invoke(h, [&] { dlg.StateColor = 0x007F00; });
  EXPECT_EQ(ui.ColorsOf(h, IdState)->TextColor, 0x007F00u);

  auto name = ui.ColorsOf(h, IdName);
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(name->CustomBrush);
  EXPECT_EQ(name->BrushColor, 0x007F00u);
  EXPECT_TRUE(name->Transparent);
  ASSERT_TRUE(name->Font.has_value());
  EXPECT_EQ(*name->Font, (FontSpec{L"Arial", 120}));
  // OnColors sets font, background and transparency for this control but no text colour, so the
  // default must survive.
  EXPECT_EQ(name->TextColor, DefaultTextColor);

  // A group box asks as a static; a push button as a button; the handler only
  // changes statics, so both keep the default answer.
  auto group = ui.ColorsOf(h, IdLabel);
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->Message, static_cast<UINT>(WM_CTLCOLORSTATIC));
  EXPECT_EQ(group->TextColor, DefaultTextColor);
  auto button = ui.ColorsOf(h, IdGo);
  ASSERT_TRUE(button.has_value());
  EXPECT_EQ(button->Message, static_cast<UINT>(WM_CTLCOLORBTN));
  EXPECT_FALSE(button->CustomBrush);
  EXPECT_FALSE(ui.ColorsOf(h, IdBar).has_value());  // progress bars do not ask
  EXPECT_FALSE(ui.ColorsOf(h, 9999).has_value());

  Post(h, WM_CLOSE);
  run.Wait();
  // Once the dialog has ended there is nobody left to ask, so the query comes back empty rather
  // than with the last answer.
  EXPECT_FALSE(ui.ColorsOf(h, IdState).has_value());
}

// Creates Tip inside its own OnInitDialog, when Handle() is already valid as the parent. Both
// windows therefore belong to the same dialog thread. The result is kept in TipCreated for the
// test to check from outside.
class TipOwner : public TestDialog {
 public:
  TestDialog Tip{kHiddenTemplate};
  bool TipCreated = false;

 protected:
  BOOL OnInitDialog() override {
    TestDialog::OnInitDialog();
    TipCreated = Tip.Create(Handle());
    return TRUE;
  }
};

TEST_F(UiTest, AModelessDialogStaysHiddenUntilShownAndEndingItOnlyHidesIt) {
  TipOwner dlg;
  ModalRun run(ui, dlg);
  ASSERT_TRUE(dlg.TipCreated);
  const HWND tip = dlg.Tip.Handle();
  ASSERT_TRUE(vk::ui::IsWindow(tip));
  EXPECT_EQ(Current().GetParentWindow(tip), dlg.Handle());
  // kHiddenTemplate lacks WS_VISIBLE, so creation alone does not show the window, although its
  // init handler has already run.
  EXPECT_FALSE(ui.State(tip)->Visible);
  EXPECT_EQ(dlg.Tip.Log.front(), "init");
  // Asked from the test thread, which is not the one that created the dialog.
  EXPECT_TRUE(dlg.Tip.IsOwnerThread() == false);
  EXPECT_EQ(ThreadOf(tip), ThreadOf(dlg.Handle()));

  EXPECT_FALSE(dlg.Tip.Show(SW_SHOW));  // previously hidden
  EXPECT_TRUE(ui.State(tip)->Visible);
  // OK ends a modeless dialog: hidden, not destroyed.
  Post(tip, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED));
  ASSERT_TRUE(ui.RunUntilIdle());
  ASSERT_TRUE(vk::ui::IsWindow(tip));
  EXPECT_FALSE(ui.State(tip)->Visible);
  // Shown again to prove that the window survived OK in a usable state, and so that the owner
  // closes while the tip is visible.
  dlg.Tip.Show(SW_SHOW);
  EXPECT_TRUE(ui.State(tip)->Visible);

  // The owner's end takes the owned window with it, before the owner's own destroy.
  Post(dlg.Handle(), WM_CLOSE);
  run.Wait();
  EXPECT_FALSE(vk::ui::IsWindow(tip));
  // The handle is cleared on destruction, so a later call on Tip cannot reach a dead window.
  EXPECT_EQ(dlg.Tip.Handle(), nullptr);
  EXPECT_EQ(dlg.Tip.Log.back(), "destroy");
}

TEST_F(UiTest, CenteringPlacesAWindowOverTheWorkAreaWhenItsOwnerIsHidden) {
  // Set before the dialog exists, so the centre is known: x 500, y 400.
  ui.SetWorkArea({0, 0, 1000, 800});
  TipOwner dlg;
  // Makes OnPosChanging strip SWP_SHOWWINDOW. With no visible owner to centre on, the work area is
  // used instead.
  dlg.Hidden = true;  // the owner never shows
  ModalRun run(ui, dlg);
  const HWND tip = dlg.Tip.Handle();
  ui.Invoke(tip, [&] { dlg.Tip.CenterWindow(); });
  RECT r{};
  ASSERT_TRUE(dlg.Tip.GetRect(r));
  const LONG w = r.right - r.left, hgt = r.bottom - r.top;
  EXPECT_GT(w, 0);
  EXPECT_EQ(r.left, (1000 - w) / 2 + (w % 2 ? 0 : 0));
  // Half the work area height less half the window's: a height of 100 would put the top at 400 -
  // 50 = 350.
  EXPECT_EQ(r.top, 400 - hgt / 2);
  // Shifts the window down by 170 with its size passed unchanged, so only the top may differ
  // afterwards.
  ASSERT_TRUE(dlg.Tip.Move(r.left, r.top + 170, w, hgt));
  RECT moved{};
  dlg.Tip.GetRect(moved);
  EXPECT_EQ(moved.top, r.top + 170);
  EXPECT_EQ(moved.right - moved.left, w);
}

TEST_F(UiTest, TheTerminalViewShowsVisibleControlsWithTheirColoursAndProgress) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  dlg.Bar.SetPos(50);
  const std::string text = RenderText(ui, h, false);
  EXPECT_NE(text.find("== Test dialog =="), std::string::npos) << text;
  // With the last argument false, colours appear as readable tags. The red comes from StateColor,
  // the green background from the handler's 0x007F00.
  EXPECT_NE(text.find("<red>idle"), std::string::npos) << text;
  EXPECT_NE(text.find("<bg:green>initial name"), std::string::npos) << text;
  EXPECT_NE(text.find("[Go]"), std::string::npos) << text;
  EXPECT_NE(text.find("50%"), std::string::npos) << text;
  EXPECT_NE(text.find("-- Box "), std::string::npos) << text;
  EXPECT_EQ(text.find("Secret"), std::string::npos) << text;  // hidden button
  const std::string ansi = RenderText(ui, h, true);
  // With true, the same colours become 24-bit escape sequences: 38 sets the foreground, 48 the
  // background, and 0x7F is 127.
  EXPECT_NE(ansi.find("\x1b[38;2;255;0;0m"), std::string::npos);
  EXPECT_NE(ansi.find("\x1b[48;2;0;127;0m"), std::string::npos);
  EXPECT_EQ(ColorName(0x135EFF), "orange");
  // A colour without a name is written as red, green, blue, the reverse of COLORREF's byte order:
  // 0x123456 has red 56, green 34 and blue 12.
  EXPECT_EQ(ColorName(0x123456), "#563412");
}

TEST_F(UiTest, TheChangeHookRunsOnTheDialogThreadAfterAVisibleChange) {
  TestDialog dlg;
  std::atomic<int> calls{0};
  std::thread::id hookThread;
  // Installed before the dialog starts, so the hook is in place for its first change.
  ui.SetOnChange([&] {
    hookThread = std::this_thread::get_id();
    ++calls;
  });
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  // Bringing up the dialog may already have called the hook, so the test compares against this
  // count and not against zero.
  const int before = calls.load();
  dlg.Item(IdState).SetText(L"changed");
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_GT(calls.load(), before);
  EXPECT_EQ(hookThread, ThreadOf(h));
  // The hook captures locals by reference and ui outlives this test body, so it must be removed
  // before they go out of scope.
  ui.SetOnChange(nullptr);
}

}  // namespace
}  // namespace vk::ui::test
