// A station of several slots: one tool process per USB port ("--slots
// 1-1,1-2"), each a hidden run bound to its port with --port, followed
// through the lines it prints (its progress, its verdict and its --json
// object), restarted for the next device once the last one has left its port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::station {

// The ports of --slots: comma-separated port paths ("1-2.3"), none twice.
// Empty with `problem` set when the list is unusable.
std::vector<std::wstring> ParseSlotList(const std::wstring& text, std::wstring& problem);

enum class SlotState {
  Starting,  // its process is being started
  Waiting,   // waiting for a device on its port
  Burning,   // a job runs (Phase and Percent say where)
  Remove,    // the job has ended; waiting for its device to leave the port
  Busy,      // another process holds the port's lock; tried again later
  Stopped,   // ended for a reason a restart cannot mend (Note says which)
};

struct SlotStatus {
  std::wstring Port;
  SlotState State = SlotState::Starting;
  std::string Phase;  // the job's phase as the progress line names it
  int Percent = 0;
  std::string LastVerdict;  // "PASS", "FAIL" or empty
  std::string LastNote;
  std::string LastSerial;  // the serial number of its last job, if any
  std::uint64_t Passes = 0;
  std::uint64_t Fails = 0;
  int LastExitCode = -1;
};

// One line of a slot's process (its progress line, its verdict, its JSON
// object) into the slot's status. A verdict is counted once, by its verdict line.
void ApplySlotLine(SlotStatus& slot, std::string_view line);

// What the supervisor does when a slot's process has ended with `code`.
enum class SlotNext {
  AfterRemoval,  // a job ran: start again once its device has left the port
  Restart,       // no device came: start again at once
  RetryLater,    // the port is busy (another instance): try again after a pause
  Stop,          // configuration, command line or an unreachable bench: a restart would fail the same way
};
SlotNext NextAfterExit(int code);

// The rows of "--list --port P" that name a device on the port (those of
// other ports left out); none when the port is empty.
std::vector<std::string> DevicesOnPort(std::string_view listOutput);

// The station's view: a heading, one row per slot and the totals. `width`
// bounds the rows (0: unbounded).
std::string RenderSlots(const std::vector<SlotStatus>& slots, std::size_t width);
// One line of a slot for a log that is not a terminal.
std::string SlotLogLine(const SlotStatus& slot);
std::string_view SlotStateName(SlotState state);

}  // namespace vk::station
