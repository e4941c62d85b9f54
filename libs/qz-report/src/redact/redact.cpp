#include "qz_report/redact/redact.hpp"

#include <array>

#include "tradovate_connector/session/redact.hpp"

namespace qz_report::redact {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Room for the output: a replacement can be longer than what it replaces, and growing a large
// text copies it whole.
std::size_t output_room(std::string_view text) {
  return text.size() + text.size() / 8 + 64;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_users_at(std::string_view text, std::size_t i) {
  static constexpr std::string_view kWord = "users";
  if (i + kWord.size() > text.size()) return false;
  for (std::size_t k = 0; k < kWord.size(); ++k)
    if (ascii_lower(text[i + k]) != kWord[k]) return false;
  return true;
}

// Where a user's folder name ends: separators, quotes, white space, control characters and the
// punctuation that frames paths in log lines.
bool ends_component(char c) {
  switch (c) {
    case '/':
    case '\\':
    case '"':
    case '\'':
    case ' ':
    case ',':
    case ';':
    case ':':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case '|':
    case '=':
      return true;
    default:
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  }
}

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::size_t component_end(std::string_view text, std::size_t from) {
  std::size_t e = from;
  while (e < text.size() && !ends_component(text[e]))
    ++e;
  return e;
}

// The text with every '/' written as JSON's "\/".
std::string escaped_slashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether a line may hold a token of the token rule: every such token has a dot with at least 8
// token characters on both sides. Most log lines have none, and skip the rule's full scan.
bool may_hold_token(std::string_view line) {
  std::size_t run = 0;  // token characters just before the current position
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '.' && run >= 8) {
      std::size_t after = 0;
      while (i + 1 + after < line.size() && is_token_char(line[i + 1 + after]) && after < 8)
        ++after;
      if (after >= 8) return true;
    }
    run = is_token_char(line[i]) ? run + 1 : 0;
  }
  return false;
}

// The token rule, line by line: a token never spans a line end (it is no token character).
std::string redact_tokens_by_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    if (may_hold_token(line))
      out += tradovate_connector::session::redact_tokens(line);
    else
      out.append(line);
    start = end;
  }
  return out;
}

}  // namespace

std::string redact_user_paths(std::string_view text) {
  std::string out;
  out.reserve(output_room(text));
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 6 <= text.size() && is_users_at(text, i) && (text[i + 5] == '/' || text[i + 5] == '\\')) {
      const char sep = text[i + 5];
      out.append(text.substr(i, 6));
      const std::size_t from = i + 6;
      std::size_t end = text.find(sep, from);
      if (end == std::string_view::npos) end = text.size();
      if (end > from) out += kRedacted;
      i = end;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string redact_user_names(std::string_view text, const UserContext& user) {
  // A home of "/" or "" would match everywhere; such a home names nobody.
  const std::string home =
      user.home.size() > 1 && user.home.back() == '/' ? user.home.substr(0, user.home.size() - 1) : user.home;
  const bool use_home = home.size() > 1;
  const std::string home_escaped = escaped_slashes(home);
  const std::string_view login = user.login;

  std::string out;
  out.reserve(output_room(text));
  std::size_t i = 0;
  auto prefix_then_component = [&](std::string_view prefix) -> bool {
    if (text.compare(i, prefix.size(), prefix) != 0) return false;
    out.append(prefix);
    std::size_t from = i + prefix.size();
    std::size_t end = component_end(text, from);
    if (end > from) out += kRedacted;
    i = end;
    return true;
  };
  auto whole_path = [&](std::string_view path) -> bool {
    if (path.empty() || text.compare(i, path.size(), path) != 0) return false;
    std::size_t after = i + path.size();
    if (after < text.size() && !ends_component(text[after])) return false;
    if (i > 0 && !ends_component(text[i - 1])) return false;
    out += kRedacted;
    i = after;
    return true;
  };
  // Only these bytes can begin a match; the text between them is copied as it stands.
  std::array<bool, 256> starts{};
  for (unsigned char b : {'/', '\\', 'u', 'U'})
    starts[b] = true;
  if (use_home) starts[static_cast<unsigned char>(home.front())] = true;
  if (!login.empty()) starts[static_cast<unsigned char>(login.front())] = true;
  while (i < text.size()) {
    if (!starts[static_cast<unsigned char>(text[i])]) {
      std::size_t j = i + 1;
      while (j < text.size() && !starts[static_cast<unsigned char>(text[j])])
        ++j;
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    const char c = text[i];
    if (c == '/' && prefix_then_component("/home/")) continue;
    if (c == '\\' && prefix_then_component("\\/home\\/")) continue;
    if ((c == 'u' || c == 'U') && is_users_at(text, i) && i + 7 <= text.size() && text[i + 5] == '\\' &&
        (text[i + 6] == '\\' || text[i + 6] == '/')) {
      out.append(text.substr(i, 7));
      std::size_t from = i + 7;
      std::size_t end = component_end(text, from);
      if (end > from) out += kRedacted;
      i = end;
      continue;
    }
    if (use_home && (whole_path(home) || whole_path(home_escaped))) continue;
    if (!login.empty() && text.compare(i, login.size(), login) == 0 &&
        (i == 0 || !is_word_char(text[i - 1])) &&
        (i + login.size() == text.size() || !is_word_char(text[i + login.size()]))) {
      out += kRedacted;
      i += login.size();
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string redact_report_text(std::string_view text, const UserContext& user) {
  // Addresses go first: the login rule would otherwise take their local part alone.
  const std::string people = tradovate_connector::session::redact_people(text);
  return redact_tokens_by_line(redact_user_names(redact_user_paths(people), user));
}

}  // namespace qz_report::redact
