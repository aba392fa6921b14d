// Progress of a burn as the operator sees it: how many bytes the library will
// count for an image (the range of the bar), which phase a position falls in,
// and a snapshot of the station's state that a view outside the dialog (the
// hidden-mode progress line, the terminal view) can poll from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/ui/ui.h"

namespace vk::station {

// The bytes the library's progress counter moves by for a burn of `image`:
// written and read back once each. An image with a FAT header updates one
// bank on a device of the same layout: that bank, plus the counter byte
// written and read back last. Other images are written whole. (A FAT image
// on a device without FAT is written whole too; the bar then follows
// ExtendedBurnBytes once the count passes this estimate by more than
// BurnCountSlack.)
std::uint32_t ExpectedBurnBytes(std::span<const std::uint8_t> image);
// The whole-image count, for a count that went past ExpectedBurnBytes.
std::uint32_t ExtendedBurnBytes(std::span<const std::uint8_t> image);
// What a job reads besides the burn (the serial record before and after it)
// stays below this many bytes.
inline constexpr std::uint32_t BurnCountSlack = 4096;

enum class BurnPhase { Idle, BootSwitch, Driver, Erase, Write, Verify, Counter, Serial, Done };
const char* PhaseName(BurnPhase phase);

// The phase of a firmware burn from the bar's position in its range.
BurnPhase FirmwarePhase(int pos, int low, int high);

// What the station shows and does right now.
struct StationSnapshot {
  bool BootSwitchPending = false;
  bool RecoveryRunning = false;
  bool JobRunning = false;     // burn, serial-number, dump or erase thread
  int Workers = 0;             // worker threads that have not ended
  bool FirmwareJob = false;    // FWBurn on: the progress bar follows the burn
  bool Connected = false;
  int ProgressLow = 0, ProgressHigh = 100, ProgressPos = 0;
  std::wstring Status;         // "Connect Status" text
  bool BannerShown = false;
  bool Pass = false;

  // Busy: quitting now would cut a boot switch, recovery or job short.
  bool Busy() const { return BootSwitchPending || RecoveryRunning || JobRunning || Workers > 0; }
  int Percent() const;
  BurnPhase Phase() const;
};

// The main dialog's window while it runs, else null.
HWND MainDialogWindow(vk::ui::HeadlessUi& ui);

// Takes the snapshot on the dialog's thread. None when the main dialog is
// not running (before it starts, after it ended).
std::optional<StationSnapshot> SnapshotStation(vk::ui::HeadlessUi& ui);

// The progress line of hidden mode on the standard error: percent and phase
// ("boot switch", "driver", "erase", "write", "verify", "counter"). On a
// terminal one line rewritten in place; otherwise a line whenever the phase
// changes or the percentage passes a multiple of ten.
class ProgressLine {
 public:
  using Writer = std::function<void(std::string_view)>;
  ProgressLine(vk::ui::HeadlessUi& ui, bool terminal, Writer write,
               std::chrono::milliseconds period = std::chrono::milliseconds(200));
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Ends the polling (and the rewritten line).
  void Stop();
  // One look at the station: writes what changed (the polling thread calls it).
  void Poll();
  // Writes the text of a snapshot (tests call it directly).
  void Show(const StationSnapshot& snapshot);

 private:
  vk::ui::HeadlessUi& ui_;
  const bool terminal_;
  Writer write_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool open_ = false;  // a rewritten line is on the terminal
  BurnPhase lastPhase_ = BurnPhase::Idle;
  int lastStep_ = -1;
  std::string lastText_;
  std::thread thread_;
};

}  // namespace vk::station
