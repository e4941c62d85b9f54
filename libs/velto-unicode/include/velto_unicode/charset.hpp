#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto_unicode {

// The charset parameter of a media type ("application/json; charset=utf-8"), quotes removed;
// none when it names none.
std::optional<std::string> charset_of(std::string_view content_type);

// A body received over HTTP as UTF-8 text: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// decides and is dropped, else the Content-Type's charset, else UTF-8; bytes that do not
// decode, and charsets nobody knows, end as U+FFFD or as UTF-8 read leniently.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace velto_unicode
