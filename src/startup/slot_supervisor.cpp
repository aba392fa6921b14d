#include "startup/slot_supervisor.h"

#include <atomic>
#include <chrono>
#include <optional>

#include "startup/tool_entry.h"
#include "platform/os/child_process.h"
#include "platform/os/console.h"
#include "platform/os/os.h"

namespace vk::station {

std::vector<std::wstring> SlotRunArguments(const SlotStationOptions& options, const std::wstring& port) {
  std::vector<std::wstring> args{options.Program, L"--port", port};
  if (!options.IniPath.empty()) {
    args.push_back(L"--ini");
    args.push_back(options.IniPath);
  }
  if (options.Visible) return args;
  // The longest wait: a slot that times out without a device is started again.
  args.push_back(L"--json");
  args.push_back(L"--wait");
  args.push_back(std::to_wstring(MaxWaitSeconds));
  return args;
}

std::vector<std::wstring> SlotListArguments(const SlotStationOptions& options, const std::wstring& port) {
  std::vector<std::wstring> args{options.Program, L"--list", L"--port", port};
  if (!options.IniPath.empty()) {
    args.push_back(L"--ini");
    args.push_back(options.IniPath);
  }
  return args;
}

SlotSupervisor::SlotSupervisor(SlotStationOptions options, std::function<void(std::size_t)> changed)
    : options_(std::move(options)), changed_(std::move(changed)) {
  for (const auto& port : options_.Ports) {
    SlotStatus s;
    s.Port = port;
    status_.push_back(s);
  }
  running_.assign(status_.size(), nullptr);
}

SlotSupervisor::~SlotSupervisor() {
  Stop();
  Join();
}

void SlotSupervisor::Start() {
  for (std::size_t i = 0; i < status_.size(); ++i) {
    threads_.emplace_back([this, i] { RunSlot(i); });
    // The first slot's process installs the vendor command driver that the
    // others then share: each starts once the one before has said something
    // (it is past its start-up), or after a few seconds.
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(options_.StartStaggerMs),
                   [this, i] { return stopping_ || status_[i].State != SlotState::Starting; });
  }
}

void SlotSupervisor::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (vk::os::ChildProcess* child : running_) {
    if (child != nullptr) child->Interrupt();
  }
  wake_.notify_all();
}

void SlotSupervisor::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::vector<SlotStatus> SlotSupervisor::Snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool SlotSupervisor::Pause(int ms) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  return !stopping_;
}

void SlotSupervisor::Update(std::size_t index, const std::function<void(SlotStatus&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(status_[index]);
  }
  wake_.notify_all();
  if (changed_) changed_(index);
}

// Runs one process of the slot to its end; its lines go into the slot's
// status (or into `output`). False when it could not be started.
bool SlotSupervisor::RunChild(std::size_t index, const std::vector<std::wstring>& args, std::string* output,
                              int& code) {
  vk::os::ChildProcess child;
  std::wstring error;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!child.Start(args, error)) {
      status_[index].State = SlotState::Stopped;
      status_[index].LastNote = vk::os::ToUtf8(error);
      return false;
    }
    running_[index] = &child;
  }
  std::string line;
  std::string last;
  while (child.ReadLine(line)) {
    if (output != nullptr) {
      *output += line + "\n";
      continue;
    }
    if (!line.empty() && line.front() != '{') last = line;
    Update(index, [&](SlotStatus& s) { ApplySlotLine(s, line); });
  }
  code = child.Wait();
  {
    std::lock_guard lock(mutex_);
    running_[index] = nullptr;
    if (output == nullptr) {
      status_[index].LastExitCode = code;
      if (NextAfterExit(code) == SlotNext::Stop) status_[index].LastNote = last;
    }
  }
  return true;
}

void SlotSupervisor::RunSlot(std::size_t index) {
  const std::wstring port = options_.Ports[index];
  for (;;) {
    Update(index, [](SlotStatus& s) {
      s.State = SlotState::Starting;
      s.Percent = 0;
      s.Phase.clear();
    });
    int code = -1;
    const std::uint64_t verdictsBefore = [&] {
      std::lock_guard lock(mutex_);
      return status_[index].Passes + status_[index].Fails;
    }();
    if (!RunChild(index, SlotRunArguments(options_, port), nullptr, code)) {
      if (changed_) changed_(index);
      return;
    }
    const SlotNext next = options_.Visible ? SlotNext::Stop : NextAfterExit(code);
    Update(index, [&](SlotStatus& s) {
      // A process that ended during a job without saying its verdict (it crashed, it was killed).
      if (!options_.Visible && next == SlotNext::AfterRemoval && s.Passes + s.Fails == verdictsBefore) {
        ++s.Fails;
        s.LastVerdict = "FAIL";
        s.LastSerial.clear();
        s.LastNote = "the slot's process ended with code " + std::to_string(code) + " without a verdict";
      }
      switch (next) {
        case SlotNext::Stop: s.State = SlotState::Stopped; break;
        case SlotNext::RetryLater: s.State = SlotState::Busy; break;
        case SlotNext::AfterRemoval: s.State = SlotState::Remove; break;
        case SlotNext::Restart: s.State = SlotState::Waiting; break;
      }
    });
    switch (next) {
      case SlotNext::Stop: return;
      case SlotNext::Restart:
        // A short pause: a child that cannot start at all (no window) must not
        // be started again in a tight loop.
        if (!Pause(options_.RemovalPollMs)) return;
        break;
      case SlotNext::RetryLater:
        if (!Pause(options_.BusyRetryMs)) return;
        break;
      case SlotNext::AfterRemoval:
        // The next device is started for once the port is empty, or once what
        // is on it is no longer what the job left there (a unit swapped
        // between two looks, a device re-plugged into its new firmware).
        for (std::optional<std::vector<std::string>> left;;) {
          std::string listed;
          int listCode = -1;
          if (!RunChild(index, SlotListArguments(options_, port), &listed, listCode)) return;
          if (listCode == 0) {
            const std::vector<std::string> now = DevicesOnPort(listed);
            if (now.empty() || (left && now != *left)) break;
            if (!left) left = now;
          }
          if (!Pause(options_.RemovalPollMs)) return;
        }
        break;
    }
  }
}

namespace {

// The view of every slot: redrawn in place on a terminal, else a line per
// change of a slot (progress in steps of ten percent).
class SlotScreen {
 public:
  SlotScreen(bool frames, const std::function<void(std::string_view)>& out) : frames_(frames), out_(out) {}

  void Draw(const std::vector<SlotStatus>& slots, std::size_t changed) {
    std::lock_guard lock(mutex_);
    if (frames_) {
      std::string text = RenderSlots(slots, 0);
      std::string frame;
      if (lines_ > 0) frame += "\x1b[" + std::to_string(lines_) + "A";
      lines_ = 0;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        frame += '\r';
        frame.append(text, at, end - at);
        frame += "\x1b[K\n";
        ++lines_;
        at = end + 1;
      }
      out_(frame);
      return;
    }
    if (changed >= slots.size()) return;
    SlotStatus shown = slots[changed];
    shown.Percent = shown.Percent / 10 * 10;
    const std::string line = SlotLogLine(shown);
    if (last_.size() < slots.size()) last_.resize(slots.size());
    if (last_[changed] == line) return;
    last_[changed] = line;
    out_(line);
  }

 private:
  const bool frames_;
  const std::function<void(std::string_view)>& out_;
  std::mutex mutex_;
  std::size_t lines_ = 0;
  std::vector<std::string> last_;
};

}  // namespace

int RunSlotStation(const ToolEntry& entry, const std::function<void(std::string_view)>& out,
                   const std::function<void(std::string_view)>& err, bool frames) {
  SlotStationOptions options;
  options.Program = vk::os::ModulePath();
  options.Ports = entry.CommandLine().Slots;
  options.IniPath = entry.IniPathOverride();
#ifdef _WIN32
  // One window per slot, titled with its port; hidden slots have no view here.
  options.Visible = !entry.Hidden();
#else
  if (!entry.Hidden()) {
    err("varnok-burn: --slots: the INI file " + vk::os::ToUtf8(entry.IniPath()) +
        " does not ask for hidden mode (HiddenDlg=1): each slot is a hidden run of the tool on its port\n");
    return ExitCodeConfiguration;
  }
#endif
  SlotScreen screen(frames, out);
  SlotSupervisor* self = nullptr;
  SlotSupervisor supervisor(options, [&](std::size_t index) {
    if (self != nullptr) screen.Draw(self->Snapshot(), index);
  });
  self = &supervisor;
  vk::console::KeyInput interrupts(false);
  std::atomic<bool> interrupted{false};
  std::thread watcher([&] {
    for (;;) {
      const vk::console::Key key = interrupts.Next();
      if (key.Kind == vk::console::KeyKind::Closed) return;
      if (key.Kind != vk::console::KeyKind::Interrupt) continue;
      if (!interrupted) err("varnok-burn: interrupted; each slot ends once its running job has ended\n");
      interrupted = true;
      supervisor.Stop();
    }
  });
  screen.Draw(supervisor.Snapshot(), options.Ports.size());
  supervisor.Start();
  supervisor.Join();
  interrupts.Close();
  watcher.join();
  const std::vector<SlotStatus> slots = supervisor.Snapshot();
  if (!frames) out(RenderSlots(slots, 0));
  if (interrupted) return ExitCodePass;
  // Every slot stopped on its own: the reason of the first.
  for (const auto& s : slots) {
    if (s.State == SlotState::Stopped && s.LastExitCode > 0) {
      return s.LastExitCode;
    }
  }
  return ExitCodePass;
}

}  // namespace vk::station
