// The process's console: whether the standard streams are terminals, text
// written to them, and key input for the terminal view (raw keys on a
// terminal, bytes from a pipe, Ctrl-C and SIGINT as a key of their own).
#pragma once

#include <string_view>

namespace vk::console {

enum class Stream { In, Out, Err };

bool IsTerminal(Stream stream);

// Writes UTF-8 text as it is. Windows: the standard handle, or the console
// of the parent process when the program has none; false when there is
// nowhere to write.
bool Write(Stream stream, std::string_view text);

// Keeps the standard output for Write(Stream::Out) alone (a machine-read
// result): whatever else writes to it, child processes included, goes to the
// standard error from now on. Windows: nothing to do, the tool's children
// inherit no handles.
void ReserveStandardOutput();

enum class KeyKind {
  Char,        // a printable character (Char)
  Enter,
  Escape,
  Interrupt,   // Ctrl-C typed on the terminal, or SIGINT
  InputEnded,  // the standard input has ended (given once; interrupts still come)
  Closed,      // Close() was called
};

struct Key {
  KeyKind Kind = KeyKind::Closed;
  char Char = 0;
};

// Keys from the standard input. While an object lives, SIGINT does not end
// the process but arrives as an Interrupt key; with `readKeys` the standard
// input is read too, in raw mode (no echo, no line editing, Ctrl-C as a key)
// when it is a terminal, which the destructor restores. One object at a
// time. Windows: no keys and no interrupts; Next waits for Close.
class KeyInput {
 public:
  explicit KeyInput(bool readKeys);
  ~KeyInput();
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  // Blocks until the next key; once Closed, every call returns Closed.
  Key Next();
  // Wakes Next with Closed (any thread).
  void Close();
  // Whether the input is a terminal in raw mode.
  bool Raw() const;

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace vk::console
