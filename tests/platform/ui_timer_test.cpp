// Window timers on the manual clock: one-shot by killing in the handler,
// periodic otherwise, restart on re-arming, coalescing, owner thread only.
#include "ui_test_util.h"

namespace vk::ui::test {
namespace {

using ::testing::ElementsAre;

// Adds two helpers to the UI fixture. The dialog logs a line such as "timer 1" for each timer
// message it handles, and the tests count those lines after moving the manual clock.
class TimerTest : public UiTest {
 protected:
  void Arm(TestDialog& dlg, UINT_PTR id, UINT ms) {
    bool ok = false;
    // SetTimer is refused on any thread but the window's own, so the call is carried over to the
    // dialog thread. Invoke must have finished before ok is read.
    ui.Invoke(dlg.Handle(), [&] { ok = dlg.SetTimer(id, ms); });
    ASSERT_TRUE(ok);
  }
  int Fired(const TestDialog& dlg, const std::string& what) {
    return static_cast<int>(std::count(dlg.Log.begin(), dlg.Log.end(), what));
  }
};

TEST_F(TimerTest, AHandlerThatKillsItsTimerFirstRunsOnceWhenTheTimeHasCome) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  Arm(dlg, 1, 500);
  // The period is 500 ms: nothing may fire at 499, and the one further millisecond makes the timer
  // due. The later 5000 ms would hold ten more periods if the handler had not killed it.
  ASSERT_TRUE(ui.AdvanceTime(499));
  EXPECT_EQ(Fired(dlg, "timer 1"), 0);
  ASSERT_TRUE(ui.AdvanceTime(1));
  EXPECT_EQ(Fired(dlg, "timer 1"), 1);
  ASSERT_TRUE(ui.AdvanceTime(5000));
  EXPECT_EQ(Fired(dlg, "timer 1"), 1);
  EXPECT_EQ(ui.ArmedTimers(), 0u);
}

TEST_F(TimerTest, ATimerLeftArmedKeepsFiringEveryPeriod) {
  TestDialog dlg;
  // Set before the run starts the dialog, so the dialog thread does not read the flag while it is
  // being changed.
  dlg.KillTimerFirst = false;
  ModalRun run(ui, dlg);
  Arm(dlg, 2, 500);
  // 1600 ms hold three whole periods of 500 ms; the fourth would be due at 2000.
  ASSERT_TRUE(ui.AdvanceTime(1600));
  EXPECT_EQ(Fired(dlg, "timer 2"), 3);  // at 500, 1000 and 1500
  ui.Invoke(dlg.Handle(), [&] { dlg.KillTimer(2); });
  ASSERT_TRUE(ui.AdvanceTime(2000));
  EXPECT_EQ(Fired(dlg, "timer 2"), 3);
}

TEST_F(TimerTest, ArmingAnArmedTimerAgainRestartsItsPeriod) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  Arm(dlg, 3, 500);
  ASSERT_TRUE(ui.AdvanceTime(400));
  Arm(dlg, 3, 500);
  // 800 ms after the first arming, the original due time of 500 has passed without a message.
  // Re-arming at 400 moved it to 900, which the last 100 ms reach.
  ASSERT_TRUE(ui.AdvanceTime(400));
  EXPECT_EQ(Fired(dlg, "timer 3"), 0);
  ASSERT_TRUE(ui.AdvanceTime(100));
  EXPECT_EQ(Fired(dlg, "timer 3"), 1);
  EXPECT_EQ(ui.ArmedTimers(), 0u);
}

TEST_F(TimerTest, PeriodsMissedWhileTheThreadWasBusyComeAsOneMessage) {
  TestDialog dlg;
  dlg.KillTimerFirst = false;
  ModalRun run(ui, dlg);
  Arm(dlg, 4, 100);
  // Moves the clock only, unlike ui.AdvanceTime. The dialog thread first sees the time at 1000 ms,
  // so the ten periods of 100 ms collapse into one message and the next is due at 1100.
  clock.Advance(1000);  // ten periods at once, no stepping
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_EQ(Fired(dlg, "timer 4"), 1);
  // The next period counts from when the message was taken.
  ASSERT_TRUE(ui.AdvanceTime(99));
  EXPECT_EQ(Fired(dlg, "timer 4"), 1);
  ASSERT_TRUE(ui.AdvanceTime(1));
  EXPECT_EQ(Fired(dlg, "timer 4"), 2);
}

TEST_F(TimerTest, TwoTimersFireInTheOrderTheyFallDue) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  // The timer armed first falls due last, so the expected log cannot come from the order of
  // arming.
  Arm(dlg, 2, 500);
  Arm(dlg, 1, 300);
  ASSERT_TRUE(ui.AdvanceTime(1000));
  EXPECT_THAT(dlg.Log, ElementsAre("init", "timer 1", "timer 2"));
}

TEST_F(TimerTest, OnlyTheWindowsOwnThreadMayArmOrKillItsTimers) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  EXPECT_FALSE(dlg.SetTimer(1, 500));  // this is not the dialog's thread
  EXPECT_EQ(ui.ArmedTimers(), 0u);
  Arm(dlg, 1, 500);
  // The refusal must also have no effect: the timer armed through the dialog thread is still
  // counted afterwards.
  EXPECT_FALSE(dlg.KillTimer(1));
  EXPECT_EQ(ui.ArmedTimers(), 1u);
}

TEST_F(TimerTest, ATimerDiesWithItsWindow) {
  TestDialog dlg;
  ModalRun run(ui, dlg);
  Arm(dlg, 1, 500);
  Post(dlg.Handle(), WM_CLOSE);
  EXPECT_EQ(run.Wait(), IDCANCEL);
  EXPECT_EQ(ui.ArmedTimers(), 0u);
  // Moves past the 500 ms at which the timer would have fired; with the window gone, the time must
  // still advance and the UI settle.
  EXPECT_TRUE(ui.AdvanceTime(1000));
}

TEST(UiRealClock, SleepWaitsAndTimeMovesOnItsOwn) {
  RealClock clock;
  EXPECT_TRUE(clock.Runs());
  const std::uint64_t t0 = clock.NowMs();
  clock.SleepMs(20);
  // The limit is 5 ms below the sleep to allow for coarse clock readings. There is no upper limit,
  // since a busy machine may sleep longer.
  EXPECT_GE(clock.NowMs() - t0, 15u);
}

TEST(UiManualClock, SleepEitherMovesTheTimeOrWaitsForOthersToMoveIt) {
  ManualClock advancing;
  advancing.SleepMs(1500);
  EXPECT_EQ(advancing.NowMs(), 1500u);

  ManualClock waiting(ManualClock::SleepMode::WaitsForAdvance, 100);
  std::atomic<bool> woke{false};
  std::atomic<std::uint64_t> wokeAt{0};
  std::thread sleeper([&] {
    waiting.SleepMs(1000);
    wokeAt = waiting.NowMs();
    woke = true;
  });
  // The clock is moved in small steps until the sleeper reports back. A single Advance(1000) could
  // run before the sleeper had read its start time, and it would then wait for ever.
  while (!woke.load()) {
    waiting.Advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sleeper.join();
  EXPECT_GE(wokeAt.load(), 1100u);  // it began at 100 or later

  waiting.AdvanceTo(10);  // never backwards
  EXPECT_GE(waiting.NowMs(), 1100u);
}

TEST(UiManualClock, SleepUntilStopsAtThatTimeAndNeverGoesBack) {
  struct Case {
    std::uint64_t start, until, after;
  } cases[] = {
      {100, 2600, 2600},  // the rest of the way, not the whole target again
      {100, 100, 100},
      {3000, 1200, 3000},  // already past: no wait
  };
  for (const auto& c : cases) {
    // Each row gets its own clock, since the time cannot be set back. From 100 until 2600 it moves
    // by 2500; adding the full target would end at 2700.
    ManualClock clock(ManualClock::SleepMode::Advances, c.start);
    clock.SleepUntilMs(c.until);
    EXPECT_EQ(clock.NowMs(), c.after) << c.start << " until " << c.until;
  }
}

}  // namespace
}  // namespace vk::ui::test
