#pragma once

// The platform's records and the connector's own: strict readers with fixed error texts, the
// instant grammar, the JSON object of a Fill, and the one-line debug forms that logs show.
//
// Two reading roads. SocketMessage and the REST Contract are read from JSON text, where a known
// key given twice fails the record and errors carry " at line L column C". The other records are
// read from the parsed data of a message, whose parse already kept the last of repeated keys.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tradovate_connector/types.hpp"
#include "velto_base/error.hpp"
#include "velto_json/value.hpp"

namespace tradovate_connector::records {

// The JSON text of a data frame (what follows the a): one array of messages, blanks around it.
velto_base::Result<std::vector<SocketMessage>> read_socket_messages(std::string_view json_text);
// The body of the REST contract lookup: one value, then nothing but blanks.
velto_base::Result<Contract> read_contract_text(std::string_view json_text);

// From an already parsed value, as object or as positional array.
velto_base::Result<Contract> read_contract(const velto_json::Value& v);
velto_base::Result<Account> read_account(const velto_json::Value& v);
velto_base::Result<Order> read_order(const velto_json::Value& v);
velto_base::Result<TradovateFill> read_fill(const velto_json::Value& v);
velto_base::Result<TradovatePosition> read_position(const velto_json::Value& v);

// The instant grammar of the platform's texts: date, T (or t or a blank), time with an optional
// fraction kept to the nanosecond, optional blanks, then Z, UTC or a signed offset under a day.
velto_base::Result<Instant> parse_instant(std::string_view text);
// UTC with the suffix Z and 0, 3, 6 or 9 fraction digits, the fewest that are exact.
std::string format_instant(const Instant& t);

// The side of a fill's action: ASCII letters folded to lower case, then exactly "buy" or "sell".
std::optional<Side> side_of_action(std::string_view action);
std::string fold_ascii_lower(std::string_view text);

std::string_view side_text(Side side);        // "buy", "sell"
std::string_view side_debug_name(Side side);  // "Buy", "Sell"

// The JSON object of a Fill, keys in ascending order; fails only for a text that is not UTF-8.
velto_base::Result<std::string> fill_json(const Fill& fill);

// Debug forms: `TypeName { field: value, ... }`. Account names show as mask_account() gives them
// when asked: a logged form never carries one in the clear.
enum class AccountNames { Shown, Masked };
std::string debug_form(const TradovateFill& f);
std::string debug_form(const TradovatePosition& p);
std::string debug_form(const HoldExcursion& x);
std::string debug_form(const Fill& f, AccountNames names);
std::string debug_form(const PositionSnapshot& p, AccountNames names);
// "Fill(Fill { ... })" or "Position(PositionSnapshot { ... })".
std::string debug_form(const Payload& p, AccountNames names);

// A text in double quotes with the escapes of a debug form.
std::string debug_string(std::string_view text);
// A real in the shortest form that reads back, with at least one digit after the point.
std::string debug_real(double x);

// "…" and the last three characters of an account name (control characters escaped), or "…"
// alone for a name of three characters or fewer.
std::string mask_account(std::string_view account);

}  // namespace tradovate_connector::records
