// Message boxes: recorded with text, caption and buttons, answered by the
// test's responder or later, modal to their own thread only.
#include <sstream>

#include "ui_test_util.h"

namespace vk::ui::test {
namespace {

using ::testing::ElementsAre;

// Covers message boxes from opening to answer on the headless backend. ShowMessageBox records the
// box and asks the responder: a button code closes it at once, while 0 leaves it open until
// AnswerMessageBox or EndDialog supplies the result. The caller is blocked meanwhile, but its
// thread goes on handling messages. The last two tests need no dialog and check the default button
// and the responder that reads a terminal.
TEST_F(UiTest, ABoxIsRecordedAndTheRespondersAnswerReturned) {
  std::vector<MessageBoxRecord> seen;
  ui.SetMessageBoxResponder([&](const MessageBoxRecord& box) {
    seen.push_back(box);
    return IDNO;
  });
  TestDialog dlg;
  ModalRun run(ui, dlg);
  int answer = 0;
  // Runs on the dialog thread, as a handler would; Invoke returns only after the box is answered,
  // so answer can be read straight away.
  ui.Invoke(dlg.Handle(), [&] { answer = dlg.ShowMessageBox(L"Erase the flash?", L"Burner", MB_YESNO); });
  EXPECT_EQ(answer, IDNO);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Text, L"Erase the flash?");
  EXPECT_EQ(seen[0].Caption, L"Burner");
  EXPECT_EQ(seen[0].Type, static_cast<UINT>(MB_YESNO));
  EXPECT_EQ(seen[0].Owner, dlg.Handle());
  const auto boxes = ui.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Answer, IDNO);
  // The record outlives the box: its handle is kept but no longer names a window.
  EXPECT_FALSE(vk::ui::IsWindow(boxes[0].Handle));  // closed
  EXPECT_FALSE(ui.OpenMessageBox().has_value());
}

TEST_F(UiTest, ABoxWithoutCaptionCarriesTheApplicationsName) {
  EXPECT_EQ(ShowMessageBox(nullptr, L"INI format error"), IDOK);  // no responder: the default button
  const auto boxes = ui.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_FALSE(AppName().empty());
  EXPECT_EQ(boxes[0].Caption, AppName());
  EXPECT_EQ(boxes[0].Type, static_cast<UINT>(MB_OK));
}

TEST_F(UiTest, AnOpenBoxKeepsItsThreadsWindowsWorkingUntilAnswered) {
  ui.SetMessageBoxResponder([](const MessageBoxRecord&) { return 0; });  // leave it open
  TestDialog dlg;
  int answer = 0;
  // The box opens inside OnBlock, so "block done" is logged only once ShowMessageBox has returned.
  dlg.BlockAction = [&](TestDialog& d) { answer = d.ShowMessageBox(L"Device not found", L"Burner"); };
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  // Posted, not sent: a send would wait for OnBlock, which cannot return before the box is
  // answered further down.
  Post(h, MsgBlock);
  // An open box counts as idle, so this returns although OnBlock is still running.
  ASSERT_TRUE(ui.RunUntilIdle());
  const auto open = ui.OpenMessageBox();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->Text, L"Device not found");
  // The dialog still handles posts and timers while the box is open.
  Post(h, MsgOther, 1);
  ui.Invoke(h, [&] { dlg.SetTimer(1, 500); });
  // Moves the manual clock by exactly the timer's 500, enough for it to fire once.
  ASSERT_TRUE(ui.AdvanceTime(500));
  // "block done" is missing, which proves that the post and the timer were handled while the box
  // was still waiting.
  EXPECT_THAT(dlg.Log, ElementsAre("init", "block", "hook other", "other 1", "timer 1"));
  EXPECT_TRUE(ui.AnswerMessageBox(open->Handle, IDOK));
  EXPECT_FALSE(ui.AnswerMessageBox(open->Handle, IDOK));  // once only
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(dlg.Log.back(), "block done");
}

TEST_F(UiTest, AWorkersBoxCanBeFoundByItsCaptionAndEndedWithACode) {
  ui.SetMessageBoxResponder([](const MessageBoxRecord&) { return 0; });
  TestDialog dlg;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  // Starts at -1, a value that no button and no code in this test produces.
  std::atomic<int> answer{-1};
  // ShowMessageBox blocks its caller, so it runs on a thread of its own and leaves the dialog
  // thread free to end the box.
  std::thread worker([&] { answer = ShowMessageBox(h, L"Recovery failed", L"RTQ508"); });
  ASSERT_TRUE(Eventually([&] { return ui.OpenMessageBox().has_value(); }));
  // The dialog thread looks for the box by its title and ends it.
  ui.Invoke(h, [&] {
    const HWND box = FindTopLevelWindow(L"RTQ508");
    ASSERT_NE(box, nullptr);
    // The code is passed through as it is: 7 reaches both the worker's return value and the box's
    // record.
    EXPECT_TRUE(vk::ui::EndDialog(box, 7));
  });
  // The join orders the checks below after the worker's box has closed.
  worker.join();
  EXPECT_EQ(answer.load(), 7);
  EXPECT_EQ(FindTopLevelWindow(L"RTQ508"), nullptr);
  EXPECT_EQ(ui.MessageBoxes().back().Answer, 7);
}

// The default button depends on the button set and the MB_DEFBUTTON flag together; an icon flag
// must not disturb it. For MB_YESNO the second button is No, so MB_DEFBUTTON2 gives IDNO.
TEST(UiMessageBox, DefaultButtonFollowsTheBoxType) {
  struct Case {
    UINT type;
    int button;
  };
  const Case cases[] = {
      {MB_OK, IDOK},         {MB_OKCANCEL, IDOK},    {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO, IDYES},     {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},    {MB_RETRYCANCEL, IDRETRY},
      {MB_OK | MB_DEFBUTTON3, IDOK},  // no third button: the first
      {MB_ABORTRETRYIGNORE | MB_ICONERROR, IDABORT},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultButton(c.type), c.button) << std::hex << c.type;
}

// Leading spaces and letter case are ignored: "  Y" answers Yes. An empty line, end of input or an
// unknown letter falls back to the default button, so a closed input cannot leave the program
// waiting.
TEST(UiMessageBox, TheTerminalResponderReadsTheOperatorsChoice) {
  struct Case {
    const char* input;
    UINT type;
    int answer;
  };
  const Case cases[] = {
      {"\n", MB_OK, IDOK},          {"", MB_OK, IDOK},  // end of input: the default
      {"n\n", MB_YESNO, IDNO},      {"  Y\n", MB_YESNO, IDYES},
      {"\n", MB_YESNO | MB_DEFBUTTON2, IDNO},
      {"c\n", MB_RETRYCANCEL, IDCANCEL}, {"x\n", MB_RETRYCANCEL, IDRETRY},  // unknown: the default
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    // Each case gets new streams, so no input or output carries over from the one before.
    auto responder = TerminalMessageBoxResponder(in, out);
    MessageBoxRecord box;
    box.Caption = L"RTQ508";
    box.Text = L"Burn failed";
    box.Type = c.type;
    EXPECT_EQ(responder(box), c.answer) << c.input;
    // Whatever the answer, the operator must have been shown both the caption and the text.
    EXPECT_NE(out.str().find("RTQ508"), std::string::npos);
    EXPECT_NE(out.str().find("Burn failed"), std::string::npos);
  }
}

}  // namespace
}  // namespace vk::ui::test
