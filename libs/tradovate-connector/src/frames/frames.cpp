#include "tradovate_connector/frames/frames.hpp"

#include <fmt/format.h>

#include "records/json_read.hpp"
#include "tradovate_connector/records/records.hpp"
#include "velto_json/writer.hpp"
#include "velto_unicode/unicode.hpp"

namespace tradovate_connector {

std::string FrameError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "empty frame";
    case Kind::UnrecognizedPrefix:
      return "unrecognized frame prefix: " + frames::debug_char(detail);
    case Kind::MalformedData:
      return "malformed data frame: " + detail;
  }
  return {};
}

namespace frames {

std::string debug_char(std::string_view utf8_char) {
  auto cp = velto_unicode::decode_at(utf8_char, 0);
  char32_t c = cp ? cp->value : char32_t{0xFFFD};
  switch (c) {
    case U'\0':
      return "'\\0'";
    case U'\t':
      return "'\\t'";
    case U'\r':
      return "'\\r'";
    case U'\n':
      return "'\\n'";
    case U'\'':
      return "'\\''";
    case U'\\':
      return "'\\\\'";
    default:
      break;
  }
  if (velto_unicode::is_control(c)) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
  std::string out = "'";
  velto_unicode::append_utf8(out, c);
  out += '\'';
  return out;
}

std::expected<ServerFrame, FrameError> parse_frame(std::string_view text) {
  if (text.empty()) return std::unexpected(FrameError{FrameError::Kind::Empty, {}});
  std::size_t first_len = 1;
  if (auto cp = velto_unicode::decode_at(text, 0)) {
    first_len = cp->length;
  } else {
    first_len = velto_unicode::invalid_run_length(text, 0);
  }
  if (first_len != 1) {
    std::string shown;
    if (auto cp = velto_unicode::decode_at(text, 0)) {
      shown = std::string(text.substr(0, first_len));
    } else {
      velto_unicode::append_utf8(shown, char32_t{0xFFFD});
    }
    return std::unexpected(FrameError{FrameError::Kind::UnrecognizedPrefix, std::move(shown)});
  }
  switch (text.front()) {
    case 'o':
      return ServerFrame{ServerFrame::Kind::Open, std::nullopt, {}};
    case 'h':
      return ServerFrame{ServerFrame::Kind::Heartbeat, std::nullopt, {}};
    case 'c': {
      ServerFrame frame{ServerFrame::Kind::Close, std::nullopt, {}};
      if (text.size() > 1) frame.reason = records::detail::read_close_reason(text.substr(1));
      return frame;
    }
    case 'a': {
      auto messages = records::read_socket_messages(text.substr(1));
      if (!messages)
        return std::unexpected(FrameError{FrameError::Kind::MalformedData, messages.error().message()});
      return ServerFrame{ServerFrame::Kind::Messages, std::nullopt, std::move(*messages)};
    }
    default:
      return std::unexpected(
          FrameError{FrameError::Kind::UnrecognizedPrefix, std::string(text.substr(0, 1))});
  }
}

std::string request_frame(std::string_view endpoint, std::uint64_t id, std::optional<std::string_view> body) {
  std::string out;
  out.reserve(endpoint.size() + 24 + (body ? body->size() : 0));
  out += endpoint;
  out += '\n';
  out += std::to_string(id);
  out += "\n\n";
  if (body) out += *body;
  return out;
}

std::string authorize_frame(std::uint64_t id, std::string_view access_token) {
  return request_frame("authorize", id, access_token);
}

std::string sync_request_body(std::span<const std::string_view> entity_types) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object().key("entityTypes").begin_array();
  for (std::string_view t : entity_types)
    w.string(t);
  w.end_array().key("splitResponses").boolean(true).end_object();
  return out;
}

}  // namespace frames
}  // namespace tradovate_connector
