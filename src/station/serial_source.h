// Where serial numbers come from, behind one seam: the local source (the INI
// file's "StartNumber" and the serial ledger beside it, the default) or the
// line source (one pool of numbers shared by every station of a line, on a
// database server), chosen by the INI key "SerialPool": a connection string
// names the pool, none means the local source.
//
// The line source keeps the local ledger too: the pending line goes to the
// disk before the number can reach the device and the outcome line after the
// job, as with the local source, so the station's own files keep telling
// which numbers it handled. The number's state then goes to the pool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "station/serial_ledger.h"
#include "station/serial_reservation.h"

namespace vk::station {

// The settings a station and its line's pool must agree on.
struct LineSettings {
  std::wstring Prefix;  // "SerialNumber"
  std::wstring StartNumber;  // the running part the pool starts at (pool creation only)
  std::int32_t HexConvert = 10;
  std::int32_t RollingCode = 0;
  std::wstring HexCharIgnore;
  bool HexUppercase = false;
};

// A number the pool reserved for one job.
struct PoolNumber {
  std::wstring Serial;       // prefix and running part
  std::wstring RunningPart;
  std::int64_t Id = 0;       // the pool's own key of the reservation
};

// What the line source needs of the pool. Every call may fail because the
// server cannot be reached; `error` then says so in words (never with a
// password: the connection string holds none).
class SerialPool {
 public:
  virtual ~SerialPool() = default;
  // Connects, or reconnects after a lost link; true when connected now.
  virtual bool Connect(std::wstring& error) = 0;
  // Creates or upgrades the pool's tables, and its settings when it has none.
  virtual bool Init(const LineSettings& settings, std::wstring& error) = 0;
  // Empty when the pool agrees; otherwise the message, naming the setting.
  // `reachable` false: the pool could not be asked (error in the message).
  virtual std::wstring CheckSettings(const LineSettings& settings, bool& reachable) = 0;
  // One number in one transaction, marked pending with the station, port and
  // device path; false with the reason.
  virtual bool Reserve(const std::wstring& station, const std::wstring& port, const std::wstring& devicePath,
                       PoolNumber& number, std::wstring& error) = 0;
  // The number's state after the job: written, not written (it goes to the
  // next device) or unknown (retired).
  virtual bool Close(const PoolNumber& number, LedgerOutcome outcome, std::wstring& error) = 0;
  // One production record under its job id; a job id the pool has already
  // is taken as sent.
  virtual bool SendRecord(const std::wstring& jobId, const std::vector<std::wstring>& fields, std::wstring& error) = 0;
};

// Makes the pool a connection string names (not yet connected); null when
// this build cannot reach one (`error` says why).
using SerialPoolFactory = std::function<std::unique_ptr<SerialPool>(const std::wstring& connection, std::wstring& error)>;
// The factory every later line source uses; tests put a double here. Sources
// made before keep their pool.
void SetSerialPoolFactory(SerialPoolFactory factory);
std::unique_ptr<SerialPool> MakeSerialPool(const std::wstring& connection, std::wstring& error);
// Forgets the line sources made so far (their pools are closed).
void ResetSerialSources();

class SerialSource {
 public:
  virtual ~SerialSource() = default;
  // As ChooseSerialNumber: without `pending` a check that a number can be
  // had (nothing reserved, nothing written).
  virtual SerialChoice Choose(const SerialRequest& request, LedgerEntry* pending) = 0;
  // As CloseSerialNumber: the outcome line, and the number's state where the
  // source keeps it.
  virtual SerialClosing Close(const SerialRequest& request, const LedgerEntry& outcome, bool advance) = 0;
  // Sends what the production log holds and the pool does not; the local
  // source sends nothing.
  virtual void SendProductionLog(const std::wstring& logPath) = 0;
  // A job's record that the production log could not take: sent now with
  // what the log holds, or lost to the pool when it cannot be reached (the
  // local source sends nothing).
  virtual void SendUnloggedRecord(const std::wstring& logPath, const std::vector<std::wstring>& fields) = 0;
};

// Creates or upgrades the tables of the pool that "SerialPool" in the INI file
// names, seeded from the file's serial settings when the pool has none yet:
// 0 done, 4 a configuration the pool cannot be made from (no "SerialPool", a
// password in it, settings the pool refuses), 5 the server cannot be reached.
// `message` says what happened, without the password a value may hold.
int InitLinePoolFromIni(const std::wstring& iniPath, std::wstring& message);

// The source of request.Pool (empty: the local source). One line source per
// connection string in the process, shared by the jobs of every slot.
SerialSource& SerialSourceFor(const std::wstring& connection);

}  // namespace vk::station
