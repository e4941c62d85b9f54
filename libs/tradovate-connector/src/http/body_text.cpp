#include "tradovate_connector/http/client.hpp"
#include "velto_unicode/charset.hpp"

namespace tradovate_connector::http {

std::string body_text(const Response& response) {
  return velto_unicode::decode_body_text(response.body, response.content_type);
}

}  // namespace tradovate_connector::http
