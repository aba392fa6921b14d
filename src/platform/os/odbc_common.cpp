#include "platform/os/odbc.h"

#include <cwctype>
#include <map>

#ifndef VK_NO_ODBC
#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
#endif

namespace vk::os::odbc {

namespace {

// The keys whose values are secrets; compared without regard to case.
bool IsSecretKey(const std::wstring& key) {
  std::wstring k;
  for (wchar_t c : key) {
    if (!std::iswspace(static_cast<wint_t>(c))) k += static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  }
  return k == L"PWD" || k == L"PASSWORD";
}

// Splits "k=v;k={v;v};..." keeping each piece's offsets: key start, value
// start, value end. Calls `f(key, valueBegin, valueEnd)`.
template <typename F>
void ForEachPair(const std::wstring& s, F f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t eq = s.find(L'=', i);
    const std::size_t semi = s.find(L';', i);
    if (eq == std::wstring::npos || (semi != std::wstring::npos && semi < eq)) {
      if (semi == std::wstring::npos) return;
      i = semi + 1;
      continue;
    }
    const std::wstring key = s.substr(i, eq - i);
    std::size_t vb = eq + 1, ve;
    if (vb < s.size() && s[vb] == L'{') {
      // A braced value runs to the closing brace; "}}" stands for one brace.
      std::size_t j = vb + 1;
      while (j < s.size()) {
        if (s[j] == L'}') {
          if (j + 1 < s.size() && s[j + 1] == L'}') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      ve = j < s.size() ? j + 1 : s.size();
    } else {
      ve = s.find(L';', vb);
      if (ve == std::wstring::npos) ve = s.size();
    }
    f(key, vb, ve);
    const std::size_t next = s.find(L';', ve);
    if (next == std::wstring::npos) return;
    i = next + 1;
  }
}

}  // namespace

std::wstring MaskSecrets(const std::wstring& connectionString) {
  std::wstring out;
  std::size_t copied = 0;
  ForEachPair(connectionString, [&](const std::wstring& key, std::size_t vb, std::size_t ve) {
    if (!IsSecretKey(key)) return;
    out.append(connectionString, copied, vb - copied);
    out += L"***";
    copied = ve;
  });
  out.append(connectionString, copied, std::wstring::npos);
  return out;
}

bool HasSecret(const std::wstring& connectionString) {
  bool found = false;
  ForEachPair(connectionString, [&](const std::wstring& key, std::size_t, std::size_t) {
    if (IsSecretKey(key)) found = true;
  });
  return found;
}

#ifdef VK_NO_ODBC

bool Available() { return false; }
struct Connection::Handles {};
Connection::~Connection() = default;
std::unique_ptr<Connection> Connection::Open(const std::wstring&, Error& error, std::uint32_t) {
  error = {L"IM001", L"this build has no ODBC driver manager", false};
  return nullptr;
}
bool Connection::Execute(const std::wstring&, const std::vector<Value>&, std::vector<Row>*, Error& error) {
  error = {L"IM001", L"this build has no ODBC driver manager", true};
  return false;
}
bool Connection::Commit(Error& error) { return Execute(L"", {}, nullptr, error); }
bool Connection::Rollback(Error& error) { return Execute(L"", {}, nullptr, error); }
bool Connection::Dead() const { return true; }

#else

bool Available() { return true; }

namespace {

using U16 = std::basic_string<SQLWCHAR>;

U16 ToSql(const std::wstring& text) {
  U16 out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    const auto c = static_cast<std::uint32_t>(wc);
    if (sizeof(wchar_t) == 4 && c >= 0x10000) {
      const std::uint32_t v = c - 0x10000;
      out += static_cast<SQLWCHAR>(0xD800 + (v >> 10));
      out += static_cast<SQLWCHAR>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<SQLWCHAR>(c);
    }
  }
  return out;
}

std::wstring FromSql(const SQLWCHAR* p, std::size_t n) {
  std::wstring out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c = p[i];
    if (sizeof(wchar_t) == 4 && c >= 0xD800 && c < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(p[i + 1]) - 0xDC00);
      ++i;
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

Error Diagnose(SQLSMALLINT type, SQLHANDLE handle, const wchar_t* what) {
  Error e;
  std::wstring text;
  for (SQLSMALLINT rec = 1; rec <= 8; ++rec) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR msg[1024];
    SQLSMALLINT len = 0;
    const SQLRETURN r = SQLGetDiagRecW(type, handle, rec, state, &native, msg,
                                       static_cast<SQLSMALLINT>(sizeof msg / sizeof msg[0]), &len);
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) break;
    const std::wstring st = FromSql(state, 5);
    if (e.SqlState.empty()) e.SqlState = st;
    if (st.rfind(L"08", 0) == 0) e.ConnectionLost = true;
    std::size_t n = len < 0 ? 0 : static_cast<std::size_t>(len);
    if (n > 1023) n = 1023;
    if (!text.empty()) text += L"; ";
    text += st + L" " + FromSql(msg, n);
  }
  if (text.empty()) text = L"no diagnostics";
  // A driver may quote the connection string back; it never leaves unmasked.
  e.Text = std::wstring(what) + L": " + MaskSecrets(text);
  return e;
}

bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

}  // namespace

struct Connection::Handles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  std::map<std::wstring, SQLHSTMT> prepared;
  ~Handles() {
    for (auto& [sql, st] : prepared) SQLFreeHandle(SQL_HANDLE_STMT, st);
    if (dbc != SQL_NULL_HDBC) {
      if (connected) {
        SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
        SQLDisconnect(dbc);
      }
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

Connection::~Connection() = default;

std::unique_ptr<Connection> Connection::Open(const std::wstring& connectionString, Error& error,
                                             std::uint32_t loginTimeoutSeconds) {
  std::unique_ptr<Connection> c(new Connection);
  c->h_ = std::make_unique<Handles>();
  Handles& h = *c->h_;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h.env))) {
    error = {L"HY001", L"the ODBC driver manager cannot be started", false};
    return nullptr;
  }
  SQLSetEnvAttr(h.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(SQL_OV_ODBC3)), 0);
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, h.env, &h.dbc))) {
    error = Diagnose(SQL_HANDLE_ENV, h.env, L"no ODBC connection handle");
    return nullptr;
  }
  SQLSetConnectAttrW(h.dbc, SQL_ATTR_LOGIN_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(loginTimeoutSeconds)), 0);
  U16 in = ToSql(connectionString);
  SQLWCHAR out[1024];
  SQLSMALLINT outLen = 0;
  const SQLRETURN r = SQLDriverConnectW(h.dbc, nullptr, in.data(), static_cast<SQLSMALLINT>(in.size()), out,
                                        static_cast<SQLSMALLINT>(sizeof out / sizeof out[0]), &outLen,
                                        SQL_DRIVER_NOPROMPT);
  if (!Ok(r)) {
    error = Diagnose(SQL_HANDLE_DBC, h.dbc, L"cannot connect");
    error.ConnectionLost = true;
    return nullptr;
  }
  h.connected = true;
  if (!Ok(SQLSetConnectAttrW(h.dbc, SQL_ATTR_AUTOCOMMIT,
                             reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(SQL_AUTOCOMMIT_OFF)), 0))) {
    error = Diagnose(SQL_HANDLE_DBC, h.dbc, L"the driver takes no transactions");
    return nullptr;
  }
  return c;
}

bool Connection::Execute(const std::wstring& sql, const std::vector<Value>& params, std::vector<Row>* rows,
                         Error& error) {
  rowsAffected_ = -1;
  // Each statement text is prepared once per connection and used again: a
  // driver that prepares on the server then parses it once.
  SQLHSTMT st = SQL_NULL_HSTMT;
  auto cached = h_->prepared.find(sql);
  auto fail = [&](const wchar_t* what) {
    error = Diagnose(SQL_HANDLE_STMT, st, what);
    if (!error.ConnectionLost && Dead()) error.ConnectionLost = true;
    // A statement that failed is prepared afresh next time.
    auto it = h_->prepared.find(sql);
    if (it != h_->prepared.end()) {
      SQLFreeHandle(SQL_HANDLE_STMT, it->second);
      h_->prepared.erase(it);
    } else if (st != SQL_NULL_HSTMT) {
      SQLFreeHandle(SQL_HANDLE_STMT, st);
    }
    return false;
  };
  if (cached != h_->prepared.end()) {
    st = cached->second;
    SQLFreeStmt(st, SQL_CLOSE);
    SQLFreeStmt(st, SQL_RESET_PARAMS);
  } else {
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, h_->dbc, &st))) {
      error = Diagnose(SQL_HANDLE_DBC, h_->dbc, L"no statement handle");
      if (Dead()) error.ConnectionLost = true;
      return false;
    }
    U16 text = ToSql(sql);
    if (!Ok(SQLPrepareW(st, text.data(), static_cast<SQLINTEGER>(text.size())))) return fail(L"cannot prepare");
    h_->prepared.emplace(sql, st);
  }
  // The buffers must stay put until SQLExecute has read them.
  std::vector<U16> texts(params.size());
  std::vector<SQLBIGINT> ints(params.size());
  std::vector<SQLLEN> lens(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto n = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN r;
    switch (params[i].Type) {
      case Value::Kind::Text:
        texts[i] = ToSql(params[i].Text);
        lens[i] = static_cast<SQLLEN>(texts[i].size() * sizeof(SQLWCHAR));
        r = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                             texts[i].empty() ? 1 : texts[i].size(), 0, texts[i].data(), lens[i], &lens[i]);
        break;
      case Value::Kind::Int:
        ints[i] = params[i].Int;
        lens[i] = 0;
        r = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[i], 0, &lens[i]);
        break;
      default:
        lens[i] = SQL_NULL_DATA;
        r = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr, 0, &lens[i]);
        break;
    }
    if (!Ok(r)) return fail(L"cannot bind a parameter");
  }
  const SQLRETURN r = SQLExecute(st);
  if (r == SQL_NO_DATA) {
    rowsAffected_ = 0;
    SQLFreeStmt(st, SQL_CLOSE);
    return true;
  }
  if (!Ok(r)) return fail(L"the statement failed");
  SQLLEN count = -1;
  if (Ok(SQLRowCount(st, &count))) rowsAffected_ = count;
  SQLSMALLINT cols = 0;
  SQLNumResultCols(st, &cols);
  if (cols <= 0) return true;
  for (;;) {
    const SQLRETURN fr = SQLFetch(st);
    if (fr == SQL_NO_DATA) break;
    if (!Ok(fr)) return fail(L"cannot fetch a row");
    Row row;
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
      std::optional<std::wstring> cell;
      std::wstring value;
      for (;;) {
        SQLWCHAR buf[512];
        SQLLEN ind = 0;
        const SQLRETURN gr = SQLGetData(st, c, SQL_C_WCHAR, buf, sizeof buf, &ind);
        if (gr == SQL_NO_DATA) break;
        if (!Ok(gr)) return fail(L"cannot read a column");
        if (ind == SQL_NULL_DATA) break;
        std::size_t got = sizeof buf / sizeof buf[0] - 1;
        if (ind != SQL_NO_TOTAL && static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) < got) {
          got = static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
        }
        value += FromSql(buf, got);
        cell = value;
        if (gr == SQL_SUCCESS) break;
      }
      row.push_back(cell);
    }
    if (rows) rows->push_back(std::move(row));
  }
  SQLFreeStmt(st, SQL_CLOSE);
  return true;
}

bool Connection::Commit(Error& error) {
  if (!Ok(SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_COMMIT))) {
    error = Diagnose(SQL_HANDLE_DBC, h_->dbc, L"cannot commit");
    if (Dead()) error.ConnectionLost = true;
    return false;
  }
  return true;
}

bool Connection::Rollback(Error& error) {
  if (!Ok(SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK))) {
    error = Diagnose(SQL_HANDLE_DBC, h_->dbc, L"cannot roll back");
    if (Dead()) error.ConnectionLost = true;
    return false;
  }
  return true;
}

bool Connection::Dead() const {
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (!Ok(SQLGetConnectAttrW(h_->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) return false;
  return dead == SQL_CD_TRUE;
}

#endif

}  // namespace vk::os::odbc
