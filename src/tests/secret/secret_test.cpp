// The chunked secrets against a real Secret Service (gnome-keyring on a bus of the test's own),
// checked from outside with secret-tool; a scripted store for the failures a keyring will not
// produce on demand.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "keyring.hpp"
#include "secret/secret.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace secret = app::secret;
using shell::credentials::CredentialStore;

class SecretStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { secret_test::Keyring::instance(); }
  void SetUp() override {
    for (const char* name : {"k#meta", "k#0", "k#1", "k#2", "k#3"})
      keyring.clear(name);
  }
  const secret_test::Keyring& keyring = secret_test::Keyring::instance();
};

struct ChunkCase {
  const char* name;
  std::string value;
  std::vector<std::size_t> chunk_bytes;
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

TEST_F(SecretStore, ValuesAreCutIntoChunksOfAtMost1200BytesWithTheCountLast) {
  const ChunkCase cases[] = {
      {"empty", "", {0}},
      {"1200 one-byte", repeat("a", 1200), {1200}},
      {"1201 one-byte", repeat("a", 1201), {1200, 1}},
      {"600 two-byte", repeat("\xC3\xA9", 600), {1200}},
      {"601 two-byte", repeat("\xC3\xA9", 601), {1200, 2}},
      // bytes 1199-1202: the character moves whole into the next chunk
      {"four-byte across 1200", repeat("a", 1198) + "\xF0\x9F\x98\x80" + "b", {1198, 5}},
      {"three chunks", repeat("x", 3000), {1200, 1200, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(secret::write_blocking("k", c.value));
    EXPECT_EQ(keyring.lookup("k#meta"), std::to_string(c.chunk_bytes.size()));
    for (std::size_t n = 0; n < c.chunk_bytes.size(); ++n) {
      auto chunk = keyring.lookup("k#" + std::to_string(n));
      ASSERT_TRUE(chunk) << "chunk " << n;
      EXPECT_EQ(chunk->size(), c.chunk_bytes[n]) << "chunk " << n;
    }
    EXPECT_FALSE(keyring.lookup("k#" + std::to_string(c.chunk_bytes.size())));
    auto back = secret::read_blocking("k");
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, c.value);
    ASSERT_TRUE(secret::delete_blocking("k"));
  }
}

TEST_F(SecretStore, OverwritingRemovesTheOldChunksFirst) {
  ASSERT_TRUE(secret::write_blocking("k", repeat("x", 3000)));
  ASSERT_EQ(keyring.lookup("k#meta"), "3");
  ASSERT_TRUE(secret::write_blocking("k", "short"));
  EXPECT_EQ(keyring.lookup("k#meta"), "1");
  EXPECT_EQ(keyring.lookup("k#0"), "short");
  EXPECT_FALSE(keyring.lookup("k#1"));
  EXPECT_FALSE(keyring.lookup("k#2"));
  EXPECT_EQ(secret::read_blocking("k").value(), "short");
}

TEST_F(SecretStore, AKeyNeverWrittenReadsAsNoneAndDeletesAsNothing) {
  auto v = secret::read_blocking("k");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->has_value());
  EXPECT_TRUE(secret::delete_blocking("k"));
  EXPECT_FALSE(keyring.lookup("k#meta"));
}

struct MetaCase {
  const char* meta;
  std::optional<std::string> value;  // else the read fails with `error`
  const char* error;
  int chunks_removed;  // by the delete, from chunk 0 on
};

// Meta entries written by another program over chunks "ab" and "cd".
TEST_F(SecretStore, TheMetaEntryMustBeAPlainCount) {
  const MetaCase cases[] = {
      {"+2", "abcd", nullptr, 2},
      {"2", "abcd", nullptr, 2},
      {"1", "ab", nullptr, 1},
      {"0", "", nullptr, 0},
      {"-1", std::nullopt, "corrupt secret meta", 0},
      {" 2", std::nullopt, "corrupt secret meta", 0},
      {"2 ", std::nullopt, "corrupt secret meta", 0},
      {"two", std::nullopt, "corrupt secret meta", 0},
      {"+", std::nullopt, "corrupt secret meta", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("meta \"") + c.meta + "\"");
    keyring.store("k#0", "ab");
    keyring.store("k#1", "cd");
    keyring.store("k#meta", c.meta);
    auto v = secret::read_blocking("k");
    if (c.value) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
    }
    ASSERT_TRUE(secret::delete_blocking("k"));
    EXPECT_FALSE(keyring.lookup("k#meta"));
    EXPECT_EQ(keyring.lookup("k#0").has_value(), c.chunks_removed < 1);
    EXPECT_EQ(keyring.lookup("k#1").has_value(), c.chunks_removed < 2);
    keyring.clear("k#0");
    keyring.clear("k#1");
  }
}

TEST_F(SecretStore, AMissingChunkFailsTheReadWithItsNumber) {
  keyring.store("k#0", "a");
  keyring.store("k#2", "c");
  keyring.store("k#meta", "3");
  auto v = secret::read_blocking("k");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "secret k: missing chunk 1");
  // The delete passes over the missing entry and removes the rest.
  ASSERT_TRUE(secret::delete_blocking("k"));
  for (const char* name : {"k#meta", "k#0", "k#2"})
    EXPECT_FALSE(keyring.lookup(name)) << name;
}

TEST_F(SecretStore, AnEntryMatchedTwiceFailsWithTheMatches) {
  ASSERT_TRUE(secret::write_blocking("k", "abc"));
  keyring.store("k#0", "x", "extra 1");
  auto v = secret::read_blocking("k");
  ASSERT_FALSE(v);
  EXPECT_TRUE(
      v.error().message().starts_with("Entry is matched by 2 credentials: [/org/freedesktop/secrets/"))
      << v.error().message();
  // The delete passes over the entry it cannot tell apart; the secret is gone.
  ASSERT_TRUE(secret::delete_blocking("k"));
  EXPECT_FALSE(keyring.lookup("k#meta"));
  EXPECT_FALSE(secret::read_blocking("k").value());
  keyring.clear("k#0");
}

TEST(SecretCount, IsAnOptionalPlusAndDigitsWithin64Bits) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+2", 2},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {"1+", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& [meta, count] : cases)
    EXPECT_EQ(secret::parse_count(meta), count) << meta;
}

// A store whose entries live in memory, failing where the test says.
class ScriptedStore final : public CredentialStore {
 public:
  std::map<std::string, std::string> entries;
  std::set<std::string> failing_sets;
  bool removals_fail = false;
  std::optional<std::string> unreachable;  // every call fails with this text

  velto_base::Result<std::optional<std::string>> get(std::string_view user) override {
    if (unreachable) return velto_base::fail(*unreachable);
    auto it = entries.find(std::string(user));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  velto_base::Status set(std::string_view user, std::string_view text) override {
    if (unreachable) return velto_base::fail(*unreachable);
    if (failing_sets.contains(std::string(user))) return velto_base::fail("Platform failure: refused");
    entries[std::string(user)] = std::string(text);
    return {};
  }
  velto_base::Status remove(std::string_view user) override {
    if (unreachable) return velto_base::fail(*unreachable);
    if (removals_fail) return velto_base::fail("Platform failure: refused");
    if (entries.erase(std::string(user)) == 0) return velto_base::fail("No matching credential found");
    return {};
  }
};

class ScriptedSecrets : public ::testing::Test {
 protected:
  void SetUp() override { secret::use_store(store); }
  void TearDown() override { secret::use_store(nullptr); }
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
};

TEST_F(ScriptedSecrets, AWriteThatFailsPartWayLeavesTheSecretAbsent) {
  ASSERT_TRUE(secret::write_blocking("k", "old"));
  store->failing_sets.insert("k#1");
  auto st = secret::write_blocking("k", repeat("a", 1201));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Platform failure: refused");
  EXPECT_FALSE(store->entries.contains("k#meta"));
  EXPECT_EQ(store->entries.at("k#0"), repeat("a", 1200));
  auto v = secret::read_blocking("k");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
}

TEST_F(ScriptedSecrets, FailedRemovalsArePassedOver) {
  ASSERT_TRUE(secret::write_blocking("k", repeat("a", 2000)));
  store->removals_fail = true;
  EXPECT_TRUE(secret::delete_blocking("k"));
  // The write goes on over what could not be removed.
  EXPECT_TRUE(secret::write_blocking("k", "new"));
  EXPECT_EQ(secret::read_blocking("k").value(), "new");
}

TEST_F(ScriptedSecrets, AStoreThatCannotBeReachedFailsEveryCallAndWritesNothing) {
  store->unreachable = "Couldn't access platform storage: gone";
  EXPECT_EQ(secret::read_blocking("k").error().message(), "Couldn't access platform storage: gone");
  EXPECT_EQ(secret::write_blocking("k", "v").error().message(), "Couldn't access platform storage: gone");
  EXPECT_EQ(secret::delete_blocking("k").error().message(), "Couldn't access platform storage: gone");
  store->unreachable.reset();
  EXPECT_TRUE(store->entries.empty());
}

// Each call in a process of its own, without a usable session bus.
TEST(SecretWithoutBus, CallsFailQuicklyWithTheStorageText) {
  velto_testing::TempDir runtime;
  const std::string probe = VELTO_SECRET_PROBE;
  const std::pair<const char*, std::string> buses[] = {
      {"a bus address with nothing there", "env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"},
      {"no bus address and no display",
       "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR=" + runtime.path().string()},
  };
  for (const auto& [name, env] : buses) {
    for (const char* call : {"get k", "set k v", "delete k"}) {
      SCOPED_TRACE(std::string(name) + ": " + call);
      FILE* p = ::popen((env + " " + probe + " " + call + " 2>/dev/null").c_str(), "r");
      ASSERT_NE(p, nullptr);
      char line[1024];
      std::string answer, ms;
      if (::fgets(line, sizeof line, p) != nullptr) answer = line;
      if (::fgets(line, sizeof line, p) != nullptr) ms = line;
      ::pclose(p);
      EXPECT_TRUE(answer.starts_with("error Couldn't access platform storage: ")) << answer;
      ASSERT_TRUE(ms.starts_with("ms ")) << ms;
      EXPECT_LT(std::stoll(ms.substr(3)), 2000);
    }
  }
}

}  // namespace
