#pragma once

// The library view's open positions: the round-trip engine's listing, and declaring one flat by
// hand, which is journaled like a platform's flat report and applied to the engine at once.

#include <memory>

#include "commands/door.hpp"
#include "qz_core/api/service.hpp"
#include "qz_core/store/store.hpp"
#include "rehook/events.hpp"

namespace app::commands {

inline constexpr std::string_view kPositionsChanged = "positions://changed";

struct PositionsContext {
  std::shared_ptr<qz_core::api::SharedEngine> engine;
  std::shared_ptr<qz_core::store::Store> store;
  rehook::EventSink events;
};

// Binds list_open_positions and flatten_position.
void bind_position_commands(Door& door, std::shared_ptr<const PositionsContext> ctx);

}  // namespace app::commands
