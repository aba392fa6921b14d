// Makes a file refuse writes for the span of a test, also for a test run by
// root: the read-only attribute first, the immutable flag where that is not
// enough. Tests skip when neither holds on this machine.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/os.h"

namespace vk::station::test {

class UnwritableFile {
 public:
  explicit UnwritableFile(std::filesystem::path path) : path_(std::move(path)) {
    os::SetReadOnly(path_.wstring(), true);
    if (Writable()) {
#if !defined(_WIN32)
      immutable_ = std::system(("chattr +i '" + path_.string() + "' 2>/dev/null").c_str()) == 0;
#endif
    }
    holds_ = !Writable();
  }
  ~UnwritableFile() { Release(); }
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;

  // False when this machine lets the test write the file anyway.
  bool Holds() const { return holds_; }
  void Release() {
#if !defined(_WIN32)
    if (immutable_) std::system(("chattr -i '" + path_.string() + "' 2>/dev/null").c_str());
#endif
    immutable_ = false;
    os::SetReadOnly(path_.wstring(), false);
  }

 private:
  bool Writable() const {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    return static_cast<bool>(out);
  }

  std::filesystem::path path_;
  bool immutable_ = false;
  bool holds_ = false;
};

}  // namespace vk::station::test
