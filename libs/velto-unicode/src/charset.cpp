#include "velto_unicode/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>

#include "velto_unicode/unicode.hpp"

namespace velto_unicode {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Decodes with an ICU converter (substituting U+FFFD); none when ICU does not know the label.
std::optional<std::string> decode_with(const char* label, std::string_view bytes) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(label, &err);
  if (U_FAILURE(err) || cnv == nullptr) return std::nullopt;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> guard(cnv, &ucnv_close);
  err = U_ZERO_ERROR;
  int32_t units = ucnv_toUChars(cnv, nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  err = U_ZERO_ERROR;
  ucnv_toUChars(cnv, wide.data(), units, bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8WithSub(nullptr, 0, &len, wide.data(), units, 0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, nullptr, wide.data(), units, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return std::string(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return from_utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) {
    if (auto text = decode_with("UTF-16BE", bytes.substr(2))) return *text;
  }
  if (bytes.starts_with("\xFF\xFE")) {
    if (auto text = decode_with("UTF-16LE", bytes.substr(2))) return *text;
  }
  if (auto label = charset_of(content_type)) {
    std::string lower = ascii_lower(*label);
    if (lower != "utf-8" && lower != "utf8") {
      if (auto text = decode_with(label->c_str(), bytes)) return *text;
    }
  }
  return from_utf8_lossy(bytes);
}

}  // namespace velto_unicode
