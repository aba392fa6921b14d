// Serial ledger look-up benchmark (not a test): writes a ledger of N lines
// as a long-running station leaves it (a pending line and its outcome per
// job, a device path as the bench names it) and times LookUpSerial on it,
// for a number that is not in it (every line read) and for the last one.
//
// usage: varnok-ledgerbench [--lines N] [--runs R] [--dir FOLDER] [--keep]
//   --keep: leave the ledger in FOLDER and use it again when it is there
// prints key=value lines: lines, bytes, and per look-up its state, the best and median wall
// time and the best processor time in ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "station/serial_ledger.h"

namespace {

struct Timing {
  double WallMs = 0, CpuMs = 0;
};

// Wall time, and the processor time of the process (user and system), which
// other load on the machine disturbs less.
Timing TimeLookUp(const std::wstring& path, const std::wstring& serial, vk::station::LedgerState& state) {
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu = std::clock();
  state = vk::station::LookUpSerial(path, serial);
  Timing t;
  t.CpuMs = 1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  t.WallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return t;
}

const char* StateName(vk::station::LedgerState state) {
  switch (state) {
    case vk::station::LedgerState::Free:
      return "free";
    case vk::station::LedgerState::Written:
      return "written";
    case vk::station::LedgerState::Unknown:
      return "unknown";
    case vk::station::LedgerState::Unreadable:
      return "unreadable";
    default:
      return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  long lines = 1000000;
  int runs = 5;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "vk-ledgerbench";
  bool keep = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--keep") {
      keep = true;
      --i;
    } else if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: varnok-ledgerbench [--lines N] [--runs R] [--dir FOLDER] [--keep]\n");
      return 2;
    } else if (key == "--lines") lines = std::atol(argv[i + 1]);
    else if (key == "--runs") runs = std::atoi(argv[i + 1]);
    else if (key == "--dir") dir = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: varnok-ledgerbench [--lines N] [--runs R] [--dir FOLDER] [--keep]\n");
      return 2;
    }
  }
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "SerialLedger.csv";
  if (!keep || !std::filesystem::exists(file)) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "Time,Serial number,Device path,Firmware version,Job,Outcome\r\n";
    char line[256];
    for (long i = 0; i < lines; ++i) {
      const long job = i / 2;
      std::snprintf(line, sizeof line,
                    "2027-01-02T%02ld:%02ld:%02ldZ,VK-%07ld,\\\\?\\usb#vid_7a3e&pid_0069#6&1a2b3c%02lx&0&1#"
                    "{a5dcbf10-6530-11d2-901f-00c04fb951ed},0102,firmware,%s\r\n",
                    job / 3600 % 24, job / 60 % 60, job % 60, job, job % 256, i % 2 == 0 ? "pending" : "written");
      out << line;
    }
  }
  const std::wstring path = file.wstring();
  wchar_t last[32];
  std::swprintf(last, 32, L"VK-%07ld", lines / 2 - 1);
  struct Probe {
    const char* name;
    std::wstring serial;
  } probes[] = {{"absent", L"VK-X"}, {"last", last}};
  std::printf("lines=%ld\nbytes=%llu\n", lines, static_cast<unsigned long long>(std::filesystem::file_size(file)));
  for (const Probe& p : probes) {
    std::vector<double> wall, cpu;
    vk::station::LedgerState state{};
    for (int r = 0; r < runs; ++r) {
      const Timing t = TimeLookUp(path, p.serial, state);
      wall.push_back(t.WallMs);
      cpu.push_back(t.CpuMs);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%s_state=%s\n%s_best_ms=%.1f\n%s_median_ms=%.1f\n%s_cpu_best_ms=%.1f\n", p.name, StateName(state),
                p.name, wall.front(), p.name, wall[wall.size() / 2], p.name, cpu.front());
  }
  if (!keep) std::filesystem::remove(file);
  return 0;
}
