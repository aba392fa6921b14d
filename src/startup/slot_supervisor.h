// The processes of a station of several slots: one tool process per port,
// each followed on its own thread, restarted for the next device, and all of
// them interrupted (and waited for) when the station ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "startup/slot_station.h"

namespace vk::os {
class ChildProcess;
}

namespace vk::station {

struct SlotStationOptions {
  std::wstring Program;  // the tool itself
  std::vector<std::wstring> Ports;
  std::wstring IniPath;  // --ini as given (empty: the one beside the tool)
  // Seconds between two looks whether a burned device has left its port, and
  // before a busy port is tried again.
  int RemovalPollMs = 500;
  // Each slot a visible window of its own (the Windows tool): it runs until
  // its operator closes it and is not started again.
  bool Visible = false;
  int BusyRetryMs = 3000;
  // The longest wait before the next slot's first start (see Start).
  int StartStaggerMs = 3000;
};

// The arguments of a slot's process and of its look at the port.
std::vector<std::wstring> SlotRunArguments(const SlotStationOptions& options, const std::wstring& port);
std::vector<std::wstring> SlotListArguments(const SlotStationOptions& options, const std::wstring& port);

class ToolEntry;
// `--slots`: runs the station until Ctrl-C (or until every slot has stopped)
// and returns the exit code; the view goes to `out`, drawn in place when
// `frames`, else one line per change of a slot.
int RunSlotStation(const ToolEntry& entry, const std::function<void(std::string_view)>& out,
                   const std::function<void(std::string_view)>& err, bool frames);

class SlotSupervisor {
 public:
  // `changed(index)` is called (under no lock of the supervisor) after slot
  // `index` has changed; Snapshot gives the state to draw.
  SlotSupervisor(SlotStationOptions options, std::function<void(std::size_t)> changed);
  ~SlotSupervisor();
  SlotSupervisor(const SlotSupervisor&) = delete;
  SlotSupervisor& operator=(const SlotSupervisor&) = delete;

  void Start();
  // Asks every slot to end: a waiting process ends at once, a burning one
  // once its job has ended; no slot starts again.
  void Stop();
  // Blocks until every slot's thread has ended (after Stop, or once each stopped on its own).
  void Join();
  std::vector<SlotStatus> Snapshot() const;

 private:
  struct Slot;
  void RunSlot(std::size_t index);
  // Sleeps up to `ms`; false when the station is ending.
  bool Pause(int ms);
  void Update(std::size_t index, const std::function<void(SlotStatus&)>& change);
  bool RunChild(std::size_t index, const std::vector<std::wstring>& args, std::string* output, int& code);

  SlotStationOptions options_;
  std::function<void(std::size_t)> changed_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<SlotStatus> status_;
  std::vector<vk::os::ChildProcess*> running_;
  std::vector<std::thread> threads_;
};

}  // namespace vk::station
