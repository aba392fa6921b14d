#include "station/line_pool.h"

#include <cwctype>
#include <optional>
#include <vector>

#include "station/advance_start_number.h"

namespace vk::station {

namespace {

using os::odbc::Connection;
using os::odbc::Error;
using os::odbc::Row;
using os::odbc::Value;

// Whatever the numbers say, one fixed key: Init runs of several stations
// take turns.
constexpr const wchar_t* kInitLock = L"SELECT pg_advisory_xact_lock(2604261)";

const wchar_t* const kSchemaV1[] = {
    L"CREATE TABLE serial_pool ("
    L" id integer PRIMARY KEY CHECK (id = 1),"
    L" prefix text NOT NULL,"
    L" next_number text NOT NULL,"
    L" hex_convert integer NOT NULL,"
    L" hex_uppercase integer NOT NULL CHECK (hex_uppercase IN (0, 1)),"
    L" hex_char_ignore text NOT NULL,"
    L" rolling_code integer NOT NULL,"
    L" created_at timestamptz NOT NULL DEFAULT now())",
    L"CREATE SEQUENCE serial_lease",
    L"CREATE TABLE serial_number ("
    L" serial text PRIMARY KEY,"
    L" running_part text NOT NULL,"
    L" state text NOT NULL CHECK (state IN ('pending', 'written', 'not written', 'unknown')),"
    L" station text NOT NULL,"
    L" port text NOT NULL,"
    L" device_path text NOT NULL,"
    L" lease bigint NOT NULL,"
    L" times_reserved integer NOT NULL DEFAULT 1,"
    L" reserved_at timestamptz NOT NULL DEFAULT now(),"
    L" closed_at timestamptz,"
    L" note text NOT NULL DEFAULT '')",
    L"CREATE UNIQUE INDEX serial_number_nocase ON serial_number (lower(serial))",
    L"CREATE INDEX serial_number_free ON serial_number (closed_at) WHERE state = 'not written'",
    L"CREATE TABLE production_record ("
    L" job_id text PRIMARY KEY,"
    L" job_time timestamptz,"
    L" station text NOT NULL,"
    L" tool_version text NOT NULL,"
    L" device_path text NOT NULL,"
    L" vid text NOT NULL, pid text NOT NULL,"
    L" firmware_before text NOT NULL, firmware_after text NOT NULL,"
    L" image_file text NOT NULL, image_size bigint, image_sha256 text NOT NULL,"
    L" serial text NOT NULL,"
    L" result_code integer NOT NULL, result text NOT NULL, note text NOT NULL,"
    L" driver_ms bigint, erase_ms bigint, write_ms bigint, verify_ms bigint, job_ms bigint,"
    L" received_at timestamptz NOT NULL DEFAULT now())",
    L"CREATE INDEX production_record_station_time ON production_record (station, job_time)",
};

int NormalBase(std::int32_t hexConvert) {
  return hexConvert == 10 || hexConvert == 31 || hexConvert == 32 ? hexConvert : 16;
}

std::wstring Lower(const std::wstring& s) {
  std::wstring out;
  for (wchar_t c : s) out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

std::wstring Cell(const Row& row, std::size_t i) { return i < row.size() && row[i] ? *row[i] : std::wstring(); }

std::int64_t CellInt(const Row& row, std::size_t i) {
  try {
    return std::stoll(Cell(row, i));
  } catch (...) {
    return 0;
  }
}

std::optional<Value> Millis(const std::optional<std::int64_t>& v) {
  return v ? std::optional<Value>(Value::Of(*v)) : std::nullopt;
}

// What a body of a transaction reports: a database error (retried or
// reported with the driver's text) or a refusal of its own.
struct TxResult {
  bool Ok = true;
  Error Db;
  std::wstring Refusal;
};

}  // namespace

std::unique_ptr<LinePool> LinePool::Open(const std::wstring& connectionString, std::wstring& error) {
  if (connectionString.empty()) {
    error = L"the line pool's connection string is empty";
    return nullptr;
  }
  if (os::odbc::HasSecret(connectionString)) {
    error = L"the line pool's connection string holds a password (" + os::odbc::MaskSecrets(connectionString) +
            L"): keep it in the ODBC data source or the driver's password file instead";
    return nullptr;
  }
  std::unique_ptr<LinePool> pool(new LinePool);
  pool->connectionString_ = connectionString;
  pool->shown_ = os::odbc::MaskSecrets(connectionString);
  if (!pool->Connect(error)) return nullptr;
  return pool;
}

bool LinePool::Connect(std::wstring& error) {
  Error e;
  db_ = Connection::Open(connectionString_, e, 5);
  if (!db_) {
    error = L"the line pool cannot be reached (" + shown_ + L"): " + e.Text;
    return false;
  }
  return true;
}

template <typename F>
std::wstring LinePool::Transaction(const wchar_t* what, F body) {
  bool reconnected = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!db_) {
      std::wstring error;
      if (!Connect(error)) return error;
      reconnected = true;
    }
    TxResult r = body(*db_);
    if (r.Ok) {
      Error e;
      if (db_->Commit(e)) return {};
      r.Ok = false;
      r.Db = e;
    }
    Error ignored;
    if (!r.Db.ConnectionLost) db_->Rollback(ignored);
    if (!r.Refusal.empty()) return r.Refusal;
    if (r.Db.ConnectionLost || db_->Dead()) {
      db_.reset();
      // A connection that went stale between jobs gets one fresh try; one
      // that was just opened and fails again is reported.
      if (!reconnected) continue;
      return std::wstring(L"the line pool was lost while ") + what + L": " + r.Db.Text;
    }
    // Serialization failure or deadlock: the transaction can run again.
    if (r.Db.SqlState == L"40001" || r.Db.SqlState == L"40P01") continue;
    return std::wstring(L"the line pool failed while ") + what + L": " + r.Db.Text;
  }
  return std::wstring(L"the line pool failed while ") + what + L": too many retries";
}

std::wstring LinePool::Init(const PoolSettings& settings) {
  if (settings.Prefix.empty() && settings.StartNumber.empty()) {
    return L"the line pool needs a prefix (SerialNumber) or a StartNumber to start from";
  }
  return Transaction(L"creating the schema", [&](Connection& c) {
    TxResult r;
    std::vector<Row> rows;
    if (!c.Execute(kInitLock, {}, &rows, r.Db) ||
        !c.Execute(L"CREATE TABLE IF NOT EXISTS pool_schema (version integer NOT NULL)", {}, r.Db)) {
      r.Ok = false;
      return r;
    }
    rows.clear();
    if (!c.Execute(L"SELECT version FROM pool_schema", {}, &rows, r.Db)) {
      r.Ok = false;
      return r;
    }
    std::int64_t version = 0;
    if (rows.size() > 1) {
      r.Ok = false;
      r.Refusal = L"the line pool's table pool_schema has more than one row";
      return r;
    }
    if (!rows.empty()) version = CellInt(rows[0], 0);
    if (version > LinePoolSchemaVersion) {
      r.Ok = false;
      r.Refusal = L"the line pool's schema is version " + std::to_wstring(version) + L", newer than this tool's " +
                  std::to_wstring(LinePoolSchemaVersion);
      return r;
    }
    if (version < 1) {
      for (const wchar_t* sql : kSchemaV1) {
        if (!c.Execute(sql, {}, r.Db)) {
          r.Ok = false;
          return r;
        }
      }
    }
    // Later versions add their steps here, each from the one before.
    if (!c.Execute(L"DELETE FROM pool_schema", {}, r.Db) ||
        !c.Execute(L"INSERT INTO pool_schema (version) VALUES (?)", {Value::Of(std::int64_t{LinePoolSchemaVersion})},
                   r.Db) ||
        !c.Execute(L"INSERT INTO serial_pool (id, prefix, next_number, hex_convert, hex_uppercase, hex_char_ignore,"
                   L" rolling_code) VALUES (1, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
                   {Value::Of(settings.Prefix), Value::Of(settings.StartNumber),
                    Value::Of(std::int64_t{settings.HexConvert}), Value::Of(std::int64_t{settings.HexUppercase ? 1 : 0}),
                    Value::Of(settings.HexCharIgnore), Value::Of(std::int64_t{settings.RollingCode})},
                   r.Db)) {
      r.Ok = false;
    }
    return r;
  });
}

std::wstring LinePool::ReadSettings(PoolSettings& out) {
  return Transaction(L"reading the pool's settings", [&](Connection& c) {
    TxResult r;
    std::vector<Row> rows;
    if (!c.Execute(L"SELECT prefix, next_number, hex_convert, hex_uppercase, hex_char_ignore, rolling_code"
                   L" FROM serial_pool WHERE id = 1",
                   {}, &rows, r.Db)) {
      r.Ok = false;
      if (r.Db.SqlState == L"42P01") r.Refusal = L"the line pool has no schema yet: run varnok-burn --pool-init";
      return r;
    }
    if (rows.empty()) {
      r.Ok = false;
      r.Refusal = L"the line pool has no pool row: run varnok-burn --pool-init";
      return r;
    }
    out.Prefix = Cell(rows[0], 0);
    out.StartNumber = Cell(rows[0], 1);
    out.HexConvert = static_cast<std::int32_t>(CellInt(rows[0], 2));
    out.HexUppercase = CellInt(rows[0], 3) != 0;
    out.HexCharIgnore = Cell(rows[0], 4);
    out.RollingCode = static_cast<std::int32_t>(CellInt(rows[0], 5));
    return r;
  });
}

std::wstring LinePool::CheckSettings(const PoolSettings& station) {
  PoolSettings pool;
  if (std::wstring e = ReadSettings(pool); !e.empty()) return e;
  auto differs = [](const wchar_t* key, const std::wstring& mine, const std::wstring& theirs) {
    return std::wstring(L"the station's ") + key + L" \"" + mine + L"\" differs from the line pool's \"" + theirs +
           L"\"";
  };
  if (station.Prefix != pool.Prefix) return differs(L"SerialNumber (prefix)", station.Prefix, pool.Prefix);
  if (NormalBase(station.HexConvert) != NormalBase(pool.HexConvert)) {
    return differs(L"HexConvert", std::to_wstring(station.HexConvert), std::to_wstring(pool.HexConvert));
  }
  if (station.HexCharIgnore != pool.HexCharIgnore) {
    return differs(L"HexCharIgnore", station.HexCharIgnore, pool.HexCharIgnore);
  }
  if (station.RollingCode != pool.RollingCode) {
    return differs(L"RollingCode", std::to_wstring(station.RollingCode), std::to_wstring(pool.RollingCode));
  }
  if (station.HexUppercase != pool.HexUppercase) {
    return differs(L"HexUppercase", station.HexUppercase ? L"1" : L"0", pool.HexUppercase ? L"1" : L"0");
  }
  return {};
}

PoolReservation LinePool::Reserve(const std::wstring& station, const std::wstring& port,
                                  const std::wstring& devicePath) {
  PoolReservation res;
  const bool faulty = fault_ == PoolFault::UnlockedUpsert;
  res.Error = Transaction(L"reserving a serial number", [&](Connection& c) {
    TxResult r;
    auto dbFail = [&r] {
      r.Ok = false;
      return r;
    };
    auto refuse = [&r](std::wstring text) {
      r.Ok = false;
      r.Refusal = std::move(text);
      return r;
    };
    res = PoolReservation{};
    std::vector<Row> rows;
    // The pool row's lock makes the reservations of all stations one line.
    if (!c.Execute(faulty ? L"SELECT prefix, next_number, hex_convert, hex_uppercase, hex_char_ignore, rolling_code"
                            L" FROM serial_pool WHERE id = 1"
                          : L"SELECT prefix, next_number, hex_convert, hex_uppercase, hex_char_ignore, rolling_code"
                            L" FROM serial_pool WHERE id = 1 FOR UPDATE",
                   {}, &rows, r.Db)) {
      if (r.Db.SqlState == L"42P01") return refuse(L"the line pool has no schema yet: run varnok-burn --pool-init");
      return dbFail();
    }
    if (rows.empty()) return refuse(L"the line pool has no pool row: run varnok-burn --pool-init");
    const std::wstring prefix = Cell(rows[0], 0);
    StartNumberSettings arith;
    arith.SerialNumberBurn = true;
    arith.HexUppercase = CellInt(rows[0], 3) != 0;
    arith.HexCharIgnore = Cell(rows[0], 4);
    vk::app::StartNumberValues values;
    values.StartNumber = Cell(rows[0], 1);
    values.HexConvert = static_cast<std::int32_t>(CellInt(rows[0], 2));
    values.RollingCode = static_cast<std::int32_t>(CellInt(rows[0], 5));

    // A number whose job left the device's record area erased goes first.
    if (!faulty) {
      std::vector<Row> reused;
      if (!c.Execute(L"UPDATE serial_number SET state = 'pending', station = ?, port = ?, device_path = ?,"
                     L" lease = nextval('serial_lease'), times_reserved = times_reserved + 1,"
                     L" reserved_at = now(), closed_at = NULL, note = '' WHERE serial = (SELECT serial"
                     L" FROM serial_number WHERE state = 'not written' ORDER BY closed_at, serial LIMIT 1"
                     L" FOR UPDATE SKIP LOCKED) RETURNING serial, running_part, lease",
                     {Value::Of(station), Value::Of(port), Value::Of(devicePath)}, &reused, r.Db)) {
        return dbFail();
      }
      if (!reused.empty()) {
        res.Serial = Cell(reused[0], 0);
        res.RunningPart = Cell(reused[0], 1);
        res.Lease = CellInt(reused[0], 2);
        res.Reused = true;
        return r;
      }
    }

    // A new number, past every one the table already has (retired, planted
    // or given by hand; the unique index on lower(serial) tells), with the
    // station's own successor rule. The insert and the pool row's move are
    // one statement: no row inserted, no move.
    std::wstring current = values.StartNumber;
    std::vector<Row> lease;
    for (int step = 0;; ++step) {
      if (step > MaxTakenSteps) {
        return refuse(L"the line pool found no free number within " + std::to_wstring(MaxTakenSteps) +
                      L" steps after " + prefix + values.StartNumber);
      }
      vk::app::StartNumberValues v = values;
      v.StartNumber = current;
      const AdvanceResult next = NextStartNumber(arith, v);
      if (next.Status != AdvanceStatus::Written) {
        return refuse(L"the line pool cannot form the number after " + prefix + current + L": " + next.Reason);
      }
      const std::vector<Value> params = {Value::Of(prefix + current), Value::Of(current), Value::Of(station),
                                         Value::Of(port), Value::Of(devicePath), Value::Of(next.NewStartNumber)};
      lease.clear();
      if (!c.Execute(faulty ? L"WITH ins AS (INSERT INTO serial_number (serial, running_part, state, station, port,"
                              L" device_path, lease) VALUES (?, ?, 'pending', ?, ?, ?, nextval('serial_lease'))"
                              L" ON CONFLICT (serial) DO UPDATE SET station = EXCLUDED.station, port = EXCLUDED.port,"
                              L" lease = EXCLUDED.lease, state = 'pending' RETURNING lease),"
                              L" upd AS (UPDATE serial_pool SET next_number = ? WHERE id = 1 RETURNING 1)"
                              L" SELECT lease FROM ins"
                            : L"WITH ins AS (INSERT INTO serial_number (serial, running_part, state, station, port,"
                              L" device_path, lease) VALUES (?, ?, 'pending', ?, ?, ?, nextval('serial_lease'))"
                              L" ON CONFLICT DO NOTHING RETURNING lease),"
                              L" upd AS (UPDATE serial_pool SET next_number = ? WHERE id = 1"
                              L" AND EXISTS (SELECT 1 FROM ins) RETURNING 1)"
                              L" SELECT lease FROM ins",
                     params, &lease, r.Db)) {
        return dbFail();
      }
      if (!lease.empty()) break;
      if (Lower(next.NewStartNumber) == Lower(current)) {
        return refuse(L"the line pool cannot step past the used number " + prefix + current +
                      L": RollingCode does not move it");
      }
      current = next.NewStartNumber;
    }
    res.Serial = prefix + current;
    res.RunningPart = current;
    res.Lease = CellInt(lease[0], 0);
    return r;
  });
  if (!res.Error.empty()) {
    const std::wstring error = res.Error;
    res = PoolReservation{};
    res.Error = error;
  }
  return res;
}

std::wstring LinePool::Close(const PoolReservation& reservation, LedgerOutcome outcome, const std::wstring& note) {
  if (outcome == LedgerOutcome::Pending) return L"a reservation closes as written, not written or unknown";
  if (!reservation.Error.empty() || reservation.Serial.empty()) return L"no number was reserved";
  return Transaction(L"recording a serial number's outcome", [&](Connection& c) {
    TxResult r;
    if (!c.Execute(L"UPDATE serial_number SET state = ?, note = ?, closed_at = now()"
                   L" WHERE serial = ? AND lease = ? AND state = 'pending'",
                   {Value::Of(LedgerOutcomeText(outcome)), Value::Of(note), Value::Of(reservation.Serial),
                    Value::Of(reservation.Lease)},
                   r.Db)) {
      r.Ok = false;
      return r;
    }
    if (c.RowsAffected() != 1) {
      // A closing whose commit went through before the link broke is done.
      std::vector<Row> rows;
      if (!c.Execute(L"SELECT state FROM serial_number WHERE serial = ? AND lease = ?",
                     {Value::Of(reservation.Serial), Value::Of(reservation.Lease)}, &rows, r.Db)) {
        r.Ok = false;
        return r;
      }
      if (rows.size() == 1 && Cell(rows[0], 0) == LedgerOutcomeText(outcome)) return r;
      r.Ok = false;
      r.Refusal = L"the line pool no longer has " + reservation.Serial + L" pending for this job";
    }
    return r;
  });
}

std::wstring LinePool::SendRecord(const std::wstring& jobId, const ProductionRecord& record) {
  if (jobId.empty()) return L"a production record needs a job id";
  const JobTimeline::Durations& d = record.Durations;
  auto opt = [](const std::optional<Value>& v) { return v ? *v : Value::Null(); };
  std::vector<Value> params = {
      Value::Of(jobId),         Value::Of(record.Time),          Value::Of(record.Station),
      Value::Of(record.ToolVersion), Value::Of(record.DevicePath), Value::Of(record.Vid),
      Value::Of(record.Pid),    Value::Of(record.FirmwareBefore), Value::Of(record.FirmwareAfter),
      Value::Of(record.ImageFile),
      record.ImageSize ? Value::Of(static_cast<std::int64_t>(*record.ImageSize)) : Value::Null(),
      Value::Of(record.ImageSha256), Value::Of(record.Serial), Value::Of(std::int64_t{record.ResultCode}),
      Value::Of(record.Result), Value::Of(record.Note), opt(Millis(d.Driver)), opt(Millis(d.Erase)),
      opt(Millis(d.Write)), opt(Millis(d.Verify)), opt(Millis(d.Job))};
  return Transaction(L"storing a production record", [&](Connection& c) {
    TxResult r;
    if (!c.Execute(L"INSERT INTO production_record (job_id, job_time, station, tool_version, device_path, vid, pid,"
                   L" firmware_before, firmware_after, image_file, image_size, image_sha256, serial, result_code,"
                   L" result, note, driver_ms, erase_ms, write_ms, verify_ms, job_ms)"
                   L" VALUES (?, CAST(NULLIF(?, '') AS timestamptz), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                   L" ?, ?, ?) ON CONFLICT (job_id) DO NOTHING",
                   params, r.Db)) {
      r.Ok = false;
    }
    return r;
  });
}

}  // namespace vk::station
