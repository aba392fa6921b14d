// Serial numbers from the line's pool, through a pool that stands in for the
// database server: refusals before the boot switch, the number's state after
// the job, and the production log as the spool of the line's records.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "app/burn_config.h"
#include "serial_test_util.h"
#include "station/production_spool.h"
#include "station/serial_source.h"
#include "station_jobs_fixture.h"
#include "support/write_faults.h"

namespace vk::station::test {
namespace {

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// The pool's state, shared by the test and every pool the factory makes.
struct PoolBench {
  std::mutex mutex;
  bool reachable = true;
  std::wstring disagreement;  // what CheckSettings answers
  std::wstring prefix = L"LN-";
  int next = 41;
  std::vector<std::wstring> reserved;
  std::map<std::wstring, LedgerOutcome> closed;  // serial -> state
  std::map<std::wstring, std::vector<std::wstring>> records;  // job id -> fields
  std::map<std::wstring, int> sends;  // job id -> times the pool took it
  std::vector<std::wstring> connections;
  LineSettings checked;
};

class FakePool final : public SerialPool {
 public:
  explicit FakePool(PoolBench& b) : b_(b) {}
  bool Connect(std::wstring& error) override {
    std::lock_guard lock(b_.mutex);
    if (!b_.reachable) error = L"could not connect to server";
    return b_.reachable;
  }
  bool Init(const LineSettings&, std::wstring&) override { return true; }
  std::wstring CheckSettings(const LineSettings& settings, bool& reachable) override {
    std::lock_guard lock(b_.mutex);
    reachable = b_.reachable;
    b_.checked = settings;
    return reachable ? b_.disagreement : L"could not connect to server";
  }
  bool Reserve(const std::wstring&, const std::wstring&, const std::wstring&, PoolNumber& number,
               std::wstring& error) override {
    std::lock_guard lock(b_.mutex);
    if (!b_.reachable) {
      error = L"the link went away";
      return false;
    }
    number.RunningPart = L"00" + std::to_wstring(b_.next++);
    number.Serial = b_.prefix + number.RunningPart;
    number.Id = b_.next;
    b_.reserved.push_back(number.Serial);
    return true;
  }
  bool Close(const PoolNumber& number, LedgerOutcome outcome, std::wstring& error) override {
    std::lock_guard lock(b_.mutex);
    if (!b_.reachable) {
      error = L"the link went away";
      return false;
    }
    b_.closed[number.Serial] = outcome;
    return true;
  }
  bool SendRecord(const std::wstring& jobId, const std::vector<std::wstring>& fields, std::wstring& error) override {
    std::lock_guard lock(b_.mutex);
    if (!b_.reachable) {
      error = L"the link went away";
      return false;
    }
    ++b_.sends[jobId];
    b_.records.emplace(jobId, fields);  // a job id the table holds stays as it was
    return true;
  }

 private:
  PoolBench& b_;
};

class LinePoolStation : public StationJobsTest {
 protected:
  void SetUp() override {
    StationJobsTest::SetUp();
    ResetSerialSources();
    SetSerialPoolFactory([this](const std::wstring& connection, std::wstring&) {
      std::lock_guard lock(pool.mutex);
      pool.connections.push_back(connection);
      return std::make_unique<FakePool>(pool);
    });
  }
  void TearDown() override {
    StationJobsTest::TearDown();
    ResetSerialSources();
    SetSerialPoolFactory(nullptr);
  }
  void WritePoolIni(std::map<std::string, std::string> more) {
    std::map<std::string, std::string> values = {{"SerialNumberBurn", "1"}, {"SerialNumber", "LN-"},
                                                 {"StartNumber", "0007"},   {"RollingCode", "1"},
                                                 {"SerialPool", "DSN=line"}};
    for (auto& [k, v] : more) values[k] = v;
    WriteIni(values);
  }
  // The device is still in normal mode with its old firmware, and never left.
  void ExpectDeviceUntouched(bench::DeviceId id) {
    const auto status = bench.Status(id);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->mode, bench::Mode::Normal);
    EXPECT_EQ(status->revision, 0x0102);
    EXPECT_EQ(Starts("RomCodeRecoveryThread"), 0u);
    ASSERT_EQ(dialog->BootSwitchPending.load(), 0);
  }
  std::filesystem::path Log() const { return dir / "ProductionLog.csv"; }
  std::size_t LogLines() const {
    std::vector<std::string> lines;
    os::ReadTextLines(Log().wstring(), lines);
    return lines.size();
  }
  bench::DeviceId PlugPlain() {
    const bench::DeviceId id = bench.AddDevice();
    EXPECT_TRUE(bench.LoadFlash(id, 0, bench::BuildFirmware(PlainFirmware(0x0102, true))));
    EXPECT_TRUE(bench.Plug(id));
    return id;
  }
  void Finish(bench::DeviceId id) {
    run.reset();
    dialog.reset();
    bench.Unplug(id);
    bench.RemoveDevice(id);
    devlib::ResetLibraryStateForTest();
  }

  PoolBench pool;
};

TEST_F(LinePoolStation, APoolThatCannotBeReachedOrDisagreesFailsTheRequestBeforeTheBootSwitch) {
  struct Row {
    const char* what;
    bool reachable;
    std::wstring disagreement;
    std::wstring note;  // a part of the result file's note
  } rows[] = {
      {"unreachable", false, L"", L"serial number pool (\"SerialPool\" in the INI file) cannot be reached"},
      {"disagreeing", true, L"\"HexConvert\" is 16 in the pool and 10 in this station's INI file",
       L"\"HexConvert\" is 16 in the pool and 10 in this station's INI file"},
  };
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    pool.reachable = row.reachable;
    pool.disagreement = row.disagreement;
    WritePoolIni({{"HiddenDlg", "1"}, {"AutoBurn", "1"}});
    const auto id = PlugPlain();
    const auto before = Flash(id, 0, 0x4000);
    Start();
    Settle();
    ASSERT_TRUE(ui.RunUntilIdle());
    ASSERT_NO_FATAL_FAILURE(ExpectDeviceUntouched(id));
    EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
    EXPECT_TRUE(Contains(ResultValue(L"*NOTE"), row.note)) << os::ToUtf8(ResultValue(L"*NOTE"));
    EXPECT_EQ(Flash(id, 0, 0x4000), before);
    EXPECT_TRUE(pool.reserved.empty());
    // The local number stays as it was: the pool, not the INI file, gives the line's numbers.
    EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
    run->Wait();
    Finish(id);
  }
  // The pool was asked with the station's own settings.
  EXPECT_EQ(pool.checked.Prefix, L"LN-");
  EXPECT_EQ(pool.checked.HexConvert, 10);
  EXPECT_EQ(pool.checked.RollingCode, 1);
  EXPECT_EQ(pool.connections, std::vector<std::wstring>{L"DSN=line"});
}

TEST_F(LinePoolStation, TheNumberComesFromThePoolAndItsStateGoesBackAsTheLedgerDecides) {
  struct Row {
    const char* what;
    bool fat;  // a bank update onto a device that keeps its own record: not written
    std::wstring serial;
    LedgerOutcome state;
  } rows[] = {
      {"plain image: written", false, L"LN-0041", LedgerOutcome::Written},
      {"bank update, own record kept: not written", true, L"LN-0042", LedgerOutcome::NotWritten},
  };
  WritePoolIni({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteBin(row.fat ? bench::BuildFirmware(SmallImage(0x0200)) : bench::BuildFirmware(PlainFirmware(0x0200, false)));
    const auto id = row.fat ? PlugNormal(0x0102, L"OLD-1") : PlugPlain();
    Start();
    RunJob();
    ASSERT_FALSE(pool.reserved.empty());
    EXPECT_EQ(pool.reserved.back(), row.serial);
    ASSERT_NE(pool.closed.count(row.serial), 0u);
    EXPECT_EQ(pool.closed[row.serial], row.state);
    // The station's ledger has the pending line and the same outcome.
    const auto lines = LedgerLines(dir);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2][1], row.serial);
    EXPECT_EQ(lines[lines.size() - 2][5], L"pending");
    EXPECT_EQ(lines.back()[1], row.serial);
    EXPECT_EQ(lines.back()[5], LedgerOutcomeText(row.state));
    if (row.state == LedgerOutcome::Written) {
      const auto record = SerialRecordOf(row.serial);
      EXPECT_EQ(Flash(id, SerialRecordAddress, static_cast<std::uint32_t>(record.size())), record);
    }
    // The pool keeps the running number: the INI file's stays.
    EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
    Finish(id);
  }
}

// A number used up by a job that did not pass: the note says the next one
// comes from the pool, as the INI file's "StartNumber" does not move.
TEST_F(LinePoolStation, ANoteOnAUsedUpNumberSaysTheNextComesFromThePool) {
  struct Row {
    const char* what;
    bool bank;  // a bank update onto an erased record area, else a plain image
    std::vector<std::uint32_t> stuck;
    LedgerOutcome state;
    std::wstring notePart;
  } rows[] = {
      {"part of the record written: retired", true, {SerialRecordAddress}, LedgerOutcome::Unknown,
       L"!!! The next number comes from the line pool."},
      {"burn failed after the record: written", false, {0x3000}, LedgerOutcome::Written,
       L"The serial number LN-0042 is on the device; the next number comes from the line pool."},
  };
  WritePoolIni({{"HiddenDlg", "1"}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteBin(row.bank ? bench::BuildFirmware(SmallImage(0x0200)) : bench::BuildFirmware(PlainFirmware(0x0200, false)));
    const auto id = row.bank ? PlugNormal(0x0102) : PlugPlain();
    bench::FaultPlan plan;
    plan.stuckAddresses = row.stuck;
    ASSERT_TRUE(bench.SetFaults(id, plan));
    Start();
    ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { dialog->StartJobThreads(); }));
    run->Wait();
    ASSERT_FALSE(pool.reserved.empty());
    const std::wstring serial = pool.reserved.back();
    EXPECT_EQ(pool.closed[serial], row.state);
    const std::wstring note = ResultValue(L"*NOTE");
    EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
    EXPECT_TRUE(Contains(note, row.notePart)) << os::ToUtf8(note);
    EXPECT_FALSE(Contains(note, L"StartNumber")) << os::ToUtf8(note);
    EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
    Finish(id);
  }
}

TEST_F(LinePoolStation, RecordsOfJobsWithoutThePoolAreSentWhenItIsBackEachOnce) {
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  // Firmware only: the job needs no number, so it burns while the server is away.
  WritePoolIni({{"SerialNumberBurn", "0"}});
  pool.reachable = false;
  for (int i = 0; i < 2; ++i) {
    const auto id = PlugPlain();
    Start();
    RunJob();
    EXPECT_EQ(Text(IdResultBanner), L"PASS");
    Finish(id);
  }
  EXPECT_EQ(LogLines(), 3u);  // header and two jobs
  EXPECT_TRUE(pool.records.empty());

  pool.reachable = true;
  const auto id = PlugPlain();
  Start();
  RunJob();
  Finish(id);
  ASSERT_EQ(pool.records.size(), 3u);
  for (const auto& [jobId, count] : pool.sends) EXPECT_EQ(count, 1) << os::ToUtf8(jobId);
  for (const auto& [jobId, fields] : pool.records) {
    EXPECT_EQ(fields.size(), ProductionLogHeader().size());
    EXPECT_EQ(fields[13], L"PASS");
  }

  // The next job sends its own line only.
  const auto next = PlugPlain();
  Start();
  RunJob();
  Finish(next);
  EXPECT_EQ(pool.records.size(), 4u);
  for (const auto& [jobId, count] : pool.sends) EXPECT_EQ(count, 1) << os::ToUtf8(jobId);
}

// The log runs out of disk space: the job's record still reaches the pool,
// after the line the log was still holding for it, and no line goes twice.
TEST_F(LinePoolStation, ARecordTheLogCannotTakeStillGoesToThePool) {
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  WritePoolIni({{"SerialNumberBurn", "0"}});
  pool.reachable = false;
  const auto first = PlugPlain();
  Start();
  RunJob();
  Finish(first);
  ASSERT_EQ(LogLines(), 2u);
  pool.reachable = true;
  {
    os::test::InjectedDiskFull full(L"ProductionLog.csv");
    const auto id = PlugPlain();
    Start();
    RunJob();
    EXPECT_EQ(Text(IdResultBanner), L"PASS");
    Finish(id);
    EXPECT_GT(full.Refused(), 0u);
  }
  EXPECT_EQ(LogLines(), 2u);  // the log did not take it
  ASSERT_EQ(pool.records.size(), 2u);
  int unlogged = 0;
  for (const auto& [jobId, fields] : pool.records) {
    unlogged += Contains(jobId, L"/unlogged/");
    EXPECT_EQ(fields.size(), ProductionLogHeader().size());
    EXPECT_EQ(fields[13], L"PASS");
  }
  EXPECT_EQ(unlogged, 1);

  const auto next = PlugPlain();
  Start();
  RunJob();
  Finish(next);
  EXPECT_EQ(pool.records.size(), 3u);
  for (const auto& [jobId, count] : pool.sends) EXPECT_EQ(count, 1) << os::ToUtf8(jobId);
}

// ---- the spool on its own ----

class ProductionSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir = std::filesystem::temp_directory_path() /
          ("vk_spool_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
           std::to_string(counter++));
    std::filesystem::create_directories(dir);
    log = (dir / "ProductionLog.csv").wstring();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Append(const std::string& text) {
    std::ofstream out(dir / "ProductionLog.csv", std::ios::binary | std::ios::app);
    out << text;
  }
  SpoolOutcome Send(bool reachable = true) {
    return SendProductionSpool(log, [&](const std::wstring& id, const std::vector<std::wstring>& fields,
                                        std::wstring& error) {
      if (!reachable) {
        error = L"away";
        return false;
      }
      ++sends[id];
      sent.push_back(fields[0]);
      return true;
    });
  }
  std::filesystem::path dir;
  std::wstring log;
  std::map<std::wstring, int> sends;
  std::vector<std::wstring> sent;  // first fields, in order
};

const std::string Header = "Time,Station,Tool version,Device path,VID,PID,Firmware before,Firmware after,Image "
                           "file,Image size,Image SHA-256,Serial number,Result code,Result,Note,Driver ms,Erase "
                           "ms,Write ms,Verify ms,Job ms\r\n";
std::string Line(const std::string& time, const std::string& note = "ok") {
  return time + ",st1,1.0,p,1234,5678,0102,0200,fw.bin,100,ab,LN-1,1,PASS," + note + ",,,,,\r\n";
}

TEST_F(ProductionSpool, EachLineGoesOnceInOrderAndALineCutShortWaits) {
  Append(Header + Line("t1") + Line("t2", "\"two\r\nlines\"") + Line("t3").substr(0, 20));
  SpoolOutcome out = Send(false);
  EXPECT_FALSE(out.Complete);
  EXPECT_EQ(out.Sent, 0);
  out = Send();
  EXPECT_TRUE(out.Complete);
  EXPECT_EQ(sent, (std::vector<std::wstring>{L"t1", L"t2"}));
  Append(Line("t3").substr(20));
  Send();
  Send();
  EXPECT_EQ(sent, (std::vector<std::wstring>{L"t1", L"t2", L"t3"}));
}

TEST_F(ProductionSpool, ACrashBeforeTheMarkSendsAgainUnderTheSameJobIds) {
  Append(Header + Line("t1") + Line("t2"));
  Send();
  const std::map<std::wstring, int> first = sends;
  ASSERT_EQ(first.size(), 2u);
  // The mark lost (the crash came between the send and its write).
  std::filesystem::remove(dir / "ProductionLog.sent");
  Send();
  ASSERT_EQ(sends.size(), 2u);  // the same two ids again: the pool keeps one row each
  for (const auto& [id, count] : sends) EXPECT_EQ(count, 2) << os::ToUtf8(id);
}

TEST_F(ProductionSpool, ALogStartedAgainIsSentFromItsStart) {
  Append(Header + Line("t1") + Line("t2"));
  Send();
  std::filesystem::remove(dir / "ProductionLog.csv");
  Append(Header + Line("t9"));  // shorter than the mark
  Send();
  EXPECT_EQ(sent, (std::vector<std::wstring>{L"t1", L"t2", L"t9"}));
  std::filesystem::remove(dir / "ProductionLog.csv");
  Append(Header + Line("u1") + Line("u2"));  // as long again, other lines
  Send();
  EXPECT_EQ(sent, (std::vector<std::wstring>{L"t1", L"t2", L"t9", L"u1", L"u2"}));
  EXPECT_EQ(sends.size(), 5u);
}

// A record whose append failed after its bytes went down (the flush failed)
// is the log's last line: the spool sends it, so it is not sent again.
TEST_F(ProductionSpool, AnUnloggedRecordGoesUnderItsOwnIdUnlessTheLogEndsWithIt) {
  const std::vector<std::wstring> record = SplitCsvLine(os::FromUtf8(Line("t5").substr(0, Line("t5").size() - 2)));
  std::map<std::wstring, int> got;
  const SendRecordFn send = [&](const std::wstring& id, const std::vector<std::wstring>& fields, std::wstring&) {
    EXPECT_EQ(fields, record);
    ++got[id];
    return true;
  };
  std::wstring error;
  Append(Header + Line("t1"));
  ASSERT_TRUE(SendUnloggedRecord(log, record, send, error));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first.rfind(L"st1/unlogged/", 0), 0u);
  Append(Line("t5"));
  ASSERT_TRUE(SendUnloggedRecord(log, record, send, error));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->second, 1);
}

// ---- the connection string ----

TEST(SerialPoolKey, APasswordInTheConnectionStringIsFound) {
  struct Row {
    const wchar_t* text;
    bool password;
  } rows[] = {
      {L"DSN=line", false},
      {L"Driver={PostgreSQL Unicode};Server=db;Database=line;UID=station", false},
      {L"DSN=line;PWD=secret", true},
      {L"DSN=line; pwd = secret", true},
      {L"Driver={PostgreSQL};Password=secret;", true},
      {L"PASSWORD=x", true},
      {L"DSN=pwdless;UID=station", false},
      {L"Database=keypwd=1", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(app::ConnectionHasPassword(row.text), row.password) << os::ToUtf8(row.text);
  }
}

}  // namespace
}  // namespace vk::station::test
