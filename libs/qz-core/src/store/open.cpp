#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "private_file.hpp"
#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "store/log_target.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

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

constexpr const char* kSideSuffixes[] = {"-journal", "-wal", "-shm"};

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

bool exists_here(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Copies of SQLite's side files as they lay before any connection opened the journal: the first
// open deletes a rollback journal or write-ahead log that it cannot use (or plays it back), so
// only a copy taken beforehand lets a corrupt journal's backup keep them. Taken only when there
// are side files, which a clean run does not leave.
class KeptSideFiles {
 public:
  explicit KeptSideFiles(const std::filesystem::path& path) : path_(path) {
    for (const char* suffix : kSideSuffixes) {
      const std::filesystem::path side = with_suffix(path_, suffix), kept = copy_of(suffix);
      std::error_code ec;
      std::filesystem::remove(kept, ec);  // one left by a start that ended half-way
      if (!exists_here(side) || std::filesystem::is_symlink(side, ec)) continue;
      // A copy that cannot be made leaves the backup as it would have been without it.
      if (std::filesystem::copy_file(side, kept, ec) && !ec) kept_.push_back(suffix);
    }
  }
  ~KeptSideFiles() {
    for (const char* suffix : kept_) {
      std::error_code ec;
      std::filesystem::remove(copy_of(suffix), ec);
    }
  }
  KeptSideFiles(const KeptSideFiles&) = delete;
  KeptSideFiles& operator=(const KeptSideFiles&) = delete;

  // Puts each side file beside `backup` under the backup's name plus its suffix: the copy taken
  // before the first open where there is one, else the file itself. What SQLite left under the
  // journal's own names goes, so that it is never applied to the fresh journal.
  void move_beside(const std::filesystem::path& backup) {
    for (const char* suffix : kSideSuffixes) {
      const std::filesystem::path side = with_suffix(path_, suffix), moved = with_suffix(backup, suffix);
      std::error_code ec;
      if (std::find(kept_.begin(), kept_.end(), suffix) != kept_.end()) {
        std::filesystem::rename(copy_of(suffix), moved, ec);
        if (!ec) std::filesystem::remove(side, ec);
      } else if (exists_here(side)) {
        std::filesystem::rename(side, moved, ec);
      }
    }
  }

 private:
  std::filesystem::path copy_of(std::string_view suffix) const {
    return with_suffix(path_, std::string(suffix) + ".kept");
  }

  std::filesystem::path path_;
  std::vector<const char*> kept_;
};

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
  KeptSideFiles sides(path);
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
  if (!ec) sides.move_beside(backup);

  auto fresh = open(path, options);
  if (!fresh) {
    return velto_base::fail(
        std::move(fresh.error())
            .context("store: failed to create a fresh database after corruption recovery"));
  }
  return fresh;
}

}  // namespace qz_core::store
