#include <fmt/format.h>

#include "tradovate_connector/records/records.hpp"
#include "velto_json/error.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_time/time.hpp"
#include "velto_unicode/unicode.hpp"

namespace tradovate_connector::records {

std::string format_instant(const Instant& t) {
  std::string out = velto_time::to_rfc3339(t);
  // to_rfc3339 writes the zero offset as "+00:00"; the connector's texts end in Z.
  if (out.ends_with("+00:00")) out.replace(out.size() - 6, 6, "Z");
  return out;
}

std::string fold_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<Side> side_of_action(std::string_view action) {
  std::string folded = fold_ascii_lower(action);
  if (folded == "buy") return Side::Buy;
  if (folded == "sell") return Side::Sell;
  return std::nullopt;
}

std::string_view side_text(Side side) {
  return side == Side::Buy ? "buy" : "sell";
}

std::string_view side_debug_name(Side side) {
  return side == Side::Buy ? "Buy" : "Sell";
}

velto_base::Result<std::string> fill_json(const Fill& fill) {
  for (auto [name, text] : {std::pair<std::string_view, std::string_view>{"account", fill.account},
                            {"fill_id", fill.fill_id},
                            {"instrument", fill.instrument}}) {
    if (!velto_unicode::is_valid_utf8(text))
      return velto_base::fail(fmt::format("{} is not valid UTF-8", name));
  }
  std::string out;
  out.reserve(160 + fill.account.size() + fill.fill_id.size() + fill.instrument.size());
  velto_json::Writer w(out);
  w.begin_object()
      .key("account")
      .string(fill.account)
      .key("fill_id")
      .string(fill.fill_id)
      .key("instrument")
      .string(fill.instrument)
      .key("price")
      .number(fill.price)
      .key("side")
      .string(side_text(fill.side))
      .key("size")
      .unsigned_integer(fill.size)
      .key("timestamp")
      .string(format_instant(fill.timestamp))
      .end_object();
  return out;
}

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  velto_unicode::for_each_code_point(text, [&](char32_t c, std::size_t pos, std::size_t len) {
    switch (c) {
      case U'\0':
        out += "\\0";
        return;
      case U'\t':
        out += "\\t";
        return;
      case U'\r':
        out += "\\r";
        return;
      case U'\n':
        out += "\\n";
        return;
      case U'"':
        out += "\\\"";
        return;
      case U'\\':
        out += "\\\\";
        return;
      default:
        break;
    }
    if (velto_unicode::is_control(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (c == 0xFFFD && !text.substr(pos, len).starts_with("\xEF\xBF\xBD")) {
      out += "\xEF\xBF\xBD";  // an ill-formed byte run shows as one replacement character
    } else {
      out.append(text.substr(pos, len));
    }
  });
  out += '"';
  return out;
}

std::string debug_real(double x) {
  return velto_json::format_f64(x);
}

std::string mask_account(std::string_view account) {
  // Byte offsets of the last three code points.
  std::size_t count = 0, starts[3] = {0, 0, 0};
  velto_unicode::for_each_code_point(account, [&](char32_t, std::size_t pos, std::size_t) {
    starts[count % 3] = pos;
    ++count;
  });
  if (count <= 3) return "…";
  return "…" + velto_log::escape_control(account.substr(starts[count % 3]));
}

namespace {

template <class T>
std::string debug_optional(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, double>) {
    return "Some(" + debug_real(*v) + ")";
  } else {
    return fmt::format("Some({})", *v);
  }
}

std::string shown_account(std::string_view account, AccountNames names) {
  return names == AccountNames::Masked ? debug_string(mask_account(account)) : debug_string(account);
}

}  // namespace

std::string debug_form(const TradovateFill& f) {
  return fmt::format(
      "TradovateFill {{ id: {}, contract_id: {}, account_id: {}, order_id: {}, action: {}, qty: {}, price: "
      "{}, "
      "timestamp: {} }}",
      f.id, f.contract_id, debug_optional(f.account_id), debug_optional(f.order_id), debug_string(f.action),
      f.qty, debug_real(f.price), format_instant(f.timestamp));
}

std::string debug_form(const TradovatePosition& p) {
  return fmt::format(
      "TradovatePosition {{ contract_id: {}, account_id: {}, net_pos: {}, net_price: {}, timestamp: {} }}",
      p.contract_id, p.account_id, p.net_pos, debug_optional(p.net_price), format_instant(p.timestamp));
}

std::string debug_form(const HoldExcursion& x) {
  return fmt::format(
      "HoldExcursion {{ high_price: {}, high_ts: {}, low_price: {}, low_ts: {}, partial: {} }}",
      debug_real(x.high_price), format_instant(x.high_ts), debug_real(x.low_price), format_instant(x.low_ts),
      x.partial);
}

std::string debug_form(const Fill& f, AccountNames names) {
  return fmt::format(
      "Fill {{ fill_id: {}, instrument: {}, account: {}, side: {}, size: {}, price: {}, timestamp: {} }}",
      debug_string(f.fill_id), debug_string(f.instrument), shown_account(f.account, names),
      side_debug_name(f.side), f.size, debug_real(f.price), format_instant(f.timestamp));
}

std::string debug_form(const PositionSnapshot& p, AccountNames names) {
  return fmt::format(
      "PositionSnapshot {{ instrument: {}, account: {}, net_position: {}, average_price: {}, timestamp: {}, "
      "excursion: {} }}",
      debug_string(p.instrument), shown_account(p.account, names), p.net_position,
      debug_real(p.average_price), format_instant(p.timestamp),
      p.excursion ? "Some(" + debug_form(*p.excursion) + ")" : std::string("None"));
}

std::string debug_form(const Payload& p, AccountNames names) {
  if (p.is_fill()) return "Fill(" + debug_form(p.fill(), names) + ")";
  return "Position(" + debug_form(p.position(), names) + ")";
}

}  // namespace tradovate_connector::records
