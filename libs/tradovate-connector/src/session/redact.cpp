#include "tradovate_connector/session/redact.hpp"

#include <array>
#include <cstddef>

namespace tradovate_connector::session {

namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether `key` holds `word` (lower case) in any ASCII letter case.
bool contains_word(std::string_view key, std::string_view word) {
  if (key.size() < word.size()) return false;
  for (std::size_t i = 0; i + word.size() <= key.size(); ++i) {
    std::size_t j = 0;
    while (j < word.size()) {
      char c = key[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[j]) break;
      ++j;
    }
    if (j == word.size()) return true;
  }
  return false;
}

// Keys whose values name a person or an account: accountId, name, userName, email...
bool names_someone(std::string_view key) {
  return contains_word(key, "account") || contains_word(key, "name") || contains_word(key, "mail");
}

// The characters of an address's local part, and of its domain's labels.
bool is_local_char(char c) {
  return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_label_char(char c) {
  return is_letter(c) || is_digit(c) || c == '-';
}

// The scanner. The rules depend on where runs of characters end, and every position inside a
// run shares that end; remembering it (and each rule's verdict for it) keeps a long run from being
// re-read from each of its positions.
class Redactor {
 public:
  enum Rules : unsigned { kKeys = 1, kAddresses = 2, kTokens = 4, kDashed = 8 };

  Redactor(std::string_view text, unsigned rules) : t_(text), rules_(rules) { out_.reserve(text.size()); }

  std::string run() {
    std::size_t p = 0;
    while (p < t_.size()) {
      std::size_t next = 0;
      if (((rules_ & kKeys) && keyed_value(p, next)) || ((rules_ & kAddresses) && address(p, next)) ||
          ((rules_ & kTokens) && token(p, next)) || ((rules_ & kDashed) && dashed(p, next))) {
        p = next;
        continue;
      }
      out_ += t_[p];
      ++p;
    }
    return std::move(out_);
  }

 private:
  // Rule 1: a quoted key naming an account or a person, a colon, blanks, then a string or number
  // value.
  bool keyed_value(std::size_t p, std::size_t& next) {
    if (t_[p] != '"' || p + 1 >= t_.size()) return false;
    std::size_t close = t_.find('"', p + 1);
    if (close == std::string_view::npos) return false;
    std::string_view key = t_.substr(p + 1, close - p - 1);
    if (!names_someone(key)) return false;
    std::size_t i = close + 1;
    if (i >= t_.size() || t_[i] != ':') return false;
    ++i;
    while (i < t_.size() && is_blank(t_[i]))
      ++i;
    if (i >= t_.size()) return false;
    if (t_[i] == '"') {
      std::size_t j = i + 1;
      while (j < t_.size() && t_[j] != '"')
        j += t_[j] == '\\' ? 2 : 1;
      if (j >= t_.size()) return false;
      out_ += '"';
      out_ += key;
      out_ += "\":\"<redacted>\"";
      next = j + 1;
      return true;
    }
    std::size_t j = i;
    if (t_[j] == '-') ++j;
    std::size_t digits = j;
    while (j < t_.size() && is_digit(t_[j]))
      ++j;
    if (j == digits) return false;
    if (j + 1 < t_.size() && t_[j] == '.' && is_digit(t_[j + 1])) {
      j += 2;
      while (j < t_.size() && is_digit(t_[j]))
        ++j;
    }
    out_ += '"';
    out_ += key;
    out_ += "\":<redacted>";
    next = j;
    return true;
  }

  // An e-mail address wherever it stands: a local part, "@", and at least two dot-joined labels,
  // the last of two letters or more. Tried where a run of local-part characters begins.
  bool address(std::size_t p, std::size_t& next) {
    if (!is_local_char(t_[p]) || (p > 0 && is_local_char(t_[p - 1]))) return false;
    std::size_t at = p;
    while (at < t_.size() && is_local_char(t_[at]))
      ++at;
    if (at >= t_.size() || t_[at] != '@') return false;
    std::size_t i = at + 1;
    std::size_t labels = 0, last_letters = 0, end = 0;
    for (;;) {
      const std::size_t begin = i;
      bool letters_only = true;
      while (i < t_.size() && is_label_char(t_[i])) {
        letters_only = letters_only && is_letter(t_[i]);
        ++i;
      }
      if (i == begin) break;
      ++labels;
      last_letters = letters_only ? i - begin : 0;
      end = i;
      if (i + 1 < t_.size() && t_[i] == '.' && is_label_char(t_[i + 1])) {
        ++i;
        continue;
      }
      break;
    }
    if (labels < 2 || last_letters < 2) return false;
    out_ += "<redacted>";
    next = end;
    return true;
  }

  // Rule 2: three runs of at least 8 token characters joined by two dots.
  bool token(std::size_t p, std::size_t& next) {
    if (!is_token_char(t_[p])) return false;
    std::size_t e1 = token_run_end(p);
    if (e1 - p < 8) return false;
    if (e1 != token_verdict_for_) {
      token_verdict_for_ = e1;
      token_end_ = token_tail(e1);
    }
    if (token_end_ == 0) return false;
    out_ += "<redacted-token>";
    next = token_end_;
    return true;
  }

  // Where the token that begins with a run ending at e1 ends, or 0 when none does.
  std::size_t token_tail(std::size_t e1) {
    std::size_t e = e1;
    for (int segment = 0; segment < 2; ++segment) {
      if (e + 1 >= t_.size() || t_[e] != '.') return 0;
      std::size_t s = e + 1;
      e = is_token_char(t_[s]) ? token_run_end(s) : s;
      if (e - s < 8) return 0;
    }
    return e;
  }

  std::size_t token_run_end(std::size_t pos) {
    for (const auto& run : runs_)
      if (pos >= run.begin && pos < run.end) return run.end;
    std::size_t e = pos;
    while (e < t_.size() && is_token_char(t_[e]))
      ++e;
    runs_[next_slot_] = {pos, e};
    next_slot_ = (next_slot_ + 1) % runs_.size();
    return e;
  }

  // Rule 3: at least two letters, a hyphen, then at least two hyphen-joined digit groups.
  bool dashed(std::size_t p, std::size_t& next) {
    if (!is_letter(t_[p])) return false;
    if (p >= letters_.end || p < letters_.begin) {
      std::size_t e = p;
      while (e < t_.size() && is_letter(t_[e]))
        ++e;
      letters_ = {p, e};
      dashed_end_ = dashed_tail(e);
    }
    std::size_t hyphen = letters_.end;
    if (hyphen - p < 2 || dashed_end_ == 0) return false;
    out_.append(t_.substr(p, hyphen + 1 - p));
    out_ += "<redacted>";
    next = dashed_end_;
    return true;
  }

  // Where the digit groups after the hyphen at h end, or 0 when fewer than two follow.
  std::size_t dashed_tail(std::size_t h) {
    if (h + 1 >= t_.size() || t_[h] != '-') return 0;
    std::size_t i = h + 1;
    int groups = 0;
    while (i < t_.size() && is_digit(t_[i])) {
      while (i < t_.size() && is_digit(t_[i]))
        ++i;
      ++groups;
      if (i < t_.size() && t_[i] == '-') {
        ++i;  // a hyphen after a group is consumed, whatever follows it
        continue;
      }
      break;
    }
    return groups >= 2 ? i : 0;
  }

  struct Run {
    std::size_t begin = 0, end = 0;
  };

  std::string_view t_;
  unsigned rules_;
  std::string out_;
  std::array<Run, 3> runs_{};
  std::size_t next_slot_ = 0;
  std::size_t token_verdict_for_ = 0;  // run end that token_end_ belongs to (0: none yet)
  std::size_t token_end_ = 0;
  Run letters_{};
  std::size_t dashed_end_ = 0;
};

}  // namespace

std::string redact(std::string_view text) {
  return Redactor(text, Redactor::kKeys | Redactor::kAddresses | Redactor::kTokens | Redactor::kDashed).run();
}

std::string redact_tokens(std::string_view text) {
  return Redactor(text, Redactor::kTokens).run();
}

std::string redact_people(std::string_view text) {
  return Redactor(text, Redactor::kKeys | Redactor::kAddresses).run();
}

}  // namespace tradovate_connector::session
