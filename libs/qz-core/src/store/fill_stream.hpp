#pragma once

// The start-up replay's read of the fills, for a journal whose fills are stored in replay order.

#include <cstddef>
#include <functional>

#include "qz_core/store/store.hpp"

namespace qz_core::store {

enum class FillStream { Complete, OutOfOrder, Unreadable };

// Hands each fill to `sink` in storage order, under the store lock, without keeping them, as long
// as they come in replay order (as they mostly are stored). Stops at the first fill stored out of
// that order and answers OutOfOrder: what was handed over until then is a prefix of list_fills,
// which the caller then reads instead. A row that cannot be read stops it the same way, answering
// Unreadable: list_fills leaves that row out and names it. `expect` is told first about how many fills there
// are (an upper bound taken from the row ids), to size what the caller builds.
Result<FillStream> stream_fills_in_order(Store& store, const std::function<void(std::size_t)>& expect,
                                         const std::function<void(Fill&&)>& sink);

}  // namespace qz_core::store
