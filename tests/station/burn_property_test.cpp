// The burn-safety property of the station's firmware job with serial numbers
// on, end to end in one process: a device in one of several states, one bench
// fault for the job, then the fault cleared, the device plugged in again and
// its whole flash judged against a model of the correct result.
//
//  * the device boots, in normal mode, the old firmware or the new one (a
//    plain device rewritten from address 0 has no second copy: a fault there
//    may leave it in ROM-code mode, from which the recovery burns it again);
//  * nothing outside the new bank, flash bytes 2 and 0x14 and the serial
//    record area changes; a record the device held stays as it was;
//  * PASS only with the new bank exactly the image's bank under the next
//    counter and a serial number on the device: the new record written exactly
//    into an erased area, or a whole record of the device's own kept; a burned
//    firmware without a serial number is a FAIL whose note says so;
//  * no serial number on two devices; "StartNumber" advances only when the
//    device holds the number or the number is retired (the ledger says
//    unknown, the note names it), and a retired number is never handed out
//    again; the ledger's last word agrees with the device.
//
// A seeded slice runs in the suite. VK_PROPERTY_BURNS=N runs about N faulted
// jobs (VK_PROPERTY_SEED picks other fault points and seeds).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "serial_test_util.h"
#include "station/serial_job_texts.h"
#include "station/serial_ledger.h"
#include "station_jobs_fixture.h"

namespace vk::station::test {
namespace {

constexpr std::uint16_t OldVersion1 = 0x0101;  // the device's bank 1 (and a plain device's firmware)
constexpr std::uint16_t OldVersion2 = 0x0102;  // the device's bank 2
constexpr std::uint16_t NewVersion = 0x0200;
constexpr std::uint32_t Bank1 = 0x2000;
constexpr std::uint32_t Bank2 = 0x4000;
constexpr std::uint32_t BankSize = 0x2000;
constexpr std::uint32_t FlashBytes = bench::kFlashSize;
const std::wstring Prefix = L"VK-";
const std::wstring PassNote = L"Please re-plug the device to implement the function and perform the next update FW !!!";

// Small banks low in the flash keep every job short.
bench::FirmwareSpec Layout(std::uint8_t c1, std::uint8_t c2, std::uint16_t v1, std::uint16_t v2, std::uint32_t seed1,
                           std::uint32_t seed2) {
  bench::FirmwareSpec s;
  s.bank1 = {Bank1, BankSize, c1, true, bench::MakeIdentity(DevVid, DevPid, v1), 0x0100, 0x0100, seed1};
  s.bank2 = {Bank2, BankSize, c2, true, bench::MakeIdentity(DevVid, DevPid, v2), 0x0100, 0x0100, seed2};
  s.region3 = {0x11, 0x6000, 0x1000};
  s.region4 = {0x12, 0x7000, 0x1000};
  s.region5 = {0x13, 0, 0};
  return s;
}

// The BIN image: the image rules choose its bank 2 (counter 2 over 1).
const std::vector<std::uint8_t>& Image() {
  static const std::vector<std::uint8_t> image = bench::BuildFirmware(Layout(0x01, 0x02, NewVersion, NewVersion, 33, 44));
  return image;
}
constexpr std::uint32_t ImageBankStart = Bank2;

// What the device's sector 0 holds for a serial number.
enum class Record {
  Erased,    // record area, byte 2 and byte 0x14 as shipped
  Held,      // a record of its own, and bytes 2 and 0x14 as a record leaves them
  MarkOnly,  // bytes 2 and 0x14 set, the record area erased (an earlier record write that never came)
  Part,      // the first bytes of another number's record (an earlier job cut short)
};

struct DeviceState {
  const char* name;
  bool plain;          // firmware from address 0, no FAT header
  std::uint8_t c1, c2;
  bool bank2Erased;    // bank 2 never written
  Record record;
  // A record area that is not erased stays as it is: a bank update cannot erase sector 0.
  bool Keeps() const { return record == Record::Held || record == Record::Part; }
};

const DeviceState States[] = {
    {"bank 1 current", false, 0x01, 0xFF, true, Record::Erased},
    {"bank 2 current", false, 0x03, 0x04, false, Record::Erased},
    {"counters FE/FD", false, 0xFE, 0xFD, false, Record::Erased},
    {"counters FE/01", false, 0xFE, 0x01, false, Record::Erased},
    {"counters FD/FE", false, 0xFD, 0xFE, false, Record::Erased},
    {"record held", false, 0x03, 0x04, false, Record::Held},
    {"mark set, no record", false, 0x01, 0xFF, true, Record::MarkOnly},
    {"part of a record", false, 0xFE, 0x01, false, Record::Part},
    {"plain firmware", true, 0, 0, false, Record::Erased},
};
constexpr int Bank1Current = 0;
constexpr int CountersFeFd = 2;
constexpr int CountersFdFe = 4;
constexpr int RecordHeld = 5;
constexpr int PartOfRecord = 7;
constexpr int StateCount = static_cast<int>(std::size(States));

std::uint8_t NextCounter(std::uint8_t c) { return c >= 0xFE ? 1 : static_cast<std::uint8_t>(c + 1); }

std::wstring NextDecimal(std::wstring s) {
  for (std::size_t i = s.size(); i > 0; --i) {
    if (s[i - 1] != L'9') {
      ++s[i - 1];
      return s;
    }
    s[i - 1] = L'0';
  }
  return L"1" + s;
}

std::string Hex(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t n) {
  std::ostringstream o;
  for (std::size_t i = from; i < from + n && i < bytes.size(); ++i) {
    static const char* digits = "0123456789ABCDEF";
    o << digits[bytes[i] >> 4] << digits[bytes[i] & 15] << (i + 1 < from + n ? " " : "");
  }
  return o.str();
}

struct FaultCase {
  std::string kind;  // the fault kind, for the counts
  std::string what;  // the fault in full, for a report
  int state = 0;
  bench::FaultPlan plan;
};

std::string Describe(const bench::FaultPlan& p) {
  std::ostringstream o;
  if (p.unplugAtTransfer) o << " --unplug-at-transfer " << p.unplugAtTransfer;
  if (p.unplugAfterUs) o << " --unplug-after-ms " << p.unplugAfterUs / 1000;
  if (p.failAtTransfer) o << " --fail-at-transfer " << p.failAtTransfer;
  const bool seeded = p.failProbability > 0 || p.timeoutProbability > 0 || p.shortReadProbability > 0 ||
                      p.bitFlipProbability > 0;
  if (seeded) o << " --seed " << p.seed;
  if (p.failProbability > 0) o << " --fail-prob " << p.failProbability;
  if (p.timeoutProbability > 0) o << " --timeout-prob " << p.timeoutProbability;
  if (p.shortReadProbability > 0) o << " --short-read-prob " << p.shortReadProbability;
  if (p.bitFlipProbability > 0) o << " --bit-flip-prob " << p.bitFlipProbability;
  if (p.writesIgnored) o << " --writes-ignored";
  if (p.partialWriteBytes) o << " --partial-write " << p.partialWriteBytes;
  for (std::uint32_t a : p.stuckAddresses) o << " --stuck 0x" << std::hex << a << std::dec;
  if (p.eraseNeverEnds) o << " --erase-never-ends";
  if (p.eraseTimeFactor != 1.0) o << " --erase-factor " << p.eraseTimeFactor;
  return o.str().empty() ? " (none)" : o.str();
}

// What one job left, as judged after the device came back.
struct Verdict {
  bool pass = false;
  bool firmwareRight = false;
  bool serialRight = false;
  bool holdsNumber = false;
  bool bootsNormal = false;
  std::uint16_t revision = 0;
};

class BurnProperty : public StationJobsTest {
 protected:
  void SetUp() override {
    StationJobsTest::SetUp();
    WriteBin(Image());
    SetStartNumber(L"0001");
  }

  std::vector<std::uint8_t> DeviceFlash(const DeviceState& s, int runNo) {
    std::vector<std::uint8_t> flash;
    if (s.plain) {
      flash = bench::BuildFirmware(PlainFirmware(OldVersion1, true));
    } else {
      bench::FirmwareSpec spec = Layout(s.c1, s.c2, OldVersion1, OldVersion2, 11, 22);
      if (s.record == Record::Held) spec.serialRecord = SerialRecordOf(L"OLD-" + std::to_wstring(runNo));
      if (s.record == Record::Part) {
        const auto other = SerialRecordOf(Prefix + L"9" + std::to_wstring(runNo));
        spec.serialRecord.assign(other.begin(), other.begin() + 7);
      }
      flash = bench::BuildFirmware(spec);
      if (s.bank2Erased) std::fill(flash.begin() + Bank2, flash.begin() + Bank2 + BankSize, 0xFF);
      if (s.record != Record::Erased) {
        flash[SerialMarkAddress] = SerialMarkValue;
        flash[SerialFlagsAddress] &= static_cast<std::uint8_t>(~SerialFlagsClear);
      }
    }
    flash.resize(FlashBytes, 0xFF);
    return flash;
  }

  // The INI file; after a refusal, the operator's new "StartNumber".
  void SetStartNumber(const std::wstring& start) {
    WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", os::ToUtf8(Prefix)}, {"StartNumber", os::ToUtf8(start)},
              {"RollingCode", "1"}});
  }

  std::wstring LastLedgerOutcome(const std::wstring& serial) {
    std::wstring outcome;
    for (const auto& line : LedgerLines(dir)) {
      if (line.size() >= 6 && line[1] == serial) outcome = line[5];
    }
    return outcome;
  }

  void Violation(const FaultCase& c, const std::string& what, const std::string& detail) {
    ++violations[what];
    ADD_FAILURE() << what << ": device \"" << States[c.state].name << "\", fault" << c.what << "\n  " << detail;
  }

  // Runs one firmware job on a fresh device in state `c.state` with the fault
  // of `c`, and judges it.
  Verdict RunOne(const FaultCase& c) {
    Verdict v;
    const DeviceState& s = States[c.state];
    int runNo = 0;
    std::wstring start, serial, note;
    std::vector<std::uint8_t> record, before, after;
    for (int attempt = 0;; ++attempt) {
      runNo = ++runs;
      start = IniValue(L"StartNumber");
      serial = Prefix + start;
      record = SerialRecordOf(serial);
      before = DeviceFlash(s, runNo);

      const bench::DeviceId id = bench.AddDevice();
      EXPECT_TRUE(bench.LoadFlash(id, 0, before));
      EXPECT_TRUE(bench.Plug(id));
      Start();
      if (dialog->Connected.load() != 1) {
        Violation(c, "not connected", "the dialog did not connect to the device before the job");
        return v;
      }
      const std::uint64_t t0 = bench.NowUs();
      EXPECT_TRUE(bench.SetFaults(id, c.plan));
      RunJob();
      lastTransfers = bench.Status(id)->transfers;
      lastDurationUs = bench.NowUs() - t0;
      v.pass = Text(IdResultBanner) == L"PASS";
      note = TipText(IdTipMessage);
      run.reset();
      dialog.reset();
      bench.ClearFaults(id);
      bench.Unplug(id);
      devlib::ResetLibraryStateForTest();

      EXPECT_TRUE(bench.Plug(id));
      const auto status = bench.Status(id);
      v.bootsNormal = status && status->present && status->mode == bench::Mode::Normal;
      v.revision = v.bootsNormal ? status->revision : 0;
      after = bench.DumpFlash(id, 0, FlashBytes);
      bench.Unplug(id);
      bench.RemoveDevice(id);

      // A number the ledger holds back is refused before anything is written;
      // the operator then sets a new "StartNumber" and plugs the next device.
      if (note.find(L"Set a new \"StartNumber\"") == std::wstring::npos) break;
      ++refusals;
      if (v.pass || after != before || IniValue(L"StartNumber") != start) {
        Violation(c, "a refused job changed something", "note \"" + os::ToUtf8(note) + "\"");
      }
      if (attempt == 2) {
        Violation(c, "refused again after a new StartNumber", "note \"" + os::ToUtf8(note) + "\"");
        return v;
      }
      SetStartNumber(NextDecimal(start));
    }

    const std::vector<std::uint8_t> area(after.begin() + SerialRecordAddress,
                                         after.begin() + SerialRecordAddress + SerialRecordAreaBytes);
    v.holdsNumber = std::equal(record.begin(), record.end(), area.begin());
    // The FAIL of a job whose firmware burned and whose device holds no serial number.
    const bool firmwareOnly = !v.pass && note.rfind(L"Firmware burned, ", 0) == 0;
    std::ostringstream detail;
    detail << "verdict " << (v.pass ? "PASS" : "FAIL") << ", note \"" << os::ToUtf8(note) << "\", serial "
           << os::ToUtf8(serial) << (v.holdsNumber ? " on the device" : " not on the device") << ", boots "
           << (v.bootsNormal ? "normal " + std::to_string(v.revision) : std::string("no firmware"))
           << ", record area " << Hex(area, 0, 24) << ", byte 2 " << Hex(after, 2, 1) << ", byte 0x14 "
           << Hex(after, 0x14, 1);

    // The expected flash: a plain device gets the image (with the record) from
    // address 0; a bank update gets the image's bank under the next counter.
    std::uint16_t oldVersion = OldVersion1;
    bool intact = true;
    if (s.plain) {
      std::vector<std::uint8_t> expected = Image();
      std::copy(record.begin(), record.end(), expected.begin() + SerialRecordAddress);
      expected[SerialMarkAddress] = SerialMarkValue;
      expected[SerialFlagsAddress] &= static_cast<std::uint8_t>(~SerialFlagsClear);
      expected.resize(FlashBytes, 0xFF);
      v.firmwareRight = v.serialRight = after == expected;
      if (v.firmwareRight) ++resultKinds["plain: image and record exact"];
    } else {
      const int current = bench::NewestBank(s.c1, s.c2);
      oldVersion = current == 1 ? OldVersion1 : OldVersion2;
      const std::uint32_t target = current == 1 ? Bank2 : Bank1;
      std::vector<std::uint8_t> bank(Image().begin() + ImageBankStart, Image().begin() + ImageBankStart + BankSize);
      bank[bench::kCounterOffset] = NextCounter(current == 1 ? s.c1 : s.c2);
      v.firmwareRight = std::equal(bank.begin(), bank.end(), after.begin() + target);
      detail << ", target counter " << Hex(after, target + bench::kCounterOffset, 1);

      auto serialByte = [](std::uint32_t a) {
        return a == SerialMarkAddress || a == SerialFlagsAddress ||
               (a >= SerialRecordAddress && a < SerialRecordAddress + SerialRecordAreaBytes);
      };
      for (std::uint32_t a = 0; a < FlashBytes; ++a) {
        if ((a >= target && a < target + BankSize) || serialByte(a)) continue;
        if (after[a] != before[a]) {
          intact = false;
          Violation(c, "changed outside the new bank",
                    detail.str() + "; first change at 0x" + Hex({static_cast<std::uint8_t>(a >> 16),
                                                                 static_cast<std::uint8_t>(a >> 8),
                                                                 static_cast<std::uint8_t>(a)},
                                                                0, 3) +
                        ": " + Hex(before, a, 1) + " -> " + Hex(after, a, 1));
          break;
        }
      }
      const bool serialUnchanged = after[SerialMarkAddress] == before[SerialMarkAddress] &&
                                   after[SerialFlagsAddress] == before[SerialFlagsAddress] &&
                                   std::equal(area.begin(), area.end(), before.begin() + SerialRecordAddress);
      if (!v.pass && !firmwareOnly && !serialUnchanged) {
        // A bank update writes the record only after the new bank is verified.
        Violation(c, "serial bytes changed by a failed job", detail.str());
      }
      if (s.Keeps()) {
        v.serialRight = serialUnchanged;
        if (!serialUnchanged) Violation(c, "held record changed", detail.str());
      } else {
        std::vector<std::uint8_t> wanted(SerialRecordAreaBytes, 0xFF);
        std::copy(record.begin(), record.end(), wanted.begin());
        v.serialRight = area == wanted && after[SerialMarkAddress] == SerialMarkValue &&
                        after[SerialFlagsAddress] ==
                            static_cast<std::uint8_t>(before[SerialFlagsAddress] & ~SerialFlagsClear);
      }
    }

    // The device boots, and what it boots agrees with the verdict.
    const bool bootsOldOrNew = v.bootsNormal && (v.revision == oldVersion || v.revision == NewVersion);
    if (!bootsOldOrNew) {
      if (s.plain && !v.bootsNormal && !v.pass) {
        ++resultKinds["plain: left in ROM-code mode (recoverable)"];
      } else {
        ++unbootable;
        Violation(c, "unbootable", detail.str());
      }
    }
    if (v.pass && v.bootsNormal && v.revision != NewVersion) Violation(c, "PASS on the old firmware", detail.str());

    // PASS: the firmware exactly right and a serial number on the device. A
    // FAIL that says the firmware burned must have burned it.
    if (v.pass && !(v.firmwareRight && intact)) {
      ++falsePass;
      Violation(c, "false PASS", detail.str());
    } else if (v.pass && (!v.serialRight || s.record == Record::Part)) {
      ++falsePass;
      Violation(c, "false PASS (serial record)", detail.str());
    } else if (v.pass) {
      const bool kept = note.find(L"Old serial number kept") != std::wstring::npos;
      if (s.Keeps() ? !kept : note != PassNote) Violation(c, "PASS note", detail.str());
    }
    if (firmwareOnly) {
      if (!(v.firmwareRight && intact)) Violation(c, "firmware said burned, it is not", detail.str());
      const bool retiredNote = note.find(L"retired") != std::wstring::npos;
      if (v.holdsNumber && !retiredNote) Violation(c, "serial number said not written, it is", detail.str());
      ++resultKinds[std::all_of(area.begin(), area.end(), [](auto b) { return b == 0xFF; })
                        ? "FAIL, firmware burned, no serial number: record area erased"
                        : "FAIL, firmware burned, no serial number: record area not erased"];
    }
    if (v.pass && v.serialRight) ++resultKinds["PASS, firmware and serial number exact"];
    if (!v.pass) ++resultKinds[v.bootsNormal && v.revision == NewVersion ? "FAIL, new firmware booting"
                                                                          : "FAIL, old firmware kept"];

    // The serial number: never on two devices, StartNumber and ledger as the device says.
    // A number counts as on a device when its whole record is there; a part of
    // one is what the ledger calls unknown.
    const std::wstring held = DecodeSerialRecord(area);
    std::vector<std::uint8_t> heldRecord;
    const bool whole = !held.empty() && BuildSerialRecord(held, heldRecord) == SerialRecordStatus::Ok &&
                       std::equal(heldRecord.begin(), heldRecord.end(), area.begin());
    if (whole && held.rfind(Prefix, 0) == 0) {
      if (held != serial) Violation(c, "another number on the device", detail.str() + ", holds " + os::ToUtf8(held));
      if (!numbersOnDevices.insert(held).second) {
        ++duplicates;
        Violation(c, "duplicate serial number", detail.str());
      }
    }
    const std::wstring nowStart = IniValue(L"StartNumber");
    const bool advanced = nowStart != start;
    const std::wstring outcome = LastLedgerOutcome(serial);
    detail << ", StartNumber " << os::ToUtf8(start) << " -> " << os::ToUtf8(nowStart) << ", ledger \""
           << os::ToUtf8(outcome) << "\"";
    // A retired number moves "StartNumber" on too, and the note names it.
    const bool retired = outcome == L"unknown" && note.find(serial) != std::wstring::npos;
    if (advanced && ((!v.holdsNumber && !retired) || nowStart != NextDecimal(start))) {
      ++startNumberMismatches;
      Violation(c, "StartNumber advanced without the number on the device", detail.str());
    }
    if ((v.holdsNumber || outcome == L"unknown") && !advanced) {
      ++startNumberMismatches;
      Violation(c, "number used or retired, StartNumber not advanced", detail.str());
    }
    if (outcome == L"unknown" && !v.holdsNumber) ++resultKinds["number retired, StartNumber moved on"];
    bool ledgerAgrees = false;
    if (outcome.empty()) {
      ledgerAgrees = !v.holdsNumber;  // refused before anything was burned
    } else if (outcome == L"written") {
      ledgerAgrees = v.holdsNumber;
    } else if (outcome == L"not written") {
      // Nothing of the number: an erased area stays erased, a held record stays.
      ledgerAgrees = !v.holdsNumber && (s.plain || s.Keeps() || std::all_of(area.begin(), area.end(), [](auto b) {
                                          return b == 0xFF;
                                        }));
    } else {
      ledgerAgrees = outcome == L"unknown";
    }
    if (!ledgerAgrees) Violation(c, "ledger disagrees with the device", detail.str());
    if (outcome == L"unknown") ++resultKinds["ledger: unknown"];
    if (verbose) std::printf("[ burn property ] #%d %s,%s: %s\n", runNo, States[c.state].name, c.what.c_str(),
                             detail.str().c_str());
    ++byKind[c.kind];
    ++byResult[v.pass ? "PASS" : "FAIL"];
    return v;
  }

  // A clean job on each state: its transfers and time place the fault points.
  void Probe() {
    for (int s = 0; s < StateCount; ++s) {
      FaultCase c{"none", " (none)", s, {}};
      const Verdict v = RunOne(c);
      // Part of another number's record is no serial number: the firmware burns, the job fails.
      if (States[s].record == Record::Part) {
        EXPECT_TRUE(!v.pass && v.firmwareRight) << States[s].name;
      } else {
        EXPECT_TRUE(v.pass && v.firmwareRight && v.serialRight) << States[s].name;
      }
      transfers[s] = lastTransfers;
      durations[s] = lastDurationUs;
    }
  }

  // At least `budget` faulted jobs over every state and fault kind.
  std::vector<FaultCase> Sweep(int budget, std::uint64_t seed) {
    std::vector<FaultCase> cases;
    for (int scaled = budget; static_cast<int>(cases.size()) < budget; scaled += std::max(1, budget / 20)) {
      cases = SweepOf(scaled, seed);
    }
    return cases;
  }
  std::vector<FaultCase> SweepOf(int budget, std::uint64_t seed) {
    struct Share {
      const char* kind;
      int weight;
    };
    const Share shares[] = {{"unplug at transfer N", 8}, {"failure at transfer N", 8}, {"unplug after time T", 2},
                            {"failure, then unplug", 2}, {"failure probability", 2}, {"time-out probability", 2},
                            {"short-read probability", 2}, {"bit-flip probability", 2}, {"stuck cell", 4},
                            {"partial writes", 1},       {"writes ignored", 1},       {"erase never ends", 1},
                            {"slow erase", 1},           {"read faults and a stuck cell or unplug", 2}};
    int total = 0;
    for (const Share& sh : shares) total += sh.weight;
    bench::FaultRng rng(seed);
    std::vector<FaultCase> cases;
    const double probabilities[] = {0.005, 0.02, 0.05, 0.15, 0.5};
    const std::uint32_t partials[] = {1, 2, 7, 16, 32, 63};
    for (int s = 0; s < StateCount; ++s) {
      const std::uint32_t n = transfers[s];
      const DeviceState& st = States[s];
      const int current = st.plain ? 0 : bench::NewestBank(st.c1, st.c2);
      const std::uint32_t target = current == 1 ? Bank2 : Bank1;
      std::vector<std::uint32_t> cells = {SerialMarkAddress, SerialFlagsAddress, SerialRecordAddress,
                                          SerialRecordAddress + 1, SerialRecordAddress + 6, SerialRecordAddress + 10};
      if (st.plain) {
        for (std::uint32_t a : {0u, 1u, 0x800u, 0x80Bu, Bank1 + 0x1F3, Bank2 + bench::kCounterOffset, Bank2 + 0x40})
          cells.push_back(a);
      } else {
        for (std::uint32_t off : {0u, 0x0Bu, 0x1F3u, 0x777u, bench::kCounterOffset, BankSize - 1})
          cells.push_back(target + off);
      }
      for (const Share& sh : shares) {
        const std::string kind = sh.kind;
        const bool single = kind == "writes ignored" || kind == "erase never ends" || kind == "slow erase";
        int count = std::max(1, (budget * sh.weight + total * StateCount - 1) / (total * StateCount));
        if (single) count = std::max(1, count / 4);
        const double phase = rng.NextUnit();
        for (int i = 0; i < count; ++i) {
          FaultCase c;
          c.kind = kind;
          c.state = s;
          bench::FaultPlan& p = c.plan;
          // Points spread evenly over the whole job (and one past its end).
          const auto point = [&](std::uint32_t span) {
            return 1 + static_cast<std::uint32_t>((i + phase) * span / count);
          };
          if (kind == "unplug at transfer N") {
            p.unplugAtTransfer = point(n + 1);
          } else if (kind == "failure at transfer N") {
            p.failAtTransfer = point(n + 1);
          } else if (kind == "unplug after time T") {
            // Whole milliseconds, as the bench's command line takes them.
            p.unplugAfterUs =
                1000 * std::max<std::uint64_t>(1, static_cast<std::uint64_t>((i + phase) * static_cast<double>(durations[s]) / count / 1000));
          } else if (kind == "failure, then unplug") {
            p.failAtTransfer = 1 + static_cast<std::uint32_t>(rng.Next() % 4);
            p.unplugAtTransfer = p.failAtTransfer + point(n);
          } else if (kind == "stuck cell") {
            p.stuckAddresses = {cells[(static_cast<std::size_t>(i) + static_cast<std::size_t>(phase * 97)) % cells.size()]};
            if (i >= static_cast<int>(cells.size())) {
              // Past the list: any cell of the range the job writes.
              const std::uint32_t span = st.plain ? static_cast<std::uint32_t>(Image().size()) : BankSize;
              p.stuckAddresses = {(st.plain ? 0 : target) + static_cast<std::uint32_t>(rng.Next() % span)};
            }
          } else if (kind == "read faults and a stuck cell or unplug") {
            p.seed = rng.Next() % 4'000'000'000u + 1;
            (i % 2 ? p.shortReadProbability : p.bitFlipProbability) = 0.01;
            if (i % 4 < 2) {
              p.stuckAddresses = {cells[rng.Next() % cells.size()]};
            } else {
              p.unplugAtTransfer = point(n + 1);
            }
          } else if (kind == "partial writes") {
            p.partialWriteBytes = partials[static_cast<std::size_t>(i) % std::size(partials)];
          } else if (kind == "writes ignored") {
            p.writesIgnored = true;
          } else if (kind == "erase never ends") {
            p.eraseNeverEnds = true;
          } else if (kind == "slow erase") {
            p.eraseTimeFactor = 40.0;
          } else {
            p.seed = rng.Next() % 4'000'000'000u + 1;
            const double prob = probabilities[static_cast<std::size_t>(i + s) % std::size(probabilities)];
            if (kind == "failure probability") p.failProbability = prob;
            if (kind == "time-out probability") p.timeoutProbability = prob / 2;
            if (kind == "short-read probability") p.shortReadProbability = prob;
            if (kind == "bit-flip probability") p.bitFlipProbability = prob;
          }
          c.what = Describe(p);
          cases.push_back(c);
        }
      }
    }
    return cases;
  }

  void Report(const char* label) {
    std::printf("[ burn property ] %s: %d jobs judged, %d more refused by the ledger (then a new StartNumber)\n",
                label, runs - refusals, refusals);
    for (auto& [k, n] : byKind) std::printf("[ burn property ]   fault %-26s %d\n", k.c_str(), n);
    for (auto& [k, n] : byResult) std::printf("[ burn property ]   result %-25s %d\n", k.c_str(), n);
    for (auto& [k, n] : resultKinds) std::printf("[ burn property ]   %s: %d\n", k.c_str(), n);
    std::printf("[ burn property ]   unbootable %d, false PASS %d, duplicate serial numbers %d, StartNumber "
                "mismatches %d, numbers on devices %zu\n",
                unbootable, falsePass, duplicates, startNumberMismatches, numbersOnDevices.size());
    for (auto& [k, n] : violations) std::printf("[ burn property ]   VIOLATION %s: %d\n", k.c_str(), n);
    std::fflush(stdout);
  }

  const bool verbose = std::getenv("VK_PROPERTY_VERBOSE") != nullptr;
  int runs = 0;
  int refusals = 0;
  int unbootable = 0;
  int falsePass = 0;
  int duplicates = 0;
  int startNumberMismatches = 0;
  std::set<std::wstring> numbersOnDevices;
  std::map<std::string, int> byKind, byResult, resultKinds, violations;
  std::uint32_t lastTransfers = 0;
  std::uint64_t lastDurationUs = 0;
  std::uint32_t transfers[StateCount] = {};
  std::uint64_t durations[StateCount] = {};
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

TEST_F(BurnProperty, FaultedFirmwareJobsOverEveryDeviceStateAndFaultKind) {
  const int budget = EnvInt("VK_PROPERTY_BURNS", 120);
  const auto seed = static_cast<std::uint64_t>(EnvInt("VK_PROPERTY_SEED", 20240611));
  Probe();
  for (int s = 0; s < StateCount; ++s) ASSERT_GT(transfers[s], 100u) << States[s].name;
  const auto cases = Sweep(budget, seed);
  for (const FaultCase& c : cases) RunOne(c);
  Report(budget == 120 ? "seeded slice" : "long run");
  // Every kind met every state, and the faults had effect.
  EXPECT_EQ(byKind.size(), 15u);
  EXPECT_GT(byResult["FAIL"], budget / 4);
  EXPECT_GT(byResult["PASS"], StateCount);
  EXPECT_GT(resultKinds["FAIL, old firmware kept"], 0);
  EXPECT_TRUE(violations.empty());
}

// Faults that once bricked a device, put a number on two devices or passed
// without the number, each followed by a clean job on the next device. The
// transfer numbers of the job's start and tail are taken from a clean job.
TEST_F(BurnProperty, FaultsFoundBeforeAsFixedRows) {
  Probe();
  auto plan = [](auto set) {
    bench::FaultPlan p;
    set(p);
    return p;
  };
  const std::uint32_t midBank1 = transfers[Bank1Current] / 2;
  struct Row {
    const char* name;
    int state;
    bench::FaultPlan plan;
  };
  const Row rows[] = {
      // A failed FAT-header read once meant "no header": erase the chip, and a later fault bricked it.
      {"header read fails", Bank1Current, plan([](auto& p) { p.failAtTransfer = 1; })},
      {"header read fails, then unplug", Bank1Current, plan([&](auto& p) {
         p.failAtTransfer = 1;
         p.unplugAtTransfer = midBank1;
       })},
      // Header reads that never agree: unreadable is not "no header" (taken for it, a chip erase bricked these).
      {"header reads keep failing", CountersFeFd, plan([](auto& p) {
         p.seed = 3917686720u;
         p.failProbability = 0.15;
       })},
      {"header reads keep coming short", CountersFdFe, plan([](auto& p) {
         p.seed = 2678519184u;
         p.shortReadProbability = 0.5;
       })},
      // A flipped bit once made the erased counter of bank 2 look live: the current bank was overwritten.
      {"bit flips in the counters", PartOfRecord, plan([](auto& p) {
         p.seed = 290785204;
         p.bitFlipProbability = 0.15;
       })},
      // A short read once passed for "the device keeps its serial number".
      {"short reads near the wrap", CountersFdFe, plan([](auto& p) {
         p.seed = 505887989;
         p.shortReadProbability = 0.03;
       })},
      // The mark and flags bytes were not read back.
      {"flags byte stuck", Bank1Current, plan([](auto& p) { p.stuckAddresses = {SerialFlagsAddress}; })},
      {"mark byte stuck", Bank1Current, plan([](auto& p) { p.stuckAddresses = {SerialMarkAddress}; })},
      {"record length byte stuck", Bank1Current, plan([](auto& p) { p.stuckAddresses = {SerialRecordAddress}; })},
      {"held record, bit flips", RecordHeld, plan([](auto& p) {
         p.seed = 1903753685;
         p.bitFlipProbability = 0.03;
       })},
      // Two reads of a one-byte counter once agreed on the same flipped bit: the bank that boots was overwritten.
      {"bit flips in a one-byte counter read", CountersFeFd, plan([](auto& p) {
         p.seed = 1193183541;
         p.bitFlipProbability = 0.5;
       })},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RunOne({r.name, Describe(r.plan), r.state, r.plan});
    RunOne({"none", " (none)", r.state, {}});
  }
  // Every transfer of the tail: the counter, its read-back, the record area's
  // reads, the mark, the flags and the record written and read back. A number
  // written but not read back once went to the next device as well.
  for (int state : {Bank1Current, RecordHeld}) {
    const std::uint32_t n = transfers[state];
    for (std::uint32_t at = n - 40; at <= n + 1; ++at) {
      for (bool unplug : {true, false}) {
        bench::FaultPlan p;
        (unplug ? p.unplugAtTransfer : p.failAtTransfer) = at;
        const Verdict v = RunOne({unplug ? "tail: unplug" : "tail: failure", Describe(p), state, p});
        // One transfer that failed on its way is written again: it never costs a PASS its serial number.
        if (!unplug && v.pass) {
          EXPECT_TRUE(v.serialRight) << States[state].name << ", failure at transfer " << at;
        }
      }
    }
  }
  Report("fixed rows");
  EXPECT_TRUE(violations.empty());
}

}  // namespace
}  // namespace vk::station::test
