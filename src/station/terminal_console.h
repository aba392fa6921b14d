// The native tool's terminal view of the headless dialog and its keys:
//   b        Burn (as the button)
//   d / e    Dump FW / Erase FW, after a y/N question
//   q, Esc   quit; while a job runs only after a y/N question, and then only
//            once the job has ended (a burn is never cut off)
//   Ctrl-C   as q (a second one answers the question with yes)
//   Enter    answers the open message box with its default button (a
//            button's first letter picks that button), else closes the tip
// On a terminal the view is redrawn in place, line by line where it changed;
// otherwise one line is printed per change of state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/console.h"
#include "platform/ui/ui.h"

namespace vk::station {

// Closes the main dialog once no boot switch, recovery or job is under way
// (the dialog itself defers a close while a worker runs). Returns at once;
// the wait runs on a thread of its own, which the returned object joins.
class IdleCloser {
 public:
  explicit IdleCloser(vk::ui::HeadlessUi& ui);
  ~IdleCloser();
  IdleCloser(const IdleCloser&) = delete;
  IdleCloser& operator=(const IdleCloser&) = delete;
  // Starts waiting (once); `now`: close at once, leaving only the workers'
  // deferral (for a boot switch that never completes).
  void Request(bool now = false);
  bool Requested() const { return requested_.load(); }

 private:
  vk::ui::HeadlessUi& ui_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

class TerminalConsole {
 public:
  using Writer = std::function<void(std::string_view)>;
  // `frames`: an ANSI terminal (redrawn in place); else one line per change.
  TerminalConsole(vk::ui::HeadlessUi& ui, bool frames, Writer write);
  ~TerminalConsole();
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  // Something shown may have changed (any thread; never blocks).
  void Changed();
  // A key from the operator.
  void OnKey(const vk::console::Key& key);
  // For the message-box responder: 0 to leave the box to the keys, or the
  // default button once the input has ended.
  int AnswerOnOpen(const vk::ui::MessageBoxRecord& box);
  // Draws what is left and stops drawing.
  void Finish();

  // What the view shows now (for tests): the frame's lines.
  std::vector<std::string> Frame();
  // The one-line state summary printed when there are no frames.
  std::string StateLine();

 private:
  enum class Question { None, Dump, Erase, Quit };
  void Draw();
  void Ask(Question q, std::string text);
  void Notice(std::string text);
  void Quit(bool confirmed);
  bool AnswerBox(const vk::console::Key& key);

  vk::ui::HeadlessUi& ui_;
  const bool frames_;
  Writer write_;
  IdleCloser closer_;

  std::mutex stateMutex_;  // question_, prompt_, notice_
  Question question_ = Question::None;
  std::string prompt_;
  std::string notice_;
  std::atomic<bool> inputEnded_{false};

  std::mutex drawMutex_;
  std::condition_variable drawWake_;
  bool dirty_ = true;
  bool stopping_ = false;
  std::vector<std::string> shown_;  // frames: the lines on screen
  bool cleared_ = false;
  std::string lastLine_;            // lines: the last state line
  std::vector<std::string> lastExtras_;
  std::thread drawer_;
};

}  // namespace vk::station
