// The update service's checks that decide whether downloaded code may run: the minisign
// signature and the version order.
#include <gtest/gtest.h>

#include "shell/updater/update_install.hpp"
#include "support/minisign_signer.hpp"

namespace {
using shell::updater::compare_versions;
using shell::updater::decode_public_key;
using shell::updater::verify_minisign;

TEST(UpdateSignature, AcceptsOnlyTheKeysOwnSignatureOverTheseBytes) {
  const shell_test::MinisignKey key;
  const shell_test::MinisignKey other;
  const std::string data = "the new program\n";
  auto decoded = decode_public_key(key.pubkey_setting());
  ASSERT_TRUE(decoded) << decoded.error().message();

  std::string tampered_comment = key.sign(data);
  tampered_comment.replace(tampered_comment.find("timestamp"), 9, "timestampX");
  std::string other_alg = key.sign(data);
  {
    // "ED" → "EX" in the decoded signature line.
    const auto start = other_alg.find('\n') + 1;
    const auto end = other_alg.find('\n', start);
    std::string raw(74, '\0');
    std::size_t n = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), other_alg.data() + start,
                      end - start, nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
    raw[1] = 'X';
    other_alg.replace(start, end - start, shell_test::base64(raw));
  }
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"prehashed", key.sign(data), data, nullptr},
      {"legacy", key.sign(data, false), data, nullptr},
      {"other bytes", key.sign(data), data + "x", "the update's signature does not match"},
      {"other key", other.sign(data), data, "the update was signed with another key"},
      {"trusted comment changed", tampered_comment, data,
       "the update's trusted comment does not match its signature"},
      {"unknown algorithm", other_alg, data, "the update signature uses an unknown algorithm"},
      {"not a signature file", "hello", data, "the update signature is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = verify_minisign(c.data, c.signature, *decoded);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(UpdateSignature, ReadsTheKeyFileOrItsKeyLine) {
  const shell_test::MinisignKey key;
  EXPECT_TRUE(decode_public_key(key.pubkey_setting()));
  EXPECT_TRUE(decode_public_key(key.key_line()));
  EXPECT_FALSE(decode_public_key("not base64!"));
  EXPECT_FALSE(decode_public_key(shell_test::base64("untrusted comment: only a comment\n")));
}

TEST(UpdateVersions, OrderBySemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.2.0", "0.1.9", 1},       {"0.1.10", "0.1.9", 1},         {"1.0.0", "1.0.0", 0},
      {"1.0.0-beta", "1.0.0", -1}, {"1.0.0-2", "1.0.0-10", -1},    {"1.0.0-a.1", "1.0.0-a", 1},
      {"1.0.0+build", "1.0.0", 0}, {"1.0", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
