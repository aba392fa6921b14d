// The cross-thread rules: a call from another thread runs on the window's
// thread and waits for it; a post only queues; nothing waits for a window
// that is gone; a dialog thread waiting for a worker can still serve it.
#include <thread>

#include "platform/devapi/devapi.h"
#include "ui_test_util.h"

namespace vk::ui::test {
namespace {

using ::testing::ElementsAre;

TEST_F(UiTest, AWorkersSendIsHandledOnTheDialogThreadAndReturnsTheResult) {
  // The dialog is declared before the run, here and in the tests below, so C++ destroys the run
  // first and the dialog object outlives it.
  TestDialog dlg;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  const std::thread::id dialogThread = ThreadOf(h);
  LRESULT result = 0;
  std::thread::id workerThread;
  // The lambda writes plain locals of the test without a lock. That holds because they are read
  // only after join(), which orders the worker's writes before the reads.
  std::thread worker([&] {
    workerThread = std::this_thread::get_id();
    result = Send(h, MsgPing, 5);
  });
  worker.join();
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_EQ(result, 10);
  // One entry comes from before the ping, so the ping's own is at index 1. The size is asserted
  // first because the next two lines index the vector.
  ASSERT_EQ(dlg.Threads.size(), 2u);
  EXPECT_EQ(dlg.Threads[1], dialogThread);
  EXPECT_NE(dlg.Threads[1], workerThread);
}

TEST_F(UiTest, AWorkersControlCallsAndDataExchangeRunOnTheDialogThread) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  const std::thread::id dialogThread = ThreadOf(h);
  std::wstring seen;
  std::thread worker([&] {
    const Window name = dlg.Item(IdName);
    // These are ordinary member calls made from the wrong thread on purpose. The text must be set
    // before UpdateData(true), which copies the control's text into dlg.Name; the other way round
    // Name would miss it.
    name.SetText(L"written by a worker");
    seen = name.Text();
    dlg.UpdateData(true);
    dlg.Bar.SetRange(0, 200);
    dlg.Bar.SetPos(150);
  });
  worker.join();
  EXPECT_EQ(seen, L"written by a worker");
  EXPECT_EQ(dlg.Name, L"written by a worker");
  EXPECT_EQ(dlg.DataExchangeThread, dialogThread);
  const auto bar = ui.StateOf(h, IdBar);
  EXPECT_EQ(bar->RangeHigh, 200);
  EXPECT_EQ(bar->Pos, 150);
  // This call comes from the test's own thread. The worker left the bar at 150 in a range of 0 to
  // 200, so SetPos(500) answers 150 and the position stops at 200.
  EXPECT_EQ(dlg.Bar.SetPos(500), 150);  // the previous position
  EXPECT_EQ(dlg.Bar.Pos(), 200);        // held inside the range
}

TEST_F(UiTest, APostReturnsAtOnceWhileASendWaitsForTheBusyDialogThread) {
  TestDialog dlg;
  // Shared between the test thread and the dialog thread, hence atomic. It is declared before the
  // run, so it is still alive for as long as the handler may poll it.
  std::atomic<bool> release{false};
  dlg.BlockAction = [&](TestDialog&) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  ASSERT_TRUE(Post(h, MsgBlock));
  ASSERT_TRUE(Eventually([&] { return ui.Pending(h) == 0; }));  // taken: the handler runs
  std::thread poster([&] { EXPECT_TRUE(Post(h, MsgOther, 1)); });
  poster.join();  // returned although the dialog thread is still busy
  std::atomic<bool> sendDone{false};
  std::thread sender([&] {
    Send(h, MsgPing, 2);
    sendDone = true;
  });
  // Two pending entries are the post of MsgOther and the waiting send. Without this wait the next
  // check could pass merely because the sender thread had not started yet.
  ASSERT_TRUE(Eventually([&] { return ui.Pending(h) == 2; }));
  EXPECT_FALSE(sendDone.load());
  release = true;
  sender.join();
  EXPECT_TRUE(sendDone.load());
  // The join above only proves that the ping was handled. The posted message may still be queued,
  // so the log is read after the dialog has gone idle.
  ASSERT_TRUE(ui.RunUntilIdle());
  // The send was queued after the post, yet "ping 2" comes before "other 1": a waiting call from
  // another thread is served ahead of posted messages.
  EXPECT_THAT(dlg.Log, ElementsAre("init", "block", "block done", "ping 2", "hook other", "other 1"));
}

TEST_F(UiTest, ASendWaitingForADialogThatEndsReturnsZeroAndIsNeverHandled) {
  TestDialog dlg;
  std::atomic<bool> release{false};
  // The handler ends the dialog while a send is still queued behind it. The log below has "block
  // done" after this action, so EndDialog does not cut the running handler short.
  dlg.BlockAction = [&](TestDialog& d) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d.EndDialog(IDCANCEL);
  };
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  ASSERT_TRUE(Post(h, MsgBlock));
  ASSERT_TRUE(Eventually([&] { return ui.Pending(h) == 0; }));
  // Starts at -1 so that the 0 expected later must have come from Send itself.
  LRESULT result = -1;
  std::thread sender([&] { result = Send(h, MsgPing, 4); });
  // The send must be queued before the handler is released; otherwise it could arrive after the
  // window is gone and test the simpler case at the end instead.
  ASSERT_TRUE(Eventually([&] { return ui.Pending(h) == 1; }));
  release = true;
  sender.join();  // must not hang
  EXPECT_EQ(result, 0);
  EXPECT_EQ(run.Wait(), IDCANCEL);
  EXPECT_THAT(dlg.Log, ElementsAre("init", "block", "block done", "destroy"));
  // Afterwards every call on the handle fails at once.
  EXPECT_EQ(Send(h, MsgPing, 1), 0);
  EXPECT_FALSE(Post(h, MsgPing, 1));
  EXPECT_FALSE(vk::ui::IsWindow(h));
  EXPECT_FALSE(dlg.Item(IdName).SetText(L"x"));
  EXPECT_EQ(dlg.Bar.SetPos(3), 0);
  EXPECT_FALSE(dlg.UpdateData(true));
}

TEST_F(UiTest, ADialogThreadWaitingForAWorkerStillServesTheWorkersCalls) {
  TestDialog dlg;
  dlg.BlockAction = [&](TestDialog& d) {
    // Local to the handler, and captured by the worker by reference. The join at the end of the
    // handler keeps it alive for as long as the worker uses it.
    std::atomic<bool> done{false};
    const HWND h = d.Handle();
    std::thread worker([&] {
      // Both calls need the dialog thread, which is busy in this handler. Joining the worker
      // straight away would deadlock, each thread waiting for the other; the pump below serves the
      // calls first.
      d.Item(IdState).SetText(L"worker ran");
      Send(h, MsgPing, 4);
      done = true;
    });
    // Handles calls only: posted messages and timers wait.
    Current().PumpUntil([&] { return done.load(); }, PumpMode::SentOnly);
    worker.join();
  };
  ModalRun run(ui, dlg);
  const HWND h = dlg.Handle();
  Post(h, MsgBlock);
  Post(h, MsgOther, 1);
  ASSERT_TRUE(ui.RunUntilIdle());
  // "ping 4" lies between "block" and "block done", so the call was served inside the handler.
  // MsgOther was only posted, so it is handled after the handler has returned.
  EXPECT_THAT(dlg.Log, ElementsAre("init", "block", "ping 4", "block done", "hook other", "other 1"));
  EXPECT_EQ(ui.StateOf(h, IdState)->Text, L"worker ran");
}

TEST_F(UiTest, AThreadThatEndsTakesItsWindowsWithIt) {
  TestDialog tip(kHiddenTemplate);
  HWND h = nullptr;
  std::thread owner([&] {
    // A failed ASSERT in a lambda returns from the lambda only. The handle then stays null, and
    // the check after the join stops the test.
    ASSERT_TRUE(tip.Create(nullptr));
    h = tip.Handle();
  });
  owner.join();  // ends without destroying its window
  ASSERT_NE(h, nullptr);
  ASSERT_FALSE(vk::ui::IsWindow(h));  // else the send below would wait for ever
  EXPECT_EQ(Send(h, MsgPing, 1), 0);  // answers at once instead of waiting for a thread that is gone
  // The dialog object outlives both its thread and its window, and its handle must have been reset
  // rather than left pointing at the dead window.
  EXPECT_EQ(tip.Handle(), nullptr);
  EXPECT_TRUE(ui.RunUntilIdle());
}

TEST_F(UiTest, TheDeviceLibrarysWindowPortSeesHeadlessWindows) {
  {
    TestDialog dlg;
    ModalRun run(ui, dlg);
    const HWND h = dlg.Handle();
    auto& port = vk::platform::Windows();
    EXPECT_TRUE(port.IsWindow(h));
    EXPECT_TRUE(port.PostMessageW(h, MsgPing, 9, 0));
    ASSERT_TRUE(ui.RunUntilIdle());
    EXPECT_THAT(dlg.Log, ElementsAre("init", "ping 9"));
    // The close must be complete before the port is asked again, so Wait() comes between the post
    // and the two checks.
    Post(h, WM_CLOSE);
    run.Wait();
    EXPECT_FALSE(port.IsWindow(h));
    EXPECT_FALSE(port.PostMessageW(h, MsgPing, 9, 0));
  }
}

// Uses no fixture, because the test installs the TestUi itself: the globals are noted before the
// inner scope, compared inside it, and must be the same objects again once the scope has ended.
TEST(UiHeadlessInstall, TheBackendAndWindowPortAreRestoredWhenTheBackendEnds) {
  ManualClock clock;
  Backend* before = &Current();
  vk::platform::WindowPort* portBefore = &vk::platform::Windows();
  {
    TestUi ui(clock);
    EXPECT_EQ(&Current(), &ui.Backend());
    EXPECT_NE(&vk::platform::Windows(), portBefore);
    EXPECT_EQ(&CurrentClock(), &clock);
  }
  EXPECT_EQ(&Current(), before);
  EXPECT_EQ(&vk::platform::Windows(), portBefore);
}

}  // namespace
}  // namespace vk::ui::test
