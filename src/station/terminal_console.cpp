#include "station/terminal_console.h"

#include <chrono>
#include <cctype>

#include "platform/os/os.h"
#include "station/burn_progress.h"
#include "station/burn_tool_dlg.h"
#include "station/dialog_templates.h"

namespace vk::station {

namespace {

constexpr auto kCloserPoll = std::chrono::milliseconds(100);

struct BoxButton {
  int Id;
  const char* Label;
};

// Within each box the labels start with different letters, so one typed letter picks one button.
// An unlisted type is treated as a plain OK box.
std::vector<BoxButton> ButtonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO: return {{IDYES, "Yes"}, {IDNO, "No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}};
    default: return {{IDOK, "OK"}};
  }
}

std::string ButtonLine(UINT type) {
  const int def = vk::ui::DefaultButton(type);
  std::string line;
  for (const auto& b : ButtonsOf(type)) {
    line += line.empty() ? "" : " ";
    // The default button stands in brackets and the others are padded to the same width, so a
    // Yes/No box defaulting to Yes shows [Yes] and a plain No.
    line += b.Id == def ? std::string("[") + b.Label + "]" : std::string(" ") + b.Label + " ";
  }
  return line;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // An empty line in the middle is kept, but a final newline adds no empty line: "a\n\nb\n" gives
  // a, an empty line and b.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Utf8(const std::wstring& text) { return vk::os::ToUtf8(text); }

// The job outcomes since the start, read on the dialog's thread; none while
// the main dialog does not run.
std::optional<std::string> VerdictCounts(vk::ui::HeadlessUi& ui) {
  const HWND window = MainDialogWindow(ui);
  if (!window) return std::nullopt;
  std::optional<std::string> text;
  ui.Invoke(window, [&] {
    vk::ui::App* app = vk::ui::App::Instance();
    auto* dialog = dynamic_cast<CRTQ508_Burn_ToolDlg*>(app ? app->MainWindow : nullptr);
    if (!dialog || dialog->Handle() != window) return;
    // Worded apart from the banner's "PASS"/"FAIL", which scripts look for.
    text = std::to_string(dialog->PassCount.load()) + " passed, " + std::to_string(dialog->FailCount.load()) + " failed";
  });
  return text;
}

}  // namespace

// ---- IdleCloser ----

IdleCloser::IdleCloser(vk::ui::HeadlessUi& ui) : ui_(ui) {}

IdleCloser::~IdleCloser() {
  {
    // The flag is set under the mutex so that the thread cannot test it, miss the wake-up and then
    // sleep through a full poll.
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The first call starts a thread that waits for the boot switch to end and then posts the close.
// With now set, the close is posted at once as well, whatever the switch does.
void IdleCloser::Request(bool now) {
  if (now) {
    // What is left to protect is a worker, and the dialog waits for those itself.
    if (const HWND dialog = MainDialogWindow(ui_)) ui_.Post(dialog, WM_CLOSE, 0, 0);
  }
  // Only the first request starts the thread; assigning over a thread that is still joinable would
  // end the program.
  if (requested_.exchange(true)) return;
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stop_.load()) {
      // The snapshot is taken without the lock, so the destructor can set the stop flag while the
      // dialog is being queried.
      lock.unlock();
      const auto snapshot = SnapshotStation(ui_);
      lock.lock();
      if (!snapshot) return;  // the dialog has gone
      // A device sent to its ROM-code mode comes back through the recovery,
      // which the dialog's close then waits for; close before that only
      // once nothing is under way.
      if (!snapshot->BootSwitchPending) {
        if (const HWND dialog = MainDialogWindow(ui_)) ui_.Post(dialog, WM_CLOSE, 0, 0);
        return;
      }
      wake_.wait_for(lock, kCloserPoll, [this] { return stop_.load(); });
    }
  });
}

// ---- TerminalConsole ----

TerminalConsole::TerminalConsole(vk::ui::HeadlessUi& ui, bool frames, Writer write)
    : ui_(ui), frames_(frames), write_(std::move(write)), closer_(ui) {
  // Cleared before drawing and drawn without the lock: a change that arrives during a draw sets
  // the flag again and brings another draw, while several changes before one are drawn together.
  drawer_ = std::thread([this] {
    std::unique_lock lock(drawMutex_);
    for (;;) {
      drawWake_.wait(lock, [this] { return dirty_ || stopping_; });
      // Stopping wins over a waiting change, so the last change may stay undrawn.
      if (stopping_) return;
      dirty_ = false;
      lock.unlock();
      Draw();
      lock.lock();
    }
  });
}

TerminalConsole::~TerminalConsole() { Finish(); }

void TerminalConsole::Changed() {
  {
    std::lock_guard lock(drawMutex_);
    dirty_ = true;
  }
  drawWake_.notify_all();
}

// The lock is released before the join, because the drawer needs it to see the stop flag. A second
// call returns at once, so the destructor may follow an explicit Finish.
void TerminalConsole::Finish() {
  {
    std::lock_guard lock(drawMutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  drawWake_.notify_all();
  if (drawer_.joinable()) drawer_.join();
}

int TerminalConsole::AnswerOnOpen(const vk::ui::MessageBoxRecord& box) {
  // Without a terminal the box's text is a line of its own, so a log keeps it.
  if (!frames_) write_("message: " + Utf8(box.Text) + "\n");
  // The redraw is requested before the answer is settled. Returning 0 gives no answer, and the box
  // then waits for a key.
  Changed();
  // Nobody is left to answer: take the default, as a closed input would.
  if (inputEnded_.load()) return vk::ui::DefaultButton(box.Type);
  return 0;
}

std::vector<std::string> TerminalConsole::Frame() {
  std::vector<std::string> lines;
  bool boxOpen = false;
  for (HWND w : ui_.TopLevelWindows()) {
    const auto state = ui_.State(w);
    if (!state || !state->Visible) continue;
    const std::string text = vk::ui::RenderText(ui_, w, frames_);
    if (text.empty()) return {};  // a window went while it was drawn: the dialog is ending
    for (auto& line : SplitLines(text)) lines.push_back(std::move(line));
    if (state->IsMessageBox) {
      for (const auto& b : ui_.MessageBoxes()) {
        if (b.Handle == w && b.Answer == 0) {
          lines.push_back("  " + ButtonLine(b.Type));
          boxOpen = true;
        }
      }
    }
  }
  lines.emplace_back();
  if (const auto counts = VerdictCounts(ui_)) lines.push_back("Since start: " + *counts);
  std::lock_guard lock(stateMutex_);
  if (!prompt_.empty()) {
    lines.push_back(prompt_);
  } else if (boxOpen) {
    lines.emplace_back("Enter: the default button, or a button's first letter");
  } else {
    lines.emplace_back("keys: b Burn   d Dump FW   e Erase FW   q quit");
  }
  if (!notice_.empty()) lines.push_back(notice_);
  return lines;
}

std::string TerminalConsole::StateLine() {
  const HWND dialog = MainDialogWindow(ui_);
  if (!dialog) return {};
  auto text = [&](int id) {
    const auto c = ui_.StateOf(dialog, id);
    return c ? Utf8(c->Text) : std::string();
  };
  std::string line = "status: " + text(IdStatus);
  line += " | device " + text(IdVid) + " " + text(IdPid) + " fw " + text(IdFwVersion);
  line += " | image " + text(IdImageVid) + " " + text(IdImagePid) + " fw " + text(IdImageVersion);
  const std::string serial = text(IdSerial);
  if (!serial.empty()) line += " | serial " + serial;
  if (const auto bar = ui_.StateOf(dialog, IdProgress)) {
    StationSnapshot s;
    s.ProgressLow = bar->RangeLow;
    s.ProgressHigh = bar->RangeHigh;
    s.ProgressPos = bar->Pos;
    // In steps of ten, so that a burn gives a few lines, not thousands.
    line += " | progress " + std::to_string(s.Percent() / 10 * 10) + "%";
  }
  if (const auto burn = ui_.StateOf(dialog, IdBurn)) line += burn->Enabled ? " | Burn ready" : " | Burn off";
  if (const auto banner = ui_.StateOf(dialog, IdResultBanner); banner && banner->Visible) {
    line += " | result " + Utf8(banner->Text);
  }
  if (const auto counts = VerdictCounts(ui_)) line += " | since start " + *counts;
  return line;
}

void TerminalConsole::Draw() {
  // Once the dialog has gone, the last view stays as it was.
  if (!MainDialogWindow(ui_)) return;
  if (frames_) {
    const std::vector<std::string> frame = Frame();
    // An empty frame means a window vanished during rendering. The remembered frame is kept, so
    // the next update still starts from what is on the screen.
    if (frame.empty()) return;
    std::string out;
    if (!cleared_) {
      // Moves the cursor home and clears the screen, once before the first frame. Later frames are
      // written as updates against the one remembered in shown_.
      out = "\x1b[H\x1b[2J";
      cleared_ = true;
    }
    out += vk::ui::RenderFrameUpdate(shown_, frame);
    shown_ = frame;
    if (!out.empty()) write_(out);
    return;
  }

  std::string out;
  const std::string line = StateLine();
  if (!line.empty() && line != lastLine_) {
    out += line + "\n";
    lastLine_ = line;
  }
  // Windows over the dialog, questions and notices: once each as they appear.
  std::vector<std::string> extras;
  const HWND dialog = MainDialogWindow(ui_);
  for (HWND w : ui_.TopLevelWindows()) {
    const auto state = ui_.State(w);
    if (!state || !state->Visible || w == dialog) continue;
    if (state->IsMessageBox) {
      for (const auto& b : ui_.MessageBoxes()) {
        if (b.Handle == w && b.Answer == 0) {
          extras.push_back("message: " + Utf8(b.Caption) + ": " + Utf8(b.Text) + "  " + ButtonLine(b.Type) +
                           " (Enter)");
        }
      }
    } else {
      std::string texts;
      for (const auto& c : state->Controls) {
        if (c.Visible && c.Kind == vk::ui::ControlKind::Static && !c.Text.empty()) {
          texts += ' ';
          texts += Utf8(c.Text);
        }
      }
      extras.push_back("notice:" + texts);
    }
  }
  {
    std::lock_guard lock(stateMutex_);
    if (!prompt_.empty()) extras.push_back(prompt_);
    if (!notice_.empty()) extras.push_back(notice_);
  }
  for (const auto& e : extras) {
    bool seen = false;
    // Compared with the texts of the previous draw only: a message that stays open is written
    // once, and one that goes away and comes back is written again.
    for (const auto& l : lastExtras_) seen = seen || l == e;
    if (!seen) out += e + "\n";
  }
  lastExtras_ = extras;
  if (!out.empty()) write_(out);
}

// Makes the next ordinary key the answer to this question. The old notice goes, so it cannot be
// taken for part of the prompt.
void TerminalConsole::Ask(Question q, std::string text) {
  {
    std::lock_guard lock(stateMutex_);
    question_ = q;
    prompt_ = std::move(text);
    notice_.clear();
  }
  Changed();
}

// Also ends any open question, which is why an empty text is enough to return to the normal key
// list.
void TerminalConsole::Notice(std::string text) {
  {
    std::lock_guard lock(stateMutex_);
    question_ = Question::None;
    prompt_.clear();
    notice_ = std::move(text);
  }
  Changed();
}

// True means the key was used up here and must not reach the dialog's own keys.
bool TerminalConsole::AnswerBox(const vk::console::Key& key) {
  const auto box = ui_.OpenMessageBox();
  if (!box) return false;
  int answer = 0;
  if (key.Kind == vk::console::KeyKind::Enter) {
    answer = vk::ui::DefaultButton(box->Type);
  } else if (key.Kind == vk::console::KeyKind::Escape) {
    const auto buttons = ButtonsOf(box->Type);
    answer = vk::ui::DefaultButton(box->Type);
    // Escape takes Cancel where the box has it and the default button otherwise, so a Yes/No box
    // gets its default.
    for (const auto& b : buttons) {
      if (b.Id == IDCANCEL) answer = IDCANCEL;
    }
  } else if (key.Kind == vk::console::KeyKind::Char) {
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(key.Char)));
    for (const auto& b : ButtonsOf(box->Type)) {
      if (b.Label[0] == up) answer = b.Id;
    }
  }
  // A key that fits no button is swallowed while a box is open, so "b" does not start a burn
  // behind it. An interrupt is passed on.
  if (answer == 0) return key.Kind != vk::console::KeyKind::Interrupt;
  ui_.AnswerMessageBox(box->Handle, answer);
  Changed();
  return true;
}

// Asks first while a job runs, unless already confirmed. It then answers the open boxes, requests
// the close and says so if the job is still running.
void TerminalConsole::Quit(bool confirmed) {
  const auto snapshot = SnapshotStation(ui_);
  const bool busy = snapshot && snapshot->Busy();
  if (busy && !confirmed) {
    Ask(Question::Quit, "A job is running. Quit once it has ended? [y/N]");
    return;
  }
  // Open boxes would keep their threads (and so the close) waiting.
  while (const auto box = ui_.OpenMessageBox()) {
    // An answer that is not accepted ends the loop, which would otherwise try the same box for
    // ever.
    if (!ui_.AnswerMessageBox(box->Handle, vk::ui::DefaultButton(box->Type))) break;
  }
  // Read before the request is made: the first quit waits for a pending boot switch, and a
  // repeated one posts the close at once.
  const bool again = closer_.Requested();
  closer_.Request(again);
  if (busy) Notice("Quitting once the running job has ended.");
}

// Keys are offered in a fixed order: end of input, an open question, interrupt, an open message
// box and last the dialog's keys. Moving the dialog's keys forward would let a "y" or "e" meant as
// an answer act on the device.
void TerminalConsole::OnKey(const vk::console::Key& key) {
  using vk::console::KeyKind;
  if (key.Kind == KeyKind::InputEnded) {
    // Set before the boxes are answered, so a box that opens during the loop gets its default from
    // AnswerOnOpen.
    inputEnded_.store(true);
    // Boxes open now would otherwise wait for an answer that cannot come.
    while (const auto box = ui_.OpenMessageBox()) {
      if (!ui_.AnswerMessageBox(box->Handle, vk::ui::DefaultButton(box->Type))) break;
    }
    return;
  }
  if (key.Kind == KeyKind::Closed) return;
  {
    std::lock_guard lock(stateMutex_);
    notice_.clear();
  }
  Changed();

  // Copied so that the lock is free again below, where Notice and Quit take the same mutex.
  Question question;
  {
    std::lock_guard lock(stateMutex_);
    question = question_;
  }
  if (question != Question::None) {
    // Only y or Y confirms. A second interrupt at the quit question also counts as yes; at the
    // other questions it cancels.
    const bool yes = (key.Kind == KeyKind::Char && (key.Char == 'y' || key.Char == 'Y')) ||
                     (question == Question::Quit && key.Kind == KeyKind::Interrupt);
    // This closes the question before the action runs, so a notice from the action below is not
    // wiped by it.
    Notice(yes ? "" : "Cancelled.");
    if (!yes) return;
    const HWND dialog = MainDialogWindow(ui_);
    switch (question) {
      case Question::Dump:
        // The button was enabled when the question was asked, but the device may have gone or a
        // job started since, so the click can still fail.
        if (!dialog || !ui_.Click(dialog, IdDumpFw)) Notice("Dump FW is not available now.");
        break;
      case Question::Erase:
        if (!dialog || !ui_.Click(dialog, IdEraseFw)) Notice("Erase FW is not available now.");
        break;
      case Question::Quit: Quit(true); break;
      case Question::None: break;
    }
    return;
  }

  if (key.Kind == KeyKind::Interrupt) {
    Quit(false);
    return;
  }
  if (AnswerBox(key)) return;

  const HWND dialog = MainDialogWindow(ui_);
  if (key.Kind == KeyKind::Escape) {
    Quit(false);
    return;
  }
  if (key.Kind == KeyKind::Enter) {
    // No box open: Enter closes the tip window, as its OK button does.
    for (HWND w : ui_.TopLevelWindows()) {
      const auto state = ui_.State(w);
      // The main dialog is left out; any other visible dialog that has an OK button is clicked.
      if (w != dialog && state && state->IsDialog && state->Visible && ui_.StateOf(w, IDOK)) ui_.Click(w, IDOK);
    }
    return;
  }
  if (key.Kind != KeyKind::Char) return;
  switch (std::tolower(static_cast<unsigned char>(key.Char))) {
    case 'b':
      if (!dialog || !ui_.Click(dialog, IdBurn)) {
        Notice("Burn is not available now (no device, or a job runs).");
      } else {
        Notice("");
      }
      break;
    case 'd': {
      const auto button = dialog ? ui_.StateOf(dialog, IdDumpFw) : std::nullopt;
      // Tested before asking, so the operator is not asked to confirm something that cannot start.
      // Burn has no such question and relies on the click's result.
      if (!button || !button->Enabled) {
        Notice("Dump FW is not available now (no device, or a job runs).");
      } else {
        Ask(Question::Dump, "Dump the first 72 KB of the flash to Dump.bin in the current folder? [y/N]");
      }
      break;
    }
    case 'e': {
      const auto button = dialog ? ui_.StateOf(dialog, IdEraseFw) : std::nullopt;
      if (!button || !button->Enabled) {
        Notice("Erase FW is not available now (no device, or a job runs).");
      } else {
        Ask(Question::Erase, "Erase the whole flash? The device keeps no firmware until the next burn. [y/N]");
      }
      break;
    }
    case 'q': Quit(false); break;
    default: break;
  }
}

}  // namespace vk::station
