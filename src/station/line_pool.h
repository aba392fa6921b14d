// The line's serial number pool and production record in one database that
// every station of a line reaches over ODBC. The pool row holds the prefix,
// the next running part and the arithmetic settings; a number is reserved in
// one transaction under the pool row's lock (a number whose job ended
// "not written" first, then the successor computed with the station's own
// arithmetic), kept "pending" with the station, port and device path, and
// closed with the outcome the serial ledger would record. A serial text is
// unique in the table, letters compared without regard to case.
//
// Tables (schema version in pool_schema):
//   serial_pool        one row: prefix, next_number, hex_convert, hex_uppercase,
//                      hex_char_ignore, rolling_code
//   serial_number      serial, running_part, state, station, port, device_path,
//                      lease, reserved_at, closed_at, note, times_reserved
//   production_record  job_id (key) and the production log's fields
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/os/odbc.h"
#include "station/production_log.h"
#include "station/serial_ledger.h"

namespace vk::station {

inline constexpr int LinePoolSchemaVersion = 1;

// The arithmetic settings a station and the pool must agree on, and the
// running number the pool starts from (Init only).
struct PoolSettings {
  std::wstring Prefix;       // "SerialNumber"
  std::wstring StartNumber;  // the first running part handed out
  std::int32_t HexConvert = 10;
  bool HexUppercase = false;
  std::wstring HexCharIgnore;
  std::int32_t RollingCode = 1;
};

struct PoolReservation {
  std::wstring Error;        // empty when a number is reserved
  std::wstring Serial;       // Prefix + RunningPart
  std::wstring RunningPart;
  std::int64_t Lease = 0;    // this reservation's own id: a later one of the same number has another
  bool Reused = false;       // the number came back from a job that ended "not written"
};

// Faults for the tests that prove the race checks catch a pool that hands out
// a number twice. Never set by the tool.
enum class PoolFault { None, UnlockedUpsert };

class LinePool {
 public:
  // Connects. A connection string that holds a password is refused: the
  // password belongs in the ODBC data source or the driver's password file.
  static std::unique_ptr<LinePool> Open(const std::wstring& connectionString, std::wstring& error);

  // Creates or upgrades the schema and seeds the pool row from `settings`
  // when there is none (an existing pool row is kept). Empty on success.
  std::wstring Init(const PoolSettings& settings);
  // Empty when the station's prefix and arithmetic settings agree with the
  // pool; else a message naming the first setting that differs.
  std::wstring CheckSettings(const PoolSettings& station);
  // The pool's settings, StartNumber being the next new running part.
  std::wstring ReadSettings(PoolSettings& out);

  PoolReservation Reserve(const std::wstring& station, const std::wstring& port, const std::wstring& devicePath);
  // Records the job's outcome (Written, NotWritten or Unknown, as the serial
  // ledger decides it). "not written" gives the number back to the pool.
  std::wstring Close(const PoolReservation& reservation, LedgerOutcome outcome, const std::wstring& note = {});
  // Stores a job's production record once: a second send of the same job id
  // changes nothing and succeeds.
  std::wstring SendRecord(const std::wstring& jobId, const ProductionRecord& record);

  // The connection string as it may be shown (passwords masked).
  const std::wstring& ShownConnectionString() const { return shown_; }
  void SetFaultForTesting(PoolFault fault) { fault_ = fault; }

 private:
  LinePool() = default;
  bool Connect(std::wstring& error);
  // Runs `body` in a transaction, again after a serialization failure or a
  // deadlock; opens the connection again when it was lost before.
  template <typename F>
  std::wstring Transaction(const wchar_t* what, F body);

  std::wstring connectionString_, shown_;
  std::unique_ptr<os::odbc::Connection> db_;
  PoolFault fault_ = PoolFault::None;
};

}  // namespace vk::station
