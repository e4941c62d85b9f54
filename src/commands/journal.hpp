#pragma once

// The commands of the review, library, accounts and sources views that pass their arguments to
// one journal operation, and the few that do a little more (notes, storage paths, recorded days,
// reveal, tag usage).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "commands/door.hpp"
#include "qz_core/store/store.hpp"
#include "velto_base/error.hpp"

namespace app::commands {

struct JournalContext {
  std::shared_ptr<qz_core::store::Store> store;
  std::filesystem::path data_root;
  std::filesystem::path sessions_dir;  // <raw footage root>/sessions
  std::filesystem::path clips_dir;     // <final clips root>/clips
  // The shell's reveal-in-folder; it never opens or runs the item. Empty: not available.
  std::function<velto_base::Status(const std::filesystem::path&)> reveal;
};

void bind_journal_commands(Door& door, std::shared_ptr<const JournalContext> ctx);

}  // namespace app::commands
