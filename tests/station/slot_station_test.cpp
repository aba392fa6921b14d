// A station of several slots: the ports of --slots, what a slot's process
// says about itself, and what the supervisor does when a process ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/command_line.h"
#include "startup/slot_station.h"

namespace vk::station {
namespace {

// Feeds fixed text to the pure functions around a slot and checks what they return, so no process,
// device or clock is involved. A port list from the command line becomes the slots, and each
// printed line is then folded into one SlotStatus that carries over from job to job, which makes
// the order of the lines matter. RenderSlots turns that status into the view, NextAfterExit picks
// the next step from an exit code alone, and DevicesOnPort filters the listing that shows whether
// a port is empty.
TEST(SlotList, PortsInTheirOrder) {
  std::wstring problem;
  EXPECT_EQ(ParseSlotList(L"1-1,1-2,2-1.4", problem), (std::vector<std::wstring>{L"1-1", L"1-2", L"2-1.4"}));
  EXPECT_EQ(problem, L"");
}

struct BadList {
  const char* name;
  std::wstring text;
  // Only a fragment that must occur in the message, so the wording around it may change.
  std::wstring problemPart;
};

class SlotListRefused : public ::testing::TestWithParam<BadList> {};

TEST_P(SlotListRefused, SaysWhy) {
  std::wstring problem;
  // An empty result is the sign of refusal: one bad entry discards the whole list, even when valid
  // ports such as 1-1 stand beside it.
  EXPECT_TRUE(ParseSlotList(GetParam().text, problem).empty());
  EXPECT_NE(problem.find(GetParam().problemPart), std::wstring::npos) << problem;
}

// The name becomes part of the test's name, so it must be unique here and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SlotListRefused,
                         ::testing::Values(BadList{"Twice", L"1-1,1-2,1-1", L"1-1 is given twice"},
                                           BadList{"EmptyBetween", L"1-1,,1-2", L"an empty port"},
                                           BadList{"TrailingComma", L"1-1,", L"an empty port"},
                                           BadList{"NoDash", L"12", L"\"12\" is not a port path"},
                                           BadList{"Letters", L"1-a", L"\"1-a\" is not a port path"},
                                           BadList{"EndsInDot", L"1-2.", L"\"1-2.\" is not a port path"},
                                           BadList{"ShellText", L"1-1;rm", L"is not a port path"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(SlotCommandLine, SlotsAndWhatTheyExclude) {
  ToolCommandLine cl = ParseToolCommandLine({L"--slots", L"1-1,1-2", L"--ini", L"s.ini"});
  EXPECT_EQ(cl.Action, ToolAction::Run);
  EXPECT_EQ(cl.Slots, (std::vector<std::wstring>{L"1-1", L"1-2"}));
  // The supervisor hands each slot's process its own --port, --json and --wait, so these may not
  // be given beside --slots. A bad port list, as in 1-1,1-1, already fails here at parsing.
  for (const std::vector<std::wstring>& args :
       {std::vector<std::wstring>{L"--slots=1-1", L"--json"}, {L"--slots", L"1-1", L"--wait", L"5"},
        {L"--list", L"--slots", L"1-1"}, {L"--slots", L"1-1", L"--slots", L"1-2"}, {L"--slots"},
        {L"--slots", L"1-1,1-1"}, {L"--slots", L"1-1", L"--port", L"1-1"}}) {
    EXPECT_EQ(ParseToolCommandLine(args).Action, ToolAction::BadUsage) << args.size();
  }
}

// The lines of one burn as a slot's process prints them, and what the view makes of them.
TEST(SlotLines, FollowOneJobToItsVerdict) {
  SlotStatus s;
  s.Port = L"1-3";
  ApplySlotLine(s, "varnok-burn: waiting up to 86400 s for a device (VID 1234 PID 5678); Ctrl-C ends the wait");
  EXPECT_EQ(s.State, SlotState::Waiting);
  ApplySlotLine(s, "varnok-burn: 0% boot switch");
  EXPECT_EQ(s.State, SlotState::Burning);
  EXPECT_EQ(s.Phase, "boot switch");
  ApplySlotLine(s, "varnok-burn: 47% write");
  EXPECT_EQ(s.Percent, 47);
  EXPECT_EQ(s.Phase, "write");
  // Neither a line of the tool without a percentage nor a percentage under another prefix may move
  // the progress, so 47 stays and does not drop to 3.
  ApplySlotLine(s, "varnok-burn: something the tool says on the way");
  ApplySlotLine(s, "installer: 3% of nothing");
  EXPECT_EQ(s.Percent, 47);
  ApplySlotLine(s, "varnok-burn: PASS: Please re-plug the device");
  ApplySlotLine(s, R"({"result":"PASS","note":"x","serial_number":"VK-\"7","exit_code":0})");
  EXPECT_EQ(s.State, SlotState::Remove);
  EXPECT_EQ(s.LastVerdict, "PASS");
  EXPECT_EQ(s.LastSerial, "VK-\"7");
  // The plain line and the JSON line both report PASS, yet the job counts once.
  EXPECT_EQ(s.Passes, 1u);
  // A new percentage starts the next job on the same status, with the earlier pass still counted.
  ApplySlotLine(s, "varnok-burn: 10% erase");
  ApplySlotLine(s, "varnok-burn: FAIL: [Reason for failure] : Device not found.");
  ApplySlotLine(s, R"({"result":"FAIL","serial_number":null})");
  EXPECT_EQ(s.LastVerdict, "FAIL");
  EXPECT_EQ(s.LastNote, "[Reason for failure] : Device not found.");
  // A null serial number clears the previous job's, which would otherwise be shown beside this
  // failure.
  EXPECT_EQ(s.LastSerial, "");
  EXPECT_EQ(s.Passes, 1u);
  EXPECT_EQ(s.Fails, 1u);
  const std::string view = RenderSlots({s}, 0);
  EXPECT_NE(view.find("1 passed, 1 failed"), std::string::npos) << view;
  EXPECT_NE(view.find("1-3"), std::string::npos) << view;
  EXPECT_NE(view.find("FAIL [Reason for failure] : Device not found."), std::string::npos) << view;
  // The verdict with its note alone takes 45 characters, so a width of 40 forces the view to
  // shorten or break it. The length excludes the line feed, and text after the last line feed is
  // not measured.
  for (std::size_t at = 0, end; (end = RenderSlots({s}, 40).find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_LE(end - at, 40u);
  }
}

TEST(SlotExit, WhatFollows) {
  EXPECT_EQ(NextAfterExit(ExitCodePass), SlotNext::AfterRemoval);
  EXPECT_EQ(NextAfterExit(ExitCodeFail), SlotNext::AfterRemoval);
  // An exit code without a name here, or 137 for a process killed by signal 9, may leave a
  // half-burned device in the port, so the slot waits for its removal before it starts again.
  EXPECT_EQ(NextAfterExit(6), SlotNext::AfterRemoval);
  EXPECT_EQ(NextAfterExit(128 + 9), SlotNext::AfterRemoval);
  EXPECT_EQ(NextAfterExit(ExitCodeNoDevice), SlotNext::Restart);
  EXPECT_EQ(NextAfterExit(ExitCodeOtherInstance), SlotNext::RetryLater);
  EXPECT_EQ(NextAfterExit(ExitCodeConfiguration), SlotNext::Stop);
  EXPECT_EQ(NextAfterExit(ExitCodeUnreachable), SlotNext::Stop);
  EXPECT_EQ(NextAfterExit(ExitCodeUsage), SlotNext::Stop);
}

TEST(SlotList, DevicesOnThePort) {
  EXPECT_TRUE(DevicesOnPort("configured: VID 1234 PID 5678\nport: 1-2 (this tool burns only there)\nno device present\n")
                  .empty());
  // The port at the end of the line decides, not the IDs: the ROM-code device counts although its
  // VID differs from the configured one, and the device on 1-3 is dropped. The "port: 1-2" heading
  // is no device, and the last line counts without a line feed.
  EXPECT_EQ(DevicesOnPort("configured: VID 1234 PID 5678\nport: 1-2 (this tool burns only there)\n"
                          "* VID 1234  PID 5678  REV 0102  normal mode    the configured device  [USB]  port 1-2\n"
                          "  VID 1234  PID 5678  REV 0102  another port   another slot's (ignored)  [USB]  port 1-3\n"
                          "  VID 7A3E  PID 0069  REV 0100  ROM-code mode  taken up for a burn  [USB]  port 1-2"),
            (std::vector<std::string>{
                "* VID 1234  PID 5678  REV 0102  normal mode    the configured device  [USB]  port 1-2",
                "  VID 7A3E  PID 0069  REV 0100  ROM-code mode  taken up for a burn  [USB]  port 1-2"}));
}

}  // namespace
}  // namespace vk::station
