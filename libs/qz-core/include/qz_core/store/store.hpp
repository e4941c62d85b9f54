#pragma once

// The journal "app.db": opening with corruption recovery, the schema and its upgrades, and the
// trade, clip, fill and position-snapshot rows. Built on the SQLite access layer in
// the sources (store/db.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qz_core/trade.hpp"
#include "velto_base/error.hpp"
#include "velto_time/time.hpp"

namespace qz_core::store {

using velto_base::Error;
using velto_base::Result;
using velto_base::Status;

// The journal's clock: the current UTC time. Injectable so tests can pin the stamps the journal
// writes; the default reads the system clock.
using Clock = std::function<velto_time::Instant()>;

class Connection;  // the SQLite access layer's connection and statement (store/db.hpp)
class Statement;

// The journal handle: one connection behind the store lock, and the trade list's last answers
// with the marks that tell whether the journal changed since. The lock is not re-entrant: an
// operation never calls another locking operation while it holds it. Move-only; the core handle
// shares one `Store` for the process.
class Store {
 public:
  Store(Connection conn, Clock clock);
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Runs `f(Connection&)` under the store lock and returns what it returns. An exception thrown
  // by `f` releases the lock; its statements and transactions end with their own scopes. Defined
  // beside the access layer (store/db.hpp in the sources), which the journal modules include.
  template <class F>
  auto with_lock(F&& f) -> std::invoke_result_t<F, Connection&>;

  // The current UTC time by the journal's clock.
  velto_time::Instant now() const;

 private:
  friend struct StoreInternals;
  struct State;
  std::unique_ptr<State> state_;
};

// The one text form of every instant the journal stores: "2025-03-05T14:07:09.250+00:00" (a
// fraction of 3, 6 or 9 digits only when needed, always "+00:00"). Text order is time order.
using velto_time::to_rfc3339;

struct OpenOptions {
  // How long a statement waits for another connection's lock before failing.
  std::chrono::milliseconds busy_timeout{5000};
  // The same for the integrity check that decides whether a journal that failed to open is corrupt.
  std::chrono::milliseconds probe_busy_timeout{3000};
  // The journal's clock; empty means the system clock.
  Clock clock;
};

// Opens (creating when missing) the journal and brings its schema up to date. Errors: "open
// sqlite", "set busy_timeout", or the failing upgrade step's own.
Result<Store> open(const std::filesystem::path& path, const OpenOptions& options = {});

// The start-up entry point. When opening fails and the file is really corrupt (the integrity
// check reports damage, or fails with SQLITE_CORRUPT or SQLITE_NOTADB), the file is moved to
// corrupt_backup_path() and a fresh journal is opened; any other failure (busy, locked,
// read-only, I/O) is refused and the file is left untouched.
Result<Store> open_with_recovery(const std::filesystem::path& path, const OpenOptions& options = {});

// "app.db" -> "app.db.corrupt-20250305-140709" (the UTC time): the extension is replaced by
// "db.corrupt-" and the stamp; a name without one gets it appended.
std::filesystem::path corrupt_backup_path(const std::filesystem::path& path, const velto_time::Instant& now);

// Creates what is missing and upgrades an older journal in place; every step is a no-op on a
// current journal. Runs on the bare connection before a `Store` exists.
Status migrate(Connection& conn, const Clock& clock = {});

// ---- Trades and clips ----

// Inserts the trade, or replaces the stored fields of an existing id while keeping its clip
// status, watched time and excursion. fill_ids is not stored.
Status upsert_trade(Store& store, const Trade& trade);
// Writes one of the clip_status texts, unchecked.
Status set_clip_status(Store& store, std::string_view trade_id, std::string_view status);
// upsert_trade and the clip status 'pending' in one transaction: a crash never leaves the trade
// stored with the column's default status and no clip.
Status store_pending_trade(Store& store, const Trade& trade);
// A clip job's outcome in one transaction: each clip (as insert_clip stores it), then the
// trade's clip status. A crash leaves the trade 'pending' with none of the rows, or all of it.
Status store_clip_outcome(Store& store, std::string_view trade_id, std::span<const ClipRow> clips,
                          std::string_view status);
// mfe_at and mae_at are to_rfc3339 texts, or absent. A later call overwrites an earlier one whole.
Status set_excursion(Store& store, std::string_view trade_id, double mfe_points,
                     const std::optional<std::string>& mfe_at, double mae_points,
                     const std::optional<std::string>& mae_at, bool excursion_partial);
// Stamps the current time once; a trade already watched keeps its first time.
Status mark_trade_watched(Store& store, std::string_view trade_id);
// Deletes the trade with its clips, tag links, notes and moment tags, in one transaction. Deletes
// no file: callers read clip_paths() first and remove the files themselves.
Status delete_trade(Store& store, std::string_view trade_id);
// The accounts of round trips (never of tagged moments), case-blind sorted, exact-distinct.
Result<std::vector<std::string>> list_accounts(Store& store);
// The trades whose clips are still pending, in entry order.
Result<std::vector<Trade>> pending_clip_trades(Store& store);

struct LastTrade {
  std::string id;
  Direction direction = Direction::Long;
  double entry_avg_price = 0.0;
  friend bool operator==(const LastTrade&, const LastTrade&) = default;
};
// The round trip of the account and instrument with the greatest exit time.
Result<std::optional<LastTrade>> last_trade_for(Store& store, std::string_view account,
                                                std::string_view instrument);

// Stores the clip, replacing the one stored for the same trade and source.
Status insert_clip(Store& store, const ClipRow& clip);
Result<std::vector<std::string>> clip_paths(Store& store, std::string_view trade_id);

// Rewrites the stored clip paths that lie under `old_prefix` (the folder itself or anything
// below it, compared by whole path components) to lie under `new_prefix`. Opens the database on
// a connection of its own (the data-folder move calls it before the store is opened) and
// answers the number of rows rewritten; 0 when the database has no clips table.
Result<std::uint64_t> rebase_clip_paths(
    const std::filesystem::path& database, const std::filesystem::path& old_prefix,
    const std::filesystem::path& new_prefix,
    std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(5000));

// ---- Fills and position snapshots ----

// The last reported position of one account and instrument.
struct PositionRow {
  std::string account;
  std::string instrument;
  std::int64_t net = 0;
  double avg_price = 0.0;
  velto_time::Instant ts;
  friend bool operator==(const PositionRow&, const PositionRow&) = default;
};

// The newest fill time of one account and instrument.
struct NewestFill {
  std::string account;
  std::string instrument;
  velto_time::Instant ts;
  friend bool operator==(const NewestFill&, const NewestFill&) = default;
};

// Stores the fill once per fill id: a known id is dropped and the call still succeeds.
Status insert_fill(Store& store, const Fill& fill);
// insert_fill and, in the same transaction, each trade the fill closed, stored as
// store_pending_trade stores it: after a crash the journal holds the fill with its trades, or
// neither (and the sender, never answered, sends the fill again).
Status insert_fill_with_trades(Store& store, const Fill& fill, std::span<const Trade> closed);

// Fills written together: one transaction and one durable commit for all of them (see
// store_fill_group). Valid only inside the group's body.
class FillGroup {
 public:
  // Stores the fill with the trades it closed, as insert_fill_with_trades does. A failure takes back
  // this fill's writes only, unless SQLite ended the whole transaction with it (lost()).
  Status add(const Fill& fill, std::span<const Trade> closed);
  // True once the transaction is gone, or a failed fill's writes could not be taken back: nothing
  // added so far may be committed.
  bool lost() const;

 private:
  friend Status store_fill_group(Store& store, const std::function<Status(FillGroup&)>& body);
  explicit FillGroup(Connection& conn) : conn_(conn) {}
  Connection& conn_;
  bool broken_ = false;
};
// Runs `body` under the store lock inside one transaction and commits what it added when it
// succeeds; when it fails, or the commit does, nothing it added is kept.
Status store_fill_group(Store& store, const std::function<Status(FillGroup&)>& body);

// Replaces the snapshot of the pair whatever the two times: the last one written wins.
Status upsert_position_snapshot(Store& store, std::string_view account, std::string_view instrument,
                                std::int64_t net, double avg_price, const velto_time::Instant& ts);
// Every fill in replay order: by time, then by fill id as bytes.
Result<std::vector<Fill>> list_fills(Store& store);
// One entry per exact (account, instrument) pair; no fixed order.
Result<std::vector<NewestFill>> newest_fill_ts_per_key(Store& store);
// No fixed order.
Result<std::vector<PositionRow>> list_position_snapshots(Store& store);

}  // namespace qz_core::store
