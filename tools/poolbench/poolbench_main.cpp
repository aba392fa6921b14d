// Line pool driver for the real-server tests and the pool's figures.
//
// usage:
//   varnok-poolbench init    --conn C --prefix P --start S [--base B] [--ignore X] [--rolling R] [--upper]
//   varnok-poolbench station --conn C --name N --count K --out FILE [--not-written-every M]
//                            [--unknown-every U] [--hold] [--retry] [--fault unlocked-upsert]
//   varnok-poolbench race    --conn C --stations S --count K --dir FOLDER [station options]
//   varnok-poolbench verify  --conn C [--first S] FILE...
//   varnok-poolbench record  --conn C --job ID [--name N] [--serial S]
//   varnok-poolbench check   --conn C --prefix P [--base B] [--ignore X] [--rolling R] [--upper]
// A station reserves and closes K numbers and writes "reserved SERIAL LEASE US" and
// "closed SERIAL LEASE STATE" lines to FILE (flushed each). --hold: reserve one number,
// print it on the standard output, and wait to be killed. --retry: a reservation that
// fails is written as "error TEXT" and tried again 100 ms later.
// race: S stations at once, then verify; prints key=value figures.
// verify: every number handed out twice must have ended "not written" before; every
// number from the pool's first to its next is in the table, each not on a device with
// its state and reason. Exit 0 when all holds, 1 otherwise.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/odbc.h"
#include "platform/os/os.h"
#include "station/advance_start_number.h"
#include "station/line_pool.h"

namespace {

using vk::station::LinePool;

std::map<std::string, std::string> opts;
std::vector<std::string> positional;

std::string Opt(const std::string& k, const std::string& d = {}) {
  auto it = opts.find(k);
  return it == opts.end() ? d : it->second;
}
long OptInt(const std::string& k, long d) { return opts.count(k) ? std::stol(opts[k]) : d; }
std::wstring W(const std::string& s) { return vk::os::FromUtf8(s); }
std::string N(const std::wstring& s) { return vk::os::ToUtf8(s); }

std::unique_ptr<LinePool> OpenPool() {
  std::wstring error;
  auto pool = LinePool::Open(W(Opt("conn")), error);
  if (!pool) std::cerr << "poolbench: " << N(error) << "\n";
  return pool;
}

int Init() {
  auto pool = OpenPool();
  if (!pool) return 2;
  vk::station::PoolSettings s;
  s.Prefix = W(Opt("prefix"));
  s.StartNumber = W(Opt("start", "1"));
  s.HexConvert = static_cast<std::int32_t>(OptInt("base", 10));
  s.HexCharIgnore = W(Opt("ignore"));
  s.RollingCode = static_cast<std::int32_t>(OptInt("rolling", 1));
  s.HexUppercase = opts.count("upper") > 0;
  const std::wstring e = pool->Init(s);
  if (!e.empty()) {
    std::cerr << "poolbench: " << N(e) << "\n";
    return 1;
  }
  return 0;
}

// The station's settings against the pool's: prints the refusal, exit 1.
int Check() {
  auto pool = OpenPool();
  if (!pool) return 2;
  vk::station::PoolSettings s;
  s.Prefix = W(Opt("prefix"));
  s.HexConvert = static_cast<std::int32_t>(OptInt("base", 10));
  s.HexCharIgnore = W(Opt("ignore"));
  s.RollingCode = static_cast<std::int32_t>(OptInt("rolling", 1));
  s.HexUppercase = opts.count("upper") > 0;
  const std::wstring e = pool->CheckSettings(s);
  if (!e.empty()) {
    std::cout << N(e) << "\n";
    return 1;
  }
  return 0;
}

// Sends one production record for job --job (the tests send it twice).
int Record() {
  auto pool = OpenPool();
  if (!pool) return 2;
  vk::station::ProductionRecord r;
  r.Time = L"2027-01-02T09:00:00Z";
  r.Station = W(Opt("name", "station"));
  r.ToolVersion = L"test";
  r.DevicePath = L"/dev/test";
  r.Serial = W(Opt("serial"));
  r.ResultCode = 0;
  r.Result = L"PASS";
  r.ImageSize = 524288;
  r.Durations.Job = 1234;
  const std::wstring e = pool->SendRecord(W(Opt("job")), r);
  if (!e.empty()) {
    std::cerr << "poolbench: " << N(e) << "\n";
    return 1;
  }
  return 0;
}

int Station() {
  const std::string name = Opt("name", "station");
  const long count = OptInt("count", 100);
  const long notWrittenEvery = OptInt("not-written-every", 0);
  const long unknownEvery = OptInt("unknown-every", 0);
  const bool retry = opts.count("retry") > 0;
  std::ofstream out(Opt("out", "/dev/null"), std::ios::app);
  std::unique_ptr<LinePool> pool;
  for (;;) {
    std::wstring error;
    pool = LinePool::Open(W(Opt("conn")), error);
    if (pool) break;
    out << "error " << N(error) << std::endl;
    if (!retry) {
      std::cerr << "poolbench: " << N(error) << "\n";
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (Opt("fault") == "unlocked-upsert") pool->SetFaultForTesting(vk::station::PoolFault::UnlockedUpsert);
  if (opts.count("hold")) {
    const auto r = pool->Reserve(W(name), L"1-1", L"/dev/held");
    if (!r.Error.empty()) {
      std::cerr << "poolbench: " << N(r.Error) << "\n";
      return 1;
    }
    out << "reserved " << N(r.Serial) << " " << r.Lease << " 0" << std::endl;
    std::cout << N(r.Serial) << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (long i = 1; i <= count;) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = pool->Reserve(W(name), W(std::to_string(i % 8)), W("/dev/" + name + "/" + std::to_string(i)));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!r.Error.empty()) {
      out << "error " << N(r.Error) << std::endl;
      if (!retry) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    out << "reserved " << N(r.Serial) << " " << r.Lease << " " << us << std::endl;
    vk::station::LedgerOutcome outcome = vk::station::LedgerOutcome::Written;
    std::wstring note;
    if (notWrittenEvery > 0 && i % notWrittenEvery == 0) {
      outcome = vk::station::LedgerOutcome::NotWritten;
      note = L"record area still erased";
    } else if (unknownEvery > 0 && i % unknownEvery == 0) {
      outcome = vk::station::LedgerOutcome::Unknown;
      note = L"device unplugged before the read-back";
    }
    // The outcome asked for goes to the file first: a station killed between
    // its closing's commit and the "closed" line still tells what it gave back.
    out << "closing " << N(r.Serial) << " " << r.Lease << " " << N(vk::station::LedgerOutcomeText(outcome)) << std::endl;
    for (;;) {
      const std::wstring e = pool->Close(r, outcome, note);
      if (e.empty()) break;
      out << "error " << N(e) << std::endl;
      if (!retry || e.find(L"no longer has") != std::wstring::npos) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out << "closed " << N(r.Serial) << " " << r.Lease << " " << N(vk::station::LedgerOutcomeText(outcome)) << std::endl;
    ++i;
  }
  return 0;
}

struct Event {
  long long Lease;
  std::string State;  // empty: never closed
};

int Verify(const std::vector<std::string>& files) {
  std::map<std::string, std::map<long long, std::string>> bySerial;  // serial -> lease -> state
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string kind, serial;
      long long lease = 0;
      ls >> kind >> serial >> lease;
      if (kind == "reserved") bySerial[serial][lease];
      if (kind == "closed" || kind == "closing") {
        std::string rest;
        std::getline(ls, rest);
        const std::size_t b = rest.find_first_not_of(' ');
        std::string state = b == std::string::npos ? std::string() : rest.substr(b);
        // A closing asked for but not seen done: its outcome, if the commit went through.
        if (kind == "closing") state = "closing " + state;
        std::string& known = bySerial[serial][lease];
        if (kind == "closed" || known.empty()) known = state;
      }
    }
  }
  long duplicates = 0, given = 0;
  for (const auto& [serial, leases] : bySerial) {
    given += static_cast<long>(leases.size());
    std::size_t i = 0;
    for (const auto& [lease, state] : leases) {
      // Every reservation of a number but its last must have given it back.
      if (++i < leases.size() && state != "not written" && state != "closing not written") {
        ++duplicates;
        std::cerr << "poolbench: " << serial << " handed out again after lease " << lease << " ("
                  << (state.empty() ? "still pending" : state) << ")\n";
      }
    }
  }
  // The table against the pool's own walk from its first number.
  auto pool = OpenPool();
  if (!pool) return 2;
  vk::os::odbc::Error e;
  auto c = vk::os::odbc::Connection::Open(W(Opt("conn")), e);
  std::vector<vk::os::odbc::Row> rows, start;
  if (!c || !c->Execute(L"SELECT serial, state, note, station, lease FROM serial_number", {}, &rows, e)) {
    std::cerr << "poolbench: " << N(e.Text) << "\n";
    return 2;
  }
  vk::station::PoolSettings ps;
  if (auto err = pool->ReadSettings(ps); !err.empty()) {
    std::cerr << "poolbench: " << N(err) << "\n";
    return 2;
  }
  std::map<std::string, std::pair<std::string, std::string>> table;
  std::map<std::string, long> byState;
  long mismatched = 0, orphaned = 0;
  for (const auto& r : rows) {
    const std::string serial = N(*r[0]), state = N(*r[1]);
    table[serial] = {state, r[2] ? N(*r[2]) : ""};
    ++byState[state];
    // What the last station was told must be what the table holds.
    auto it = bySerial.find(serial);
    if (it != bySerial.end()) {
      const auto& last = *it->second.rbegin();
      const long long lease = std::stoll(N(*r[4]));
      // A reservation whose answer was lost (the link broke at its commit)
      // leaves the number pending under a lease its station never heard of:
      // wasted, never given twice.
      const bool lostAnswer = state == "pending" && lease > last.first && !last.second.empty();
      // A closing asked for by a station killed before it saw the answer:
      // the table holds its outcome, or the number still pending.
      std::string told = last.second;
      const bool closingOnly = told.rfind("closing ", 0) == 0;
      if (closingOnly) told = told.substr(8);
      if (lostAnswer) {
        ++orphaned;
      } else if (last.first != lease || (!told.empty() && told != state && !(closingOnly && state == "pending"))) {
        ++mismatched;
        std::cerr << "poolbench: " << serial << " is " << state << " under lease " << lease << ", its station last had lease "
                  << last.first << " " << last.second << "\n";
      }
    }
  }
  for (const auto& [serial, leases] : bySerial) {
    if (!table.count(serial)) {
      ++mismatched;
      std::cerr << "poolbench: " << serial << " was handed out but is not in the table\n";
    }
  }
  // Walk from the first running part (the lowest lease's number) to the pool's next.
  std::string first = Opt("first");
  long missing = 0, noReason = 0, walked = 0;
  if (!first.empty()) {
    vk::station::StartNumberSettings f;
    f.SerialNumberBurn = true;
    f.HexUppercase = ps.HexUppercase;
    f.HexCharIgnore = ps.HexCharIgnore;
    vk::app::StartNumberValues s;
    s.HexConvert = ps.HexConvert;
    s.RollingCode = ps.RollingCode;
    s.StartNumber = W(first);
    while (s.StartNumber != ps.StartNumber && walked <= static_cast<long>(rows.size())) {
      const std::string serial = N(ps.Prefix + s.StartNumber);
      ++walked;
      auto it = table.find(serial);
      if (it == table.end()) {
        ++missing;
        std::cerr << "poolbench: gap " << serial << " is not in the table\n";
      } else if (it->second.first == "unknown" && it->second.second.empty()) {
        ++noReason;
        std::cerr << "poolbench: retired " << serial << " has no reason\n";
      }
      const auto next = vk::station::NextStartNumber(f, s);
      if (next.Status != vk::station::AdvanceStatus::Written) break;
      s.StartNumber = next.NewStartNumber;
    }
  }
  std::cout << "given=" << given << " duplicates=" << duplicates << " mismatched=" << mismatched
            << " lost_answers=" << orphaned << " walked=" << walked << " missing=" << missing
            << " retired_without_reason=" << noReason;
  for (const auto& [state, n] : byState) std::cout << " state." << (state == "not written" ? "not_written" : state) << "=" << n;
  std::cout << "\n";
  return duplicates == 0 && mismatched == 0 && missing == 0 && noReason == 0 ? 0 : 1;
}

int Race(const char* self) {
  const long stations = OptInt("stations", 8);
  const long total = OptInt("count", 10000);
  const std::string dir = Opt("dir", "/tmp");
  std::vector<pid_t> pids;
  std::vector<std::string> files;
  const auto t0 = std::chrono::steady_clock::now();
  for (long s = 0; s < stations; ++s) {
    const std::string out = dir + "/station" + std::to_string(s) + ".txt";
    std::remove(out.c_str());
    files.push_back(out);
    std::vector<std::string> args = {self, "station", "--conn", Opt("conn"), "--name", "station" + std::to_string(s),
                                     "--out", out, "--count", std::to_string(total / stations + (s < total % stations))};
    for (const char* k : {"not-written-every", "unknown-every", "fault"}) {
      if (opts.count(k)) {
        args.push_back(std::string("--") + k);
        args.push_back(opts[k]);
      }
    }
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(self, argv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  int failed = 0;
  for (pid_t p : pids) {
    int status = 0;
    waitpid(p, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<long> lat;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string kind, serial;
    long long lease;
    long us;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      if (ls >> kind >> serial >> lease >> us && kind == "reserved") lat.push_back(us);
    }
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : static_cast<double>(lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * static_cast<double>(lat.size())))]) / 1000.0;
  };
  std::printf("stations=%ld reservations=%zu failed_stations=%d seconds=%.2f throughput_per_s=%.0f "
              "latency_median_ms=%.2f latency_p99_ms=%.2f\n",
              stations, lat.size(), failed, seconds, static_cast<double>(lat.size()) / seconds, pct(0.5), pct(0.99));
  std::fflush(stdout);
  const int v = Verify(files);
  return failed == 0 && v == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: varnok-poolbench init|station|race|verify --conn C ...\n";
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      const std::string k(a.begin() + 2, a.end());
      if (k == "hold" || k == "retry" || k == "upper") {
        opts[k] = "1";
      } else if (i + 1 < argc) {
        opts[k] = argv[++i];
      }
    } else {
      positional.push_back(a);
    }
  }
  const std::string cmd = argv[1];
  if (cmd == "init") return Init();
  if (cmd == "station") return Station();
  if (cmd == "check") return Check();
  if (cmd == "record") return Record();
  if (cmd == "race") return Race(argv[0]);
  if (cmd == "verify") return Verify(positional);
  std::cerr << "poolbench: unknown command " << cmd << "\n";
  return 2;
}
