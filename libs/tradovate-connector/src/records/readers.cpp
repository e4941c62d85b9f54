#include <limits>

#include "records/json_read.hpp"
#include "tradovate_connector/records/records.hpp"
#include "velto_time/time.hpp"

namespace tradovate_connector::records {

namespace {

using namespace detail;
using vj::Absent;
using vj::field;

struct AsU16 {
  template <class D>
  JsonResult<std::uint16_t> operator()(D& d) const {
    auto v = d.read_u64("u16");
    if (!v) return json_fail(std::move(v.error()));
    if (*v > std::numeric_limits<std::uint16_t>::max())
      return json_fail(vj::invalid_value(vj::found::integer(*v), "u16"));
    return static_cast<std::uint16_t>(*v);
  }
};

// Any value, parsed; objects keep the last of repeated keys.
struct AsValue {
  template <class D>
  JsonResult<vj::Value> operator()(D& d) const {
    return d.read_value();
  }
};

struct AsInstant {
  template <class D>
  JsonResult<Instant> operator()(D& d) const {
    return d.read_str("an RFC 3339 formatted date and time string",
                      [](std::string_view text) -> JsonResult<Instant> {
                        auto parsed = velto_time::parse_rfc3339_storable(text);
                        if (!parsed) return json_fail(vj::custom(std::string(parsed.error().message())));
                        return parsed->utc;
                      });
  }
};

template <class T>
T make() {
  return T{};
}

template <class D>
JsonResult<SocketMessage> read_message(D& d) {
  using R = SocketMessage;
  return vj::read_record<R>(
      d, "struct SocketMessage", make<R>, field("i", &R::i, vj::optional(vj::AsU64{"u64"})),
      field("s", &R::s, vj::optional(AsU16{})), field("e", &R::e, vj::optional(vj::as_string)),
      field("d", &R::d, vj::optional(AsValue{})));
}

template <class D>
JsonResult<Contract> read_contract_from(D& d) {
  using R = Contract;
  return vj::read_record<R>(d, "struct Contract", make<R>, field("id", &R::id, vj::as_i64, Absent::Required),
                            field("name", &R::name, vj::as_string, Absent::Required));
}

template <class T>
velto_base::Result<T> done(JsonResult<T>&& r) {
  if (!r) return std::unexpected(to_error(r.error()));
  return std::move(*r);
}

}  // namespace

velto_base::Result<std::vector<SocketMessage>> read_socket_messages(std::string_view json_text) {
  // Skipped values count against the nesting budget too: no text nests beyond it.
  vj::TextReader r(json_text, vj::TextReader::Options{.count_skipped_levels = true});
  auto messages =
      r.read_seq("a sequence", [](vj::TextReader::SeqAccess& seq) -> JsonResult<std::vector<SocketMessage>> {
        std::vector<SocketMessage> out;
        for (;;) {
          auto m = seq.next_element([](vj::TextReader& e) { return read_message(e); });
          if (!m) return json_fail(std::move(m.error()));
          if (!*m) return out;
          out.push_back(std::move(**m));
        }
      });
  if (messages) {
    if (auto end = r.end(); !end) return std::unexpected(to_error(end.error()));
  }
  return done(std::move(messages));
}

velto_base::Result<Contract> read_contract_text(std::string_view json_text) {
  vj::TextReader r(json_text, vj::TextReader::Options{.count_skipped_levels = true});
  auto contract = read_contract_from(r);
  if (contract) {
    if (auto end = r.end(); !end) return std::unexpected(to_error(end.error()));
  }
  return done(std::move(contract));
}

velto_base::Result<Contract> read_contract(const vj::Value& v) {
  vj::ValueReader r(v);
  return done(read_contract_from(r));
}

velto_base::Result<Account> read_account(const vj::Value& v) {
  using R = Account;
  vj::ValueReader r(v);
  return done(vj::read_record<R>(r, "struct Account", make<R>,
                                 field("id", &R::id, vj::as_i64, Absent::Required),
                                 field("name", &R::name, vj::as_string, Absent::Required)));
}

velto_base::Result<Order> read_order(const vj::Value& v) {
  using R = Order;
  vj::ValueReader r(v);
  return done(vj::read_record<R>(r, "struct Order", make<R>,
                                 field("id", &R::id, vj::as_i64, Absent::Required),
                                 field("accountId", &R::account_id, vj::as_i64, Absent::Required)));
}

velto_base::Result<TradovateFill> read_fill(const vj::Value& v) {
  using R = TradovateFill;
  vj::ValueReader r(v);
  return done(vj::read_record<R>(r, "struct TradovateFill", make<R>,
                                 field("id", &R::id, vj::as_i64, Absent::Required),
                                 field("contractId", &R::contract_id, vj::as_i64, Absent::Required),
                                 field("accountId", &R::account_id, vj::optional(vj::as_i64)),
                                 field("orderId", &R::order_id, vj::optional(vj::as_i64)),
                                 field("action", &R::action, vj::as_string, Absent::Required),
                                 field("qty", &R::qty, vj::as_u32, Absent::Required),
                                 field("price", &R::price, vj::as_f64, Absent::Required),
                                 field("timestamp", &R::timestamp, AsInstant{}, Absent::Required)));
}

velto_base::Result<TradovatePosition> read_position(const vj::Value& v) {
  using R = TradovatePosition;
  vj::ValueReader r(v);
  return done(vj::read_record<R>(r, "struct TradovatePosition", make<R>,
                                 field("contractId", &R::contract_id, vj::as_i64, Absent::Required),
                                 field("accountId", &R::account_id, vj::as_i64, Absent::Required),
                                 field("netPos", &R::net_pos, vj::as_i64, Absent::Required),
                                 field("netPrice", &R::net_price, vj::optional(vj::as_f64)),
                                 field("timestamp", &R::timestamp, AsInstant{}, Absent::Required)));
}

velto_base::Result<Instant> parse_instant(std::string_view text) {
  auto parsed = velto_time::parse_rfc3339_storable(text);
  if (!parsed) return velto_base::fail(std::string(parsed.error().message()));
  return parsed->utc;
}

namespace detail {

std::optional<std::string> read_close_reason(std::string_view payload) {
  vj::TextReader r(payload);
  auto reason = r.read_seq("a sequence", [](vj::TextReader::SeqAccess& seq) -> JsonResult<std::string> {
    auto code = seq.next_element(vj::as_i64);
    if (!code) return json_fail(std::move(code.error()));
    if (!*code) return json_fail(vj::invalid_length(0, "2 elements"));
    auto text = seq.next_element(vj::as_string);
    if (!text) return json_fail(std::move(text.error()));
    if (!*text) return json_fail(vj::invalid_length(1, "2 elements"));
    auto more = seq.advance();
    if (!more) return json_fail(std::move(more.error()));
    if (*more) return json_fail(vj::invalid_length(3, "2 elements"));
    return std::move(**text);
  });
  if (!reason) return std::nullopt;
  if (!r.end()) return std::nullopt;
  return std::move(*reason);
}

}  // namespace detail

}  // namespace tradovate_connector::records
