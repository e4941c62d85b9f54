#pragma once

// Velto's small secrets (the Tradovate tokens and link settings, the page's sign-in session) in
// the OS credential store. A secret is cut into chunk entries "{key}#0", "{key}#1", ... beside a
// meta entry "{key}#meta" holding their count; the secret exists exactly when its meta entry
// does. One process-wide lock covers every read, write and delete, so no caller in this process
// sees a secret half-written or half-removed.
//
// The calls block on the store: run them on a worker, never on the GTK main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/credentials/credential_store.hpp"
#include "velto_base/error.hpp"

namespace shell::runtime {
class BlockingPool;
}

namespace app::secret {

// Every entry's service.
inline constexpr std::string_view kService = "velto.desktop";
// The most UTF-8 bytes one chunk entry holds.
inline constexpr std::size_t kChunkBytes = 1200;

// Puts `store` in place of the OS store for every later call (tests); null goes back to the OS
// store, opened again on first use.
void use_store(std::shared_ptr<shell::credentials::CredentialStore> store);

// None when the secret does not exist; "corrupt secret meta" when the meta entry holds no count,
// "secret {key}: missing chunk {n}" when a chunk entry is gone.
velto_base::Result<std::optional<std::string>> read_blocking(std::string_view key);
// Removes the old secret, writes the chunks in order and the meta entry last: a write that
// fails part-way leaves the secret absent.
velto_base::Status write_blocking(std::string_view key, std::string_view value);
// Removes the chunks the meta entry counts (none when it holds no count) and the meta entry; a
// removal that fails is passed over. Only a failure to read the meta entry is reported.
velto_base::Status delete_blocking(std::string_view key);

// The asynchronous forms: the blocking call as a task of the runtime's blocking pool, awaited, so
// no thread of the async runtime waits on the store. A task that panicked answers "secret task
// failed: {e}", {e} being how the task failed.
velto_base::Result<std::optional<std::string>> get(shell::runtime::BlockingPool& pool, std::string key);
velto_base::Status set(shell::runtime::BlockingPool& pool, std::string key, std::string value);
velto_base::Status remove(shell::runtime::BlockingPool& pool, std::string key);

// The chunks of `text`: at most kChunkBytes bytes each, never splitting a character; an empty
// text is one empty chunk.
std::vector<std::string_view> chunks_of(std::string_view text);
// An optional "+" and decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view meta);

}  // namespace app::secret
