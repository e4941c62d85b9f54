#pragma once

// The page's credential commands: its own sign-in entries (secret_get, secret_set,
// secret_delete), the Tradovate link settings and tokens (tradovate_get_settings,
// tradovate_set_settings, tradovate_disconnect, which also stops a running connector) and
// tradovate_status. Every body runs as a task: the credential store blocks. The page's own entries
// go through the store's asynchronous forms, on `pool`.

#include <string_view>

#include "commands/door.hpp"

namespace shell::runtime {
class BlockingPool;
}

namespace app::commands {

// The page's sign-in session keys ("sb-{project}-auth-token" and its code verifier); the other
// entries ("tradovate.*") are the core's alone.
bool page_may_use_secret(std::string_view key);

void bind_credential_commands(Door& door, shell::runtime::BlockingPool& pool);

}  // namespace app::commands
