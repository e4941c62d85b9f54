#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "store/db.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

Error error_of(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the connection's most recent failure; without a connection only the
  // code's generic text is known.
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(std::move(text), rc, velto_base::ErrorDomain::Sqlite);
}

bool only_blank(std::string_view rest) {
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != ';') return false;
  }
  return true;
}

}  // namespace

int primary_code(const Error& error) {
  return error.code() & 0xFF;
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

Status Statement::bind(int index, const Value& value, Texts texts) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(),
                                     texts == Texts::Borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else {
          return sqlite3_bind_double(stmt_, index, v);
        }
      },
      value.get());
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Status Statement::bind_all(Params values, Texts texts) {
  int expected = parameter_count();
  if (static_cast<std::size_t>(expected) != values.size()) {
    return velto_base::fail(
        fmt::format("wrong number of parameters: the statement takes {}, {} given", expected, values.size()),
        SQLITE_RANGE, velto_base::ErrorDomain::Sqlite);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto ok = bind(static_cast<int>(i + 1), values[i], texts); !ok) return ok;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

Status Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

Error Statement::column_error(int col, std::string_view what) const {
  return Error(fmt::format("column {} ({}): {}", col, column_name(col), what));
}

namespace {
// Columns are read through their values, found once for the type and again for the content
// instead of by every column call. Connections are opened without SQLite's own mutex and used
// under the store's lock only, so the values need no protection of their own.

// The TEXT of the column in place, or the column error for any other storage type.
Result<std::string_view> stored_text(sqlite3_stmt* stmt, int col, const auto& column_error) {
  sqlite3_value* value = sqlite3_column_value(stmt, col);
  int type = sqlite3_value_type(value);
  if (type != SQLITE_TEXT) {
    return std::unexpected(column_error(col, fmt::format("expected TEXT, found {}", type_name(type))));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  int size = sqlite3_value_bytes(value);
  return bytes != nullptr ? std::string_view(bytes, static_cast<std::size_t>(size)) : std::string_view();
}
}  // namespace

Result<std::string> Statement::raw_text(int col) const {
  auto error = [this](int c, std::string_view what) { return column_error(c, what); };
  return std::string(VELTO_TRY(stored_text(stmt_, col, error)));
}

Result<std::string_view> Statement::text_view(int col) const {
  auto error = [this](int c, std::string_view what) { return column_error(c, what); };
  std::string_view value = VELTO_TRY(stored_text(stmt_, col, error));
  if (!velto_unicode::is_valid_utf8(value))
    return std::unexpected(column_error(col, "text is not valid UTF-8"));
  return value;
}

Result<std::string> Statement::text(int col) const {
  return std::string(VELTO_TRY(text_view(col)));
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  std::string value = VELTO_TRY(text(col));
  return std::optional<std::string>(std::move(value));
}

Result<std::int64_t> Statement::integer(int col) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, col);
  int type = sqlite3_value_type(value);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(column_error(col, fmt::format("expected INTEGER, found {}", type_name(type))));
  }
  return static_cast<std::int64_t>(sqlite3_value_int64(value));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
  std::int64_t value = VELTO_TRY(integer(col));
  return std::optional<std::int64_t>(value);
}

Result<std::uint32_t> Statement::u32(int col) const {
  std::int64_t value = VELTO_TRY(integer(col));
  if (value < 0 || value > 0xFFFFFFFFLL) {
    return std::unexpected(
        column_error(col, fmt::format("{} is out of range for an unsigned 32-bit integer", value)));
  }
  return static_cast<std::uint32_t>(value);
}

Result<double> Statement::real(int col) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, col);
  int type = sqlite3_value_type(value);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_value_int64(value));
  if (type != SQLITE_FLOAT) {
    return std::unexpected(column_error(col, fmt::format("expected REAL, found {}", type_name(type))));
  }
  return sqlite3_value_double(value);
}

Result<std::optional<double>> Statement::optional_real(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<double>();
  double value = VELTO_TRY(real(col));
  return std::optional<double>(value);
}

Result<bool> Statement::flag(int col) const {
  std::int64_t value = VELTO_TRY(integer(col));
  return value != 0;
}

Result<velto_time::Instant> Statement::instant(int col) const {
  std::string_view value = VELTO_TRY(text_view(col));
  return instant_of(col, value);
}

Result<velto_time::Instant> Statement::instant_of(int col, std::string_view text) const {
  auto parsed = velto_time::parse_rfc3339(text);
  if (!parsed) {
    return std::unexpected(column_error(col, fmt::format("not a date-time: {}", parsed.error().message())));
  }
  return parsed->utc;
}

Result<std::optional<velto_time::Instant>> Statement::optional_instant(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<velto_time::Instant>();
  velto_time::Instant value = VELTO_TRY(instant(col));
  return std::optional<velto_time::Instant>(value);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, ConnectionOptions options) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) return velto_base::fail("path contains a NUL character");
  if (!velto_unicode::is_valid_utf8(name)) {
    return velto_base::fail(
        fmt::format("path is not valid Unicode: {}", velto_unicode::from_utf8_lossy(name)));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_of(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  Connection conn(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  return conn;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::exchange(other.kept_, {});
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::finalize_kept() {
  for (auto& [sql, stmt] : kept_)
    sqlite3_finalize(stmt);
  kept_.clear();
}

Result<std::uint64_t> Connection::execute_kept(std::string_view sql, Params params) {
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == sql; });
  if (it == kept_.end()) {
    Statement fresh = VELTO_TRY(prepare(sql));
    kept_.emplace_back(std::string(sql), std::exchange(fresh.stmt_, nullptr));
    it = kept_.end() - 1;
  }
  // Borrowed for this run only: reset (which also ends its read of the file) and cleared on every
  // way out, never finalized here. The clearing lets it borrow the texts too: they outlive the run.
  Statement stmt(db_, it->second);
  struct Release {
    Statement& s;
    ~Release() {
      sqlite3_reset(s.stmt_);
      sqlite3_clear_bindings(s.stmt_);
      s.stmt_ = nullptr;
    }
  } release{stmt};
  VELTO_TRY(stmt.bind_all(params, Statement::Texts::Borrowed));
  bool row = VELTO_TRY(stmt.step());
  if (row)
    return velto_base::fail("the statement returned a row; it must be run as a query", SQLITE_MISUSE,
                            velto_base::ErrorDomain::Sqlite);
  return changes();
}

void Connection::close() {
  finalize_kept();
  // Every statement is finalized by its own scope before the connection goes, so a plain close
  // succeeds; sqlite3_close_v2 still defers the close rather than leak if one were left.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Status Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  Statement result(db_, stmt);
  if (stmt == nullptr)
    return velto_base::fail("no statement to prepare", SQLITE_MISUSE, velto_base::ErrorDomain::Sqlite);
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_blank(rest))
    return velto_base::fail("more than one statement given to prepare", SQLITE_MISUSE,
                            velto_base::ErrorDomain::Sqlite);
  return result;
}

Error Connection::last_error(int rc) const {
  return error_of(db_, rc);
}

std::uint64_t Connection::changes() const {
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

bool Connection::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

// ---- Rows that cannot be read ----

void skip_unreadable_row(std::string_view what, std::string_view which, const Error& error) {
  VLOG_WARN("qz_core::store", "store: skipping unreadable {} {}: {}", what, which, error.chain());
}

std::string first_column_text(const Statement& row) {
  auto text = row.text_view(0);
  return text ? std::string(*text) : std::string("?");
}

// ---- Execution ----

Result<std::uint64_t> execute(Connection& conn, std::string_view sql, Params params) {
  Statement stmt = VELTO_TRY(conn.prepare(sql));
  VELTO_TRY(stmt.bind_all(params, Statement::Texts::Borrowed));
  bool row = VELTO_TRY(stmt.step());
  if (row)
    return velto_base::fail("the statement returned a row; it must be run as a query", SQLITE_MISUSE,
                            velto_base::ErrorDomain::Sqlite);
  return conn.changes();
}

Status execute_batch(Connection& conn, std::string_view sql) {
  while (!only_blank(sql)) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(conn.raw(), sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
    if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (raw == nullptr) continue;  // a comment
    sqlite3_stmt* stmt = raw;
    for (;;) {
      rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW) break;
    }
    Error error = conn.last_error(rc);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::unexpected(std::move(error));
  }
  return {};
}

Result<Statement> query(Connection& conn, std::string_view sql, Params params) {
  Statement stmt = VELTO_TRY(conn.prepare(sql));
  VELTO_TRY(stmt.bind_all(params));
  return stmt;
}

// ---- Transaction ----

// BEGIN and COMMIT are kept prepared like the hot statements: every fill that closes a trade runs
// both.
Result<Transaction> Transaction::begin(Connection& conn) {
  VELTO_TRY(conn.execute_kept("BEGIN DEFERRED", {}));
  return Transaction(&conn);
}

Status Transaction::commit() {
  if (conn_ == nullptr)
    return velto_base::fail("the transaction has already ended", SQLITE_MISUSE,
                            velto_base::ErrorDomain::Sqlite);
  if (auto ok = conn_->execute_kept("COMMIT", {}); !ok) {
    rollback();
    return std::unexpected(std::move(ok.error()));
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn != nullptr && !conn->autocommit()) (void)execute_batch(*conn, "ROLLBACK");
}

// ---- Store ----

Store::Store(Connection conn, Clock clock) : state_(std::make_unique<State>()) {
  state_->conn = std::move(conn);
  state_->clock = clock ? std::move(clock) : Clock([] { return velto_time::Instant::now(); });
  // Every row written to a table the trade list reads marks its kept answers out of date.
  if (sqlite3* db = state_->conn.raw()) {
    sqlite3_update_hook(
        db,
        [](void* writes, int, const char*, const char* table, sqlite3_int64) {
          const std::string_view name(table);
          if (name == "trades" || name == "clips" || name == "tags" || name == "trade_tags")
            ++*static_cast<std::uint64_t*>(writes);
        },
        &state_->list_writes);
  }
}

Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

velto_time::Instant Store::now() const {
  return state_->clock();
}

}  // namespace qz_core::store
