#include "secret/secret.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "shell/runtime/runtime.hpp"

namespace app::secret {

namespace {

using shell::credentials::CredentialStore;
using velto_base::fail;
using velto_base::Result;
using velto_base::Status;

constexpr std::string_view kNoStore = "No default store has been set, so cannot search or create entries";

// The store lock, and the store it guards.
std::mutex g_lock;
std::shared_ptr<CredentialStore> g_store;

Result<CredentialStore*> entry_store() {
  if (!g_store) {
    auto opened = shell::credentials::open_credential_store(std::string(kService));
    if (!opened) return fail(std::string(kNoStore));
    g_store = std::move(*opened);
  }
  return g_store.get();
}

std::string meta_name(std::string_view key) {
  return fmt::format("{}#meta", key);
}
std::string chunk_name(std::string_view key, std::uint64_t n) {
  return fmt::format("{}#{}", key, n);
}

// The single-entry operations, with the lock held.
Result<std::optional<std::string>> get_entry(const std::string& name) {
  auto store = entry_store();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->get(name);
}

Status set_entry(const std::string& name, std::string_view text) {
  auto store = entry_store();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->set(name, text);
}

// A removal that fails, a missing entry among them, is passed over.
Status delete_entry(const std::string& name) {
  auto store = entry_store();
  if (!store) return std::unexpected(std::move(store.error()));
  (void)(*store)->remove(name);
  return {};
}

Status delete_all(std::string_view key) {
  auto meta = get_entry(meta_name(key));
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!*meta) return {};
  const std::uint64_t count = parse_count(**meta).value_or(0);
  for (std::uint64_t n = 0; n < count; ++n)
    if (auto st = delete_entry(chunk_name(key, n)); !st) return st;
  return delete_entry(meta_name(key));
}

// Bytes of the UTF-8 character that starts at `at`; a byte that starts none counts alone.
std::size_t char_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t len = 1;
  if (lead >= 0xF0 && lead < 0xF8)
    len = 4;
  else if (lead >= 0xE0)
    len = lead < 0xF0 ? 3 : 1;
  else if (lead >= 0xC0)
    len = 2;
  if (at + len > text.size()) return 1;
  for (std::size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  return len;
}

}  // namespace

void use_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_lock);
  g_store = std::move(store);
}

std::vector<std::string_view> chunks_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t len = char_length(text, at);
    if (at > start && at + len - start > kChunkBytes) {
      out.push_back(text.substr(start, at - start));
      start = at;
    }
    at += len;
  }
  out.push_back(text.substr(start));
  return out;
}

std::optional<std::uint64_t> parse_count(std::string_view meta) {
  if (!meta.empty() && meta.front() == '+') meta.remove_prefix(1);
  if (meta.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : meta) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Result<std::optional<std::string>> read_blocking(std::string_view key) {
  std::lock_guard lock(g_lock);
  auto meta = get_entry(meta_name(key));
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!*meta) return std::nullopt;
  const auto count = parse_count(**meta);
  if (!count) return fail("corrupt secret meta");
  std::string value;
  for (std::uint64_t n = 0; n < *count; ++n) {
    auto chunk = get_entry(chunk_name(key, n));
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return fail(fmt::format("secret {}: missing chunk {}", key, n));
    value += **chunk;
  }
  return std::optional<std::string>(std::move(value));
}

Status write_blocking(std::string_view key, std::string_view value) {
  std::lock_guard lock(g_lock);
  if (auto st = delete_all(key); !st) return st;
  const auto chunks = chunks_of(value);
  for (std::size_t n = 0; n < chunks.size(); ++n)
    if (auto st = set_entry(chunk_name(key, n), chunks[n]); !st) return st;
  return set_entry(meta_name(key), fmt::format("{}", chunks.size()));
}

Status delete_blocking(std::string_view key) {
  std::lock_guard lock(g_lock);
  return delete_all(key);
}

namespace {
template <class T>
T joined(std::expected<T, shell::runtime::JoinError> result) {
  if (!result) return velto_base::fail(fmt::format("secret task failed: {}", result.error().text));
  return std::move(*result);
}
}  // namespace

velto_base::Result<std::optional<std::string>> get(shell::runtime::BlockingPool& pool, std::string key) {
  return joined(shell::runtime::run_blocking(pool, [key = std::move(key)] { return read_blocking(key); }));
}

velto_base::Status set(shell::runtime::BlockingPool& pool, std::string key, std::string value) {
  return joined(shell::runtime::run_blocking(
      pool, [key = std::move(key), value = std::move(value)] { return write_blocking(key, value); }));
}

velto_base::Status remove(shell::runtime::BlockingPool& pool, std::string key) {
  return joined(shell::runtime::run_blocking(pool, [key = std::move(key)] { return delete_blocking(key); }));
}

}  // namespace app::secret
