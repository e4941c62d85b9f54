#include "tradovate_connector/queue/ingest.hpp"

#include "tradovate_connector/session/redact.hpp"
#include "velto_json/value.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace tradovate_connector::queue {

namespace {
constexpr std::string_view kTarget = "tradovate_connector::queue";
}

IngestClient::IngestClient(std::string base_url, std::string token, boost::asio::any_io_executor blocking,
                           std::chrono::nanoseconds limit, http::Options options)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      blocking_(std::move(blocking)),
      limit_(limit),
      http_(std::make_shared<const http::Client>(std::move(options))) {}

DeliveryOutcome classify_response(std::uint16_t status, std::string_view body) {
  if (auto v = velto_json::parse_value(body); v && v->is_object()) {
    const velto_json::Value* s = v->find("status");
    if (s != nullptr && s->is_string() && (s->as_string() == "accepted" || s->as_string() == "reconciled"))
      return DeliveryOutcome::delivered();
  }
  if (status == 401) return DeliveryOutcome::retry_later("unauthorized — re-read sidecar.json");
  if (status < 400 || status > 499) return DeliveryOutcome::retry_later("status " + std::to_string(status));
  return DeliveryOutcome::rejected(std::string(body));
}

std::string logged_body(std::string_view body) {
  std::string text = session::redact_tokens(body);
  std::size_t chars = 0, end = 0;
  velto_unicode::for_each_code_point(text, [&](char32_t, std::size_t pos, std::size_t len) {
    if (chars < kLoggedBodyChars) {
      ++chars;
      end = pos + len;
    }
  });
  text.resize(end);
  return velto_log::escape_control(text);
}

boost::asio::awaitable<DeliveryOutcome> post_payload(const IngestClient& client, std::string_view path,
                                                     std::string_view body, std::chrono::nanoseconds limit) {
  std::string url = client.base_url_ + std::string(path);
  std::string path_text(path);
  http::Headers headers = {{"Authorization", "Bearer " + client.token_},
                           {"X-Velto-Sidecar", std::string(kSidecarIdentity)},
                           {"Content-Type", "application/json"}};
  auto response = co_await http::request_on(client.blocking_, client.http_, "POST", url, std::move(headers),
                                            std::string(body), limit);
  if (!response) {
    VLOG_FIELDS(velto_log::Level::Warn, kTarget,
                VLOG_FIELD_LIST(velto_log::field("path", path_text),
                                velto_log::field("error", response.error().message())),
                "tradovate ingest: request failed, will retry");
    co_return DeliveryOutcome::retry_later(response.error().message());
  }
  std::string text = response->body_error ? std::string() : http::body_text(*response);
  auto status = static_cast<std::uint16_t>(std::clamp<long>(response->status, 0, 65535));
  if (velto_log::enabled(velto_log::Level::Debug, kTarget)) {
    velto_log::emit(velto_log::Level::Debug, kTarget, __LINE__, "tradovate ingest: response",
                    {velto_log::field("path", path_text), velto_log::field("status", status),
                     velto_log::field("body", logged_body(text))});
  }
  co_return classify_response(status, text);
}

}  // namespace tradovate_connector::queue
