#include <sqlite3.h>

#include <system_error>

#include <fmt/format.h>

#include "private_file.hpp"
#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

constexpr const char* kTarget = "qz_core::store";

Clock clock_or_system(const Clock& clock) {
  return clock ? clock : Clock([] { return velto_time::Instant::now(); });
}

std::string display(const std::filesystem::path& path) {
  return velto_unicode::from_utf8_lossy(path.native());
}

bool is_ok_verdict(std::string_view text) {
  return text.size() == 2 && (text[0] == 'o' || text[0] == 'O') && (text[1] == 'k' || text[1] == 'K');
}

bool is_corrupt_code(const Error& error) {
  int code = primary_code(error);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Decides whether a journal that failed to open is damaged, on a raw connection of its own.
// Anything short of proof (busy, I/O, no verdict) counts as healthy: a healthy journal must
// never be discarded.
bool looks_corrupt(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  auto probe = Connection::open(path, ConnectionOptions{busy_timeout});
  if (!probe) return false;
  (void)probe->set_busy_timeout(busy_timeout);
  auto stmt = probe->prepare("PRAGMA integrity_check");
  if (!stmt) return is_corrupt_code(stmt.error());
  auto row = stmt->step();
  if (!row) return is_corrupt_code(row.error());
  if (!*row) return false;
  auto verdict = stmt->raw_text(0);
  if (!verdict) return false;
  return !is_ok_verdict(*verdict);
}

// Names a file as given, not a URI ("file:..." opens as one) or an in-memory database, and one
// that the connection will open (it refuses a NUL and text that is not UTF-8 before touching it).
bool names_a_file(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return !text.empty() && text != ":memory:" && !text.starts_with("file:") &&
         text.find('\0') == std::string::npos && velto_unicode::is_valid_utf8(text);
}

}  // namespace

std::filesystem::path corrupt_backup_path(const std::filesystem::path& path, const velto_time::Instant& now) {
  std::filesystem::path backup = path;
  backup.replace_extension(".db.corrupt-" + velto_time::format_utc(now, "%Y%m%d-%H%M%S"));
  return backup;
}

Result<Store> open(const std::filesystem::path& path, const OpenOptions& options) {
  Clock clock = clock_or_system(options.clock);
  // A new journal is the user's alone (SQLite gives its side files the same permissions). When
  // this fails, opening fails below with SQLite's own error.
  if (names_a_file(path)) (void)qz_core::detail::create_private_file(path);
  auto conn = VELTO_TRY_CTX(Connection::open(path, ConnectionOptions{options.busy_timeout}), "open sqlite");
  VELTO_TRY_CTX(conn.set_busy_timeout(options.busy_timeout), "set busy_timeout");
  VELTO_TRY(migrate(conn, clock));
  return Store(std::move(conn), std::move(clock));
}

Result<Store> open_with_recovery(const std::filesystem::path& path, const OpenOptions& options) {
  auto first = open(path, options);
  if (first) return first;
  Error open_error = std::move(first.error());

  if (!looks_corrupt(path, options.probe_busy_timeout)) {
    return velto_base::fail(
        std::move(open_error)
            .context(fmt::format("store: {} failed to open but does not look corrupt; refusing to discard it",
                                 display(path))));
  }

  Clock clock = clock_or_system(options.clock);
  std::filesystem::path backup = corrupt_backup_path(path, clock());
  VLOG_ERROR(kTarget, "store: {} is corrupt ({}); moving it to {} and starting fresh so the app can launch",
             display(path), open_error.chain(), display(backup));
  // A failed move needs no report of its own: the fresh open below then fails on the same damaged
  // file and says so. The rollback journal and the WAL files go with it under the backup's name,
  // so the backup stays whole (SQLite would delete or replay them against the fresh journal).
  std::error_code ec;
  std::filesystem::rename(path, backup, ec);
  if (!ec) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      std::filesystem::path side = path, side_backup = backup;
      side += suffix;
      side_backup += suffix;
      std::error_code side_ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(side, side_ec)))
        std::filesystem::rename(side, side_backup, side_ec);
    }
  }

  auto fresh = open(path, options);
  if (!fresh) {
    return velto_base::fail(
        std::move(fresh.error())
            .context("store: failed to create a fresh database after corruption recovery"));
  }
  return fresh;
}

}  // namespace qz_core::store
