#include "station/serial_source.h"

#include <map>
#include <mutex>

#include "app/burn_config.h"
#include "app/settings_store.h"
#include "platform/os/host_info.h"
#include "platform/os/os.h"
#include "station/production_spool.h"
#include "station/serial_record.h"

namespace vk::station {

namespace {

class LocalSource final : public SerialSource {
 public:
  SerialChoice Choose(const SerialRequest& request, LedgerEntry* pending) override {
    return ChooseSerialNumber(request, pending);
  }
  SerialClosing Close(const SerialRequest& request, const LedgerEntry& outcome, bool advance) override {
    return CloseSerialNumber(request, outcome, advance);
  }
  void SendProductionLog(const std::wstring&) override {}
  void SendUnloggedRecord(const std::wstring&, const std::vector<std::wstring>&) override {}
};

LineSettings SettingsOf(const SerialRequest& request) {
  const vk::app::StartNumberValues values = vk::app::SettingsStore(request.IniPath).ReadStartNumber();
  LineSettings s;
  s.Prefix = request.Prefix;
  s.StartNumber = values.StartNumber;
  s.HexConvert = values.HexConvert;
  s.RollingCode = values.RollingCode;
  s.HexCharIgnore = request.HexCharIgnore;
  s.HexUppercase = request.HexUppercase;
  return s;
}

// The line's pool. One job at a time talks to it; the outcomes the pool could
// not take stay here and go before the next reservation (meanwhile their
// numbers stay pending in the pool, so none is given twice).
class LineSource final : public SerialSource {
 public:
  explicit LineSource(const std::wstring& connection) { pool_ = MakeSerialPool(connection, makeError_); }

  SerialChoice Choose(const SerialRequest& request, LedgerEntry* pending) override {
    std::lock_guard lock(mutex_);
    SerialChoice choice;
    std::wstring error;
    if (!Connected(error)) return Refused(ChoiceStatus::PoolUnreachable, error);
    bool reachable = true;
    const std::wstring disagreement = pool_->CheckSettings(SettingsOf(request), reachable);
    if (!reachable) return Refused(ChoiceStatus::PoolUnreachable, disagreement);
    if (!disagreement.empty()) return Refused(ChoiceStatus::PoolRefused, disagreement);
    if (!pending) {
      choice.Status = ChoiceStatus::Chosen;
      return choice;
    }
    SendOpenOutcomes();
    PoolNumber number;
    if (!pool_->Reserve(vk::os::HostName(), request.Port, pending->DevicePath, number, error)) {
      return Refused(ChoiceStatus::PoolUnreachable, error);
    }
    choice.StartNumber = number.RunningPart;
    choice.Text = number.Serial;
    choice.RecordStatus = BuildSerialRecord(choice.Text, choice.Record);
    if (choice.RecordStatus != SerialRecordStatus::Ok) {
      choice.Status = ChoiceStatus::RecordInvalid;
      choice.Record.clear();
      CloseInPool(number, LedgerOutcome::NotWritten);
      return choice;
    }
    pending->Serial = choice.Text;
    pending->Outcome = LedgerOutcome::Pending;
    if (!AppendLedgerLine(request.IniPath, *pending, choice.Reason)) {
      choice.Status = ChoiceStatus::LedgerWriteFailed;
      choice.Record.clear();
      CloseInPool(number, LedgerOutcome::NotWritten);
      return choice;
    }
    reserved_[choice.Text] = number;
    choice.Status = ChoiceStatus::Chosen;
    return choice;
  }

  SerialClosing Close(const SerialRequest& request, const LedgerEntry& outcome, bool) override {
    // The pool keeps the running number: nothing moves in the INI file, and
    // the note says where the next one comes from.
    SerialClosing closing = CloseSerialNumber(request, outcome, false);
    closing.FromPool = true;
    std::lock_guard lock(mutex_);
    const auto it = reserved_.find(outcome.Serial);
    if (it == reserved_.end()) return closing;
    const PoolNumber number = it->second;
    reserved_.erase(it);
    CloseInPool(number, outcome.Outcome);
    return closing;
  }

  void SendProductionLog(const std::wstring& logPath) override {
    std::lock_guard lock(mutex_);
    SendSpool(logPath);
  }

  void SendUnloggedRecord(const std::wstring& logPath, const std::vector<std::wstring>& fields) override {
    std::lock_guard lock(mutex_);
    if (!SendSpool(logPath)) {
      vk::os::DebugOutput(L"[Station] the record of this job is in neither the log nor the pool\n");
      return;
    }
    std::wstring error;
    if (!vk::station::SendUnloggedRecord(logPath, fields, Sender(), error)) {
      vk::os::DebugOutput(L"[Station] the record of this job is in neither the log nor the pool: " + error + L"\n");
    }
  }

 private:
  bool Connected(std::wstring& error) {
    if (!pool_) {
      error = makeError_;
      return false;
    }
    return pool_->Connect(error);
  }

  SendRecordFn Sender() {
    return [this](const std::wstring& id, const std::vector<std::wstring>& fields, std::wstring& why) {
      return pool_->SendRecord(id, fields, why);
    };
  }

  // False when the pool cannot be reached now.
  bool SendSpool(const std::wstring& logPath) {
    std::wstring error;
    if (!Connected(error)) {
      vk::os::DebugOutput(L"[Station] production records stay in the log until the pool can be reached: " + error +
                          L"\n");
      return false;
    }
    const SpoolOutcome sent = SendProductionSpool(logPath, Sender());
    if (!sent.Complete) {
      vk::os::DebugOutput(L"[Station] production records stay in the log for later: " + sent.Error + L"\n");
    }
    return true;
  }

  static SerialChoice Refused(ChoiceStatus status, const std::wstring& reason) {
    SerialChoice choice;
    choice.Status = status;
    choice.Reason = reason;
    return choice;
  }

  void CloseInPool(const PoolNumber& number, LedgerOutcome outcome) {
    std::wstring error;
    if (Connected(error) && pool_->Close(number, outcome, error)) return;
    vk::os::DebugOutput(L"[Station] the pool keeps " + number.Serial + L" pending for now (" + error +
                        L"); its outcome goes with the next job\n");
    open_.push_back({number, outcome});
  }

  void SendOpenOutcomes() {
    std::vector<std::pair<PoolNumber, LedgerOutcome>> left;
    for (const auto& [number, outcome] : open_) {
      std::wstring error;
      if (!pool_->Close(number, outcome, error)) left.emplace_back(number, outcome);
    }
    open_ = std::move(left);
  }

  std::mutex mutex_;
  std::unique_ptr<SerialPool> pool_;
  std::wstring makeError_;
  std::map<std::wstring, PoolNumber> reserved_;
  std::vector<std::pair<PoolNumber, LedgerOutcome>> open_;
};

std::mutex g_sourcesMutex;
SerialPoolFactory g_factory;
std::map<std::wstring, std::unique_ptr<SerialSource>> g_sources;

}  // namespace

void SetSerialPoolFactory(SerialPoolFactory factory) {
  std::lock_guard lock(g_sourcesMutex);
  g_factory = std::move(factory);
}

std::unique_ptr<SerialPool> DefaultSerialPool(const std::wstring& connection, std::wstring& error);

std::unique_ptr<SerialPool> MakeSerialPool(const std::wstring& connection, std::wstring& error) {
  SerialPoolFactory factory;
  {
    std::lock_guard lock(g_sourcesMutex);
    factory = g_factory;
  }
  return factory ? factory(connection, error) : DefaultSerialPool(connection, error);
}

void ResetSerialSources() {
  std::map<std::wstring, std::unique_ptr<SerialSource>> gone;
  std::lock_guard lock(g_sourcesMutex);
  gone.swap(g_sources);
}

int InitLinePoolFromIni(const std::wstring& iniPath, std::wstring& message) {
  const vk::app::SettingsStore store(iniPath);
  const std::wstring connection = store.Text(L"SerialPool");
  if (connection.empty()) {
    message = L"no \"SerialPool\" in the INI file " + iniPath + L": the station uses its local serial numbers";
    return 4;
  }
  if (vk::app::ConnectionHasPassword(connection)) {
    message = L"\"SerialPool\" in the INI file " + iniPath +
              L" holds a password: keep it in the ODBC data source or the database driver's password file";
    return 4;
  }
  std::wstring error;
  std::unique_ptr<SerialPool> pool = MakeSerialPool(connection, error);
  if (!pool || !pool->Connect(error)) {
    message = error;
    return 5;
  }
  SerialRequest request;
  request.IniPath = iniPath;
  request.Prefix = store.Text(L"SerialNumber");
  request.HexUppercase = store.Flag(L"HexUppercase", 0);
  request.HexCharIgnore = store.Text(L"HexCharIgnore");
  if (!pool->Init(SettingsOf(request), error)) {
    message = error;
    bool reachable = true;
    pool->CheckSettings(SettingsOf(request), reachable);
    return reachable ? 4 : 5;
  }
  bool reachable = true;
  const std::wstring disagreement = pool->CheckSettings(SettingsOf(request), reachable);
  message = disagreement.empty() ? L"the line pool is ready"
                                 : L"the line pool is ready, but keeps its own settings: " + disagreement;
  return disagreement.empty() ? 0 : 4;
}

SerialSource& SerialSourceFor(const std::wstring& connection) {
  static LocalSource local;
  if (connection.empty()) return local;
  std::unique_lock lock(g_sourcesMutex);
  auto it = g_sources.find(connection);
  if (it != g_sources.end()) return *it->second;
  lock.unlock();
  auto made = std::make_unique<LineSource>(connection);
  lock.lock();
  auto [placed, inserted] = g_sources.emplace(connection, std::move(made));
  return *placed->second;
}

}  // namespace vk::station
