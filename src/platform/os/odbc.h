// A thin wrapper over ODBC: one connection from a connection string, manual
// transactions, prepared statements whose values only ever travel as bound
// parameters, and rows fetched as text. Windows reaches the driver through
// odbc32, other systems through unixODBC. Every text this wrapper hands out
// has the values of password keys (PWD=, PASSWORD=) masked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vk::os::odbc {

// True when the build has an ODBC driver manager to call.
bool Available();

// The connection string with the value of every PWD or PASSWORD key replaced
// by "***" (keys compared without regard to case, braced values whole).
std::wstring MaskSecrets(const std::wstring& connectionString);
// True when the connection string names a password key.
bool HasSecret(const std::wstring& connectionString);

// One bound parameter: text, an integer or SQL NULL.
struct Value {
  enum class Kind { Null, Text, Int } Type = Kind::Null;
  std::wstring Text;
  std::int64_t Int = 0;
  static Value Null() { return {}; }
  static Value Of(const std::wstring& text) { return {Kind::Text, text, 0}; }
  static Value Of(std::int64_t n) { return {Kind::Int, {}, n}; }
};

// A fetched row: one text per column, nullopt for SQL NULL.
using Row = std::vector<std::optional<std::wstring>>;

struct Error {
  std::wstring SqlState;  // five characters, e.g. "08001"; empty when none
  std::wstring Text;      // the driver's diagnostics, secrets masked
  // The link to the server is gone (SQLSTATE class 08, or the driver says
  // the connection is dead): the connection must be opened again.
  bool ConnectionLost = false;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects without a prompt, autocommit off. nullptr with `error` filled.
  static std::unique_ptr<Connection> Open(const std::wstring& connectionString, Error& error,
                                          std::uint32_t loginTimeoutSeconds = 10);

  // Runs one statement with its parameters ('?' markers) and fetches every
  // row it returns. False with `error` filled.
  bool Execute(const std::wstring& sql, const std::vector<Value>& params, std::vector<Row>* rows,
               Error& error);
  bool Execute(const std::wstring& sql, const std::vector<Value>& params, Error& error) {
    return Execute(sql, params, nullptr, error);
  }
  // Rows changed by the last Execute (UPDATE, INSERT, DELETE); -1 when unknown.
  std::int64_t RowsAffected() const { return rowsAffected_; }

  bool Commit(Error& error);
  bool Rollback(Error& error);
  // What the driver manager says about the link (false when it cannot tell).
  bool Dead() const;

 private:
  Connection() = default;
  struct Handles;
  std::unique_ptr<Handles> h_;
  std::int64_t rowsAffected_ = -1;
};

}  // namespace vk::os::odbc
