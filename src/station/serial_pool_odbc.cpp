// The line's pool on the database server (LinePool over ODBC), behind the
// SerialPool seam.
#include "station/line_pool.h"
#include "station/production_log.h"
#include "station/serial_source.h"

namespace vk::station {

namespace {

PoolSettings PoolSettingsOf(const LineSettings& s) {
  PoolSettings p;
  p.Prefix = s.Prefix;
  p.StartNumber = s.StartNumber;
  p.HexConvert = s.HexConvert;
  p.HexUppercase = s.HexUppercase;
  p.HexCharIgnore = s.HexCharIgnore;
  p.RollingCode = s.RollingCode;
  return p;
}

// The pool's own words for a server it could not talk to (a refusal, such as
// a pool without its tables, reads otherwise).
bool TellsUnreachable(const std::wstring& error) {
  for (const wchar_t* start : {L"the line pool cannot be reached", L"the line pool was lost", L"the line pool failed"}) {
    if (error.rfind(start, 0) == 0) return true;
  }
  return false;
}

class OdbcPool final : public SerialPool {
 public:
  explicit OdbcPool(std::wstring connection) : connection_(std::move(connection)) {}

  bool Connect(std::wstring& error) override {
    // An open pool connects again by itself when its link was lost.
    if (!pool_) pool_ = LinePool::Open(connection_, error);
    return pool_ != nullptr;
  }
  bool Init(const LineSettings& settings, std::wstring& error) override {
    if (!Connect(error)) return false;
    error = pool_->Init(PoolSettingsOf(settings));
    return error.empty();
  }
  std::wstring CheckSettings(const LineSettings& settings, bool& reachable) override {
    reachable = true;
    std::wstring error;
    if (!Connect(error)) {
      reachable = false;
      return error;
    }
    PoolSettings theirs;
    if (std::wstring e = pool_->ReadSettings(theirs); !e.empty()) {
      reachable = !TellsUnreachable(e);
      return e;
    }
    return pool_->CheckSettings(PoolSettingsOf(settings));
  }
  bool Reserve(const std::wstring& station, const std::wstring& port, const std::wstring& devicePath,
               PoolNumber& number, std::wstring& error) override {
    if (!Connect(error)) return false;
    const PoolReservation r = pool_->Reserve(station, port, devicePath);
    if (!r.Error.empty()) {
      error = r.Error;
      return false;
    }
    number.Serial = r.Serial;
    number.RunningPart = r.RunningPart;
    number.Id = r.Lease;
    return true;
  }
  bool Close(const PoolNumber& number, LedgerOutcome outcome, std::wstring& error) override {
    if (!Connect(error)) return false;
    PoolReservation r;
    r.Serial = number.Serial;
    r.RunningPart = number.RunningPart;
    r.Lease = number.Id;
    error = pool_->Close(r, outcome);
    return error.empty();
  }
  bool SendRecord(const std::wstring& jobId, const std::vector<std::wstring>& fields, std::wstring& error) override {
    if (!Connect(error)) return false;
    error = pool_->SendRecord(jobId, ProductionRecordFromRow(fields));
    return error.empty();
  }

 private:
  std::wstring connection_;
  std::unique_ptr<LinePool> pool_;
};

}  // namespace

std::unique_ptr<SerialPool> DefaultSerialPool(const std::wstring& connection, std::wstring&) {
  return std::make_unique<OdbcPool>(connection);
}

}  // namespace vk::station
