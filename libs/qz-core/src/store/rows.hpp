#pragma once

// The single-statement writes of trades, clips and fills on a connection the caller has locked,
// so that one transaction can hold several of them.

#include <string_view>

#include "qz_core/trade.hpp"
#include "store/db.hpp"

namespace qz_core::store::detail {

Status upsert_trade_row(Connection& conn, const Trade& trade);
Status set_clip_status_row(Connection& conn, std::string_view trade_id, std::string_view status);
// The trade's row, then its clip status 'pending'.
Status store_pending_trade_rows(Connection& conn, const Trade& trade);
Status insert_clip_row(Connection& conn, const ClipRow& clip);
Status insert_fill_row(Connection& conn, const Fill& fill);

}  // namespace qz_core::store::detail
