#pragma once

// The journal's SQLite access layer: one owned connection, RAII statements with typed column
// reads that refuse to coerce, bound parameters, the deferred-transaction guard, and what the
// `Store` keeps behind its lock. Every journal module is written on these.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qz_core/store/store.hpp"
#include "velto_base/error.hpp"
#include "velto_time/time.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qz_core::store {

// The primary SQLite result code (SQLITE_CORRUPT, SQLITE_BUSY, ...) of a store error, taken from
// the extended code the error carries; 0 for errors that did not come from SQLite.
int primary_code(const Error& error);

// One value bound to a statement parameter: text, a signed 64-bit integer, a real, or NULL.
// Booleans are stored as 0 and 1; an empty optional binds NULL.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const std::string& text) : v_(text) {}
  Value(std::string&& text) : v_(std::move(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(bool flag) : v_(std::int64_t{flag ? 1 : 0}) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
           (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t))) Value(T n)
      : v_(static_cast<std::int64_t>(n)) {}
  Value(double x) : v_(x) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const std::variant<std::monostate, std::string, std::int64_t, double>& get() const { return v_; }

 private:
  std::variant<std::monostate, std::string, std::int64_t, double> v_;
};

using Params = std::span<const Value>;

// One prepared statement, finalized when it goes out of scope (on every path out of an
// operation). Columns are numbered from 0, parameters from 1.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  // How long a bound text lives: copied by SQLite, or borrowed from the caller, whose values then
  // outlive every step and are cleared before they go.
  enum class Texts { Copied, Borrowed };
  Status bind(int index, const Value& value, Texts texts = Texts::Copied);
  // Binds every value to ?1, ?2 ... in order; fails without binding when the statement takes a
  // different number of parameters.
  Status bind_all(Params values, Texts texts = Texts::Copied);

  // Runs the statement to its next row: true when a row is ready to read, false when done.
  Result<bool> step();
  Status reset();

  int column_count() const;
  std::string column_name(int col) const;

  // Typed reads. A wrong storage type (NULL included, unless the read is optional) or text that
  // is not valid UTF-8 fails with a column-type error instead of being coerced.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;
  // The checked text in place, valid until the next step, reset or finalize.
  Result<std::string_view> text_view(int col) const;
  // TEXT as stored, without the UTF-8 check (for values that are only handed back to SQLite).
  Result<std::string> raw_text(int col) const;
  Result<std::int64_t> integer(int col) const;
  Result<std::optional<std::int64_t>> optional_integer(int col) const;
  // An integer from 0 to 4294967295.
  Result<std::uint32_t> u32(int col) const;
  // INTEGER (converted) or REAL.
  Result<double> real(int col) const;
  Result<std::optional<double>> optional_real(int col) const;
  // An integer: any value other than 0 is true.
  Result<bool> flag(int col) const;
  // TEXT parsed as an RFC 3339 date-time and converted to UTC.
  Result<velto_time::Instant> instant(int col) const;
  Result<std::optional<velto_time::Instant>> optional_instant(int col) const;
  // `text` parsed as instant() parses a column, failing with the same column error.
  Result<velto_time::Instant> instant_of(int col, std::string_view text) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error column_error(int col, std::string_view what) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct ConnectionOptions {
  std::chrono::milliseconds busy_timeout{5000};
};

// One open SQLite connection, closed when it goes out of scope. Opened read-write, created when
// missing, with URI file names, without SQLite's own mutex (the store lock guards it) and with
// extended result codes on.
class Connection {
 public:
  // The open flags of every journal connection (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
  // SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX).
  static constexpr int kOpenFlags = 0x8046;

  // Fails for a path that is not valid UTF-8 or contains NUL, and with SQLite's error when the
  // file cannot be opened or created.
  static Result<Connection> open(const std::filesystem::path& path, ConnectionOptions options = {});

  Connection() = default;
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), kept_(std::exchange(other.kept_, {})) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Status set_busy_timeout(std::chrono::milliseconds timeout);

  // Prepares one statement (flags 0). Text after the first statement is an error.
  Result<Statement> prepare(std::string_view sql);

  // The error SQLite reports for the connection's last failed call, with its extended code.
  Error last_error(int rc) const;

  std::uint64_t changes() const;
  // False while a transaction is open.
  bool autocommit() const;

  sqlite3* raw() const { return db_; }
  void close();

  // `execute` on a statement prepared on first use and kept for the life of the connection, for
  // the few statements every fill runs; reset and its bindings cleared after each run.
  Result<std::uint64_t> execute_kept(std::string_view sql, Params params);
  // How many statements are kept prepared that way.
  std::size_t kept_count() const { return kept_.size(); }

 private:
  friend class Store;
  explicit Connection(sqlite3* db) : db_(db) {}
  void finalize_kept();
  sqlite3* db_ = nullptr;
  std::vector<std::pair<std::string, sqlite3_stmt*>> kept_;
};

// Prepares, binds ?1.. in order, steps once and finalizes: the number of rows the statement
// changed. Fails without running when the parameter count differs, and when the statement
// produces a row.
Result<std::uint64_t> execute(Connection& conn, std::string_view sql, Params params = {});
inline Result<std::uint64_t> execute(Connection& conn, std::string_view sql,
                                     std::initializer_list<Value> params) {
  return execute(conn, sql, Params(params.begin(), params.size()));
}

// execute for the hot paths: the statement is prepared once per connection (see execute_kept).
inline Result<std::uint64_t> execute_kept(Connection& conn, std::string_view sql,
                                          std::initializer_list<Value> params) {
  return conn.execute_kept(sql, Params(params.begin(), params.size()));
}

// Runs several statements one after another, stopping at the first that fails (those already
// run stay done). Opens no transaction of its own.
Status execute_batch(Connection& conn, std::string_view sql);

// Prepares and binds a query.
Result<Statement> query(Connection& conn, std::string_view sql, Params params = {});
inline Result<Statement> query(Connection& conn, std::string_view sql, std::initializer_list<Value> params) {
  return query(conn, sql, Params(params.begin(), params.size()));
}

// Hands every row to `on_row(const Statement&) -> Result<void>`; the first failure, of a step or
// of `on_row`, ends the call with it.
template <class F>
Result<void> for_each_row(Connection& conn, std::string_view sql, Params params, F&& on_row) {
  Statement stmt = VELTO_TRY(query(conn, sql, params));
  for (;;) {
    bool more = VELTO_TRY(stmt.step());
    if (!more) return {};
    VELTO_TRY(on_row(std::as_const(stmt)));
  }
}

// Every row mapped by `map_row(const Statement&) -> Result<T>`, all or nothing: the first row that
// cannot be read fails the whole call.
template <class F>
auto query_rows(Connection& conn, std::string_view sql, Params params, F&& map_row)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
  std::vector<T> rows;
  VELTO_TRY(for_each_row(conn, sql, params, [&](const Statement& stmt) -> Result<void> {
    rows.push_back(VELTO_TRY(map_row(stmt)));
    return {};
  }));
  return rows;
}
template <class F>
auto query_rows(Connection& conn, std::string_view sql, std::initializer_list<Value> params, F&& map_row) {
  return query_rows(conn, sql, Params(params.begin(), params.size()), std::forward<F>(map_row));
}

// Logs at warn that a row of a list read was left out: "store: skipping unreadable {what}
// {which}: {error}".
void skip_unreadable_row(std::string_view what, std::string_view which, const Error& error);
// The text of the row's first column (its record's id in the list reads), or "?".
std::string first_column_text(const Statement& row);

// Every row that reads as its record, mapped by `map_row`. A row that does not is left out with
// skip_unreadable_row, named by `name_row(const Statement&) -> std::string`: one damaged row must
// not cost the others (a start-up replay, a list on the page). A failing statement still fails
// the whole call.
template <class F, class N>
auto query_readable_rows(Connection& conn, std::string_view sql, Params params, std::string_view what,
                         N&& name_row, F&& map_row)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
  std::vector<T> rows;
  VELTO_TRY(for_each_row(conn, sql, params, [&](const Statement& stmt) -> Result<void> {
    auto row = map_row(stmt);
    if (row)
      rows.push_back(std::move(*row));
    else
      skip_unreadable_row(what, name_row(stmt), row.error());
    return {};
  }));
  return rows;
}
template <class F>
auto query_readable_rows(Connection& conn, std::string_view sql, std::initializer_list<Value> params,
                         std::string_view what, F&& map_row) {
  return query_readable_rows(conn, sql, Params(params.begin(), params.size()), what, first_column_text,
                             std::forward<F>(map_row));
}

// The first row mapped, or none when the query yields no row; later rows are not read.
template <class F>
auto query_optional(Connection& conn, std::string_view sql, Params params, F&& map_row)
    -> Result<std::optional<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
  Statement stmt = VELTO_TRY(query(conn, sql, params));
  bool more = VELTO_TRY(stmt.step());
  if (!more) return std::optional<T>();
  T row = VELTO_TRY(map_row(std::as_const(stmt)));
  return std::optional<T>(std::move(row));
}
template <class F>
auto query_optional(Connection& conn, std::string_view sql, std::initializer_list<Value> params,
                    F&& map_row) {
  return query_optional(conn, sql, Params(params.begin(), params.size()), std::forward<F>(map_row));
}

// A journal transaction: "BEGIN DEFERRED" ... "COMMIT". Leaving the scope without a successful
// commit rolls back (ignoring a failing ROLLBACK, and doing nothing when SQLite is already back
// in autocommit mode).
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // A failing COMMIT is followed by ROLLBACK and reported.
  Status commit();
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

// The store's state: the connection, the lock and the clock.
//
// The lock hands out turns in the order they were asked for. A plain mutex lets a caller that has
// just let go take it straight back ahead of those already waiting, and with another process
// holding the journal every turn lasts the whole busy timeout: a caller with a queue of its own
// (a page's reads) could then keep the others, fills among them, out turn after turn.
//
// The trade list's answers are kept for a query asked again, with the marks of the journal they
// were read from: the rows this connection has written to the tables the list reads, counted by
// SQLite's update hook, and SQLite's data version, which moves when another connection commits.
struct KeptAnswer {
  std::string query;
  std::uint64_t list_writes = 0;
  std::int64_t data_version = 0;
  std::shared_ptr<const std::string> text;
  std::string tag;
};

struct Store::State {
  std::mutex gate;  // guards the two counters
  std::condition_variable turn;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  Connection conn;
  Clock clock;
  // Rows inserted, updated or deleted in trades, clips, tags or trade_tags on `conn`; moves only
  // under the store lock.
  std::uint64_t list_writes = 0;
  std::mutex answers_gate;          // guards `answers`
  std::vector<KeptAnswer> answers;  // the most recently used first
};

// What the journal modules reach of a store beyond its lock.
struct StoreInternals {
  static Store::State& of(Store& store) { return *store.state_; }
};

template <class F>
auto Store::with_lock(F&& f) -> std::invoke_result_t<F, Connection&> {
  State& s = *state_;
  {
    std::unique_lock gate(s.gate);
    const std::uint64_t ticket = s.next_ticket++;
    s.turn.wait(gate, [&] { return s.serving == ticket; });
  }
  struct Release {
    State& s;
    ~Release() {
      {
        std::lock_guard gate(s.gate);
        ++s.serving;
      }
      s.turn.notify_all();
    }
  } release{s};
  return std::forward<F>(f)(s.conn);
}

}  // namespace qz_core::store
