#include "tradovate_connector/session/redact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tradovate_connector::session {
namespace {

const std::string k8 = "abcdEFGH";  // eight token characters

TEST(Redact, TableOfCases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"accountId":12345,"name":"x"})", R"({"accountId":<redacted>,"name":"<redacted>"})"},
      {R"({"accountId": "x"})", R"({"accountId":"<redacted>"})"},
      {"{\"accountId\":\t\n \"x\"}", R"({"accountId":"<redacted>"})"},
      {R"({"account":-3.25})", R"({"account":<redacted>})"},
      {R"({"accountId":12.})", R"({"accountId":<redacted>.})"},
      {R"({"accountId":1e5})", R"({"accountId":<redacted>e5})"},
      {R"({"accountId" : 7})", R"({"accountId" : 7})"},
      {R"({"accountId":null})", R"({"accountId":null})"},
      {R"({"accountId":-})", R"({"accountId":-})"},
      {R"({"accountId":"open)", R"({"accountId":"open)"},
      {R"({"id":5})", R"({"id":5})"},
      {R"({"note":"account","x":1})", R"({"note":"account","x":1})"},
      {R"({"accountId":"a\"b"})", R"({"accountId":"<redacted>"})"},
      {R"({"masterAccountId":3,"SUBACCOUNT":"z"})",
       R"({"masterAccountId":<redacted>,"SUBACCOUNT":"<redacted>"})"},
      {"Bearer " + k8 + "." + k8 + "." + k8, "Bearer <redacted-token>"},
      {k8 + "." + k8 + "." + k8 + ".xy", "<redacted-token>.xy"},
      {k8.substr(1) + "." + k8 + "." + k8, k8.substr(1) + "." + k8 + "." + k8},
      {k8 + "." + k8, k8 + "." + k8},
      {k8 + "." + k8 + ".", k8 + "." + k8 + "."},
      {k8 + "." + k8 + "." + k8.substr(1), k8 + "." + k8 + "." + k8.substr(1)},
      {"ABCD-123456-01", "ABCD-<redacted>"},
      {"ABC-1-2-3 rest", "ABC-<redacted> rest"},
      {"ABC-123-456-x", "ABC-<redacted>x"},
      {"ABC-123", "ABC-123"},
      {"A-123-456", "A-123-456"},
      {"1ABC-12-34", "1ABC-<redacted>"},
      {"ABC-", "ABC-"},
      {"", ""},
      {"caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x99\x82 ok",
       "caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x99\x82 ok"},
      {R"(a[{"e":"props","d":{"entity":{"accountId":11,"name":"DEMO-1234-56"}}}])",
       R"(a[{"e":"props","d":{"entity":{"accountId":<redacted>,"name":"<redacted>"}}}])"},
      // People: names and e-mail addresses, keyed or in free text.
      {R"({"id":7,"name":"Jane Doe","email":"jane.doe@example.com","userName":"jdoe","nickName":42})",
       R"({"id":7,"name":"<redacted>","email":"<redacted>","userName":"<redacted>","nickName":<redacted>})"},
      {R"({"EmailAddress": "j@x.io","fullname":"J\"D"})",
       R"({"EmailAddress":"<redacted>","fullname":"<redacted>"})"},
      {"Incorrect login for jane.doe+t@mail.example.co.uk.", "Incorrect login for <redacted>."},
      {"to: <a_b%c@x-y.example.org>, J@EXAMPLE.COM", "to: <<redacted>>, <redacted>"},
      {"x@localhost a@b.c @example.com a@ a@.com a@b..com",
       "x@localhost a@b.c @example.com a@ a@.com a@b..com"},
      {"a@b.c1 v1.2@host.tld", "a@b.c1 <redacted>"},
      {R"({"name":null,"names":["x"],"named":true})", R"({"name":null,"names":["x"],"named":true})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// The rules read straight from their description: every rule tried afresh at every position.
std::string reference_redact(std::string_view t) {
  auto token = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto run = [&](std::size_t i, auto pred) {
    while (i < t.size() && pred(t[i]))
      ++i;
    return i;
  };
  std::string out;
  std::size_t p = 0, n = t.size();
  while (p < n) {
    // Rule 1.
    if (t[p] == '"' && p + 1 < n) {
      std::size_t q = t.find('"', p + 1);
      if (q != std::string_view::npos) {
        std::string key(t.substr(p + 1, q - p - 1));
        std::string lower = key;
        for (char& c : lower)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool someone = lower.find("account") != std::string::npos ||
                             lower.find("name") != std::string::npos ||
                             lower.find("mail") != std::string::npos;
        if (someone && q + 1 < n && t[q + 1] == ':') {
          std::size_t v = run(q + 2, blank);
          if (v < n && t[v] == '"') {
            std::size_t j = v + 1;
            bool closed = false;
            while (j < n) {
              if (t[j] == '\\') {
                j += 2;
                continue;
              }
              if (t[j] == '"') {
                closed = true;
                break;
              }
              ++j;
            }
            if (closed) {
              out += "\"" + key + "\":\"<redacted>\"";
              p = j + 1;
              continue;
            }
          } else if (v < n) {
            std::size_t j = v < n && t[v] == '-' ? v + 1 : v;
            std::size_t d = run(j, digit);
            if (d > j) {
              if (d + 1 < n && t[d] == '.' && digit(t[d + 1])) d = run(d + 1, digit);
              out += "\"" + key + "\":<redacted>";
              p = d;
              continue;
            }
          }
        }
      }
    }
    // Addresses: where a run of local-part characters begins, the run, "@", then dot-joined
    // labels, at least two, the last all letters and at least two long.
    {
      auto local = [&](char c) {
        return letter(c) || digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
      };
      auto label = [&](char c) { return letter(c) || digit(c) || c == '-'; };
      if (local(t[p]) && (p == 0 || !local(t[p - 1]))) {
        std::size_t at = run(p, local);
        if (at < n && t[at] == '@') {
          std::vector<std::string> labels;
          std::size_t i = at + 1, end = 0;
          while (i < n && label(t[i])) {
            std::size_t e = run(i, label);
            labels.emplace_back(t.substr(i, e - i));
            end = e;
            if (e + 1 < n && t[e] == '.' && label(t[e + 1])) {
              i = e + 1;
            } else {
              break;
            }
          }
          const bool tld = !labels.empty() && labels.back().size() >= 2 &&
                           std::all_of(labels.back().begin(), labels.back().end(), letter);
          if (labels.size() >= 2 && tld) {
            out += "<redacted>";
            p = end;
            continue;
          }
        }
      }
    }
    // Rule 2.
    {
      std::size_t e1 = run(p, token);
      if (e1 - p >= 8 && e1 + 1 < n && t[e1] == '.') {
        std::size_t e2 = run(e1 + 1, token);
        if (e2 - (e1 + 1) >= 8 && e2 + 1 < n && t[e2] == '.') {
          std::size_t e3 = run(e2 + 1, token);
          if (e3 - (e2 + 1) >= 8) {
            out += "<redacted-token>";
            p = e3;
            continue;
          }
        }
      }
    }
    // Rule 3.
    {
      std::size_t e = run(p, letter);
      if (e - p >= 2 && e + 1 < n && t[e] == '-') {
        std::size_t i = e + 1;
        int groups = 0;
        while (i < n && digit(t[i])) {
          i = run(i, digit);
          ++groups;
          if (i < n && t[i] == '-') {
            ++i;
            continue;
          }
          break;
        }
        if (groups >= 2) {
          out += std::string(t.substr(p, e + 1 - p)) + "<redacted>";
          p = i;
          continue;
        }
      }
    }
    out += t[p];
    ++p;
  }
  return out;
}

TEST(Redact, AgreesWithTheRulesOnRandomTexts) {
  const std::vector<std::string> pieces = {"\"account\":",
                                           "\"accountId\": ",
                                           "\"name\":",
                                           "\"Email\":",
                                           "@",
                                           "a@b",
                                           "com",
                                           "+",
                                           "\"x\"",
                                           "\"",
                                           ":",
                                           " ",
                                           "\\",
                                           "-",
                                           ".",
                                           "12",
                                           "3",
                                           "-7",
                                           "1.5",
                                           "AB",
                                           "abcdefg",
                                           "abcdefgh",
                                           "ABCDEFGHIJ",
                                           "_",
                                           "\xC3\xA9",
                                           "\xE6\xBC\xA2",
                                           "null",
                                           "{",
                                           "}",
                                           ","};
  std::mt19937 rng(20240501);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    int count = std::uniform_int_distribution<int>(0, 30)(rng);
    for (int i = 0; i < count; ++i)
      text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    ASSERT_EQ(redact(text), reference_redact(text)) << text;
  }
}

TEST(Redact, TextsWithoutMatchesComeBackByteForByte) {
  // Words of at most seven token characters between separators that no rule starts on.
  const std::vector<std::string> seps = {" ",
                                         ", ",
                                         ": ",
                                         ".",
                                         "\xC3\xA9",
                                         "\xE2\x82\xAC",
                                         "\xF0\x9F\x99\x82",
                                         "\n",
                                         "{",
                                         "}",
                                         "[",
                                         "]",
                                         "=",
                                         "\xE6\xBC\xA2\xE5\xAD\x97"};
  const std::string word_chars = "abcXYZ019_";
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    int words = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < words; ++i) {
      int len = std::uniform_int_distribution<int>(0, 7)(rng);
      for (int k = 0; k < len; ++k)
        text += word_chars[std::uniform_int_distribution<std::size_t>(0, word_chars.size() - 1)(rng)];
      text += seps[std::uniform_int_distribution<std::size_t>(0, seps.size() - 1)(rng)];
    }
    ASSERT_EQ(redact(text), text) << text;
  }
}

TEST(Redact, LongRunsStayExact) {
  std::string letters(5000, 'a');
  EXPECT_EQ(redact(letters + "-1"), letters + "-1");
  EXPECT_EQ(redact(letters + "-1-2"), letters + "-<redacted>");
  std::string run(5000, 'x');
  EXPECT_EQ(redact(run + "." + run + "." + run), "<redacted-token>");
  EXPECT_EQ(redact(run + "." + run), run + "." + run);
}

}  // namespace
}  // namespace tradovate_connector::session
