#pragma once

// The start-up replay's read of the fills, for a journal whose fills are stored in replay order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/store/store.hpp"

namespace qz_core::store {

enum class FillStream { Complete, OutOfOrder, Unreadable };

// A run of fills rows as stored: their texts copied back to back, still to be checked and parsed.
// The reading thread only copies; the thread that takes the run reads each row out of it.
class FillRows {
 public:
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  void clear() {
    rows_.clear();
    texts_.clear();
  }
  // Row `i` into `fill`, reusing its storage. False when the row cannot be read (a text that is
  // not UTF-8, a time that does not parse); list_fills then finds the same row.
  bool read(std::size_t i, Fill& fill) const;

 private:
  friend Result<FillStream> stream_fills_in_order(Store&, const std::function<void(std::size_t)>&,
                                                  const std::function<bool(FillRows&)>&);
  struct Row {
    std::size_t start;  // of the row's texts in texts_: id, instrument, account, time
    std::uint32_t id, instrument, account, time;  // their lengths
    std::uint32_t size;
    Side side;
    double price;
  };
  std::vector<Row> rows_;
  std::string texts_;
};

// Hands the fills to `sink` in storage order, a run of rows at a time, under the store lock, as
// long as they come in replay order (as they mostly are stored). `sink` takes the run's rows (the
// run is cleared after it) and answers false when one of them cannot be read. Stops at the first
// fill stored out of that order and answers OutOfOrder, or at a row whose stored types are not a
// fill's (or that `sink` cannot read) and answers Unreadable: what was handed over until then is
// a prefix of list_fills, which the caller then reads instead (list_fills leaves an unreadable
// row out and names it). `expect` is told first about how many fills there are (an upper bound
// taken from the row ids), to size what the caller builds.
Result<FillStream> stream_fills_in_order(Store& store, const std::function<void(std::size_t)>& expect,
                                         const std::function<bool(FillRows&)>& sink);

}  // namespace qz_core::store
