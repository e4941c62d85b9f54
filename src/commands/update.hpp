#pragma once

// The update install command: asks the update service for a newer version, downloads it with
// progress events to the page, and has it installed; the program then starts again as the new
// version.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "commands/door.hpp"
#include "rehook/events.hpp"
#include "shell/updater/update_install.hpp"

namespace app::commands {

inline constexpr std::string_view kUpdateProgress = "update://progress";

struct UpdateContext {
  // Makes the update service, with the hook it runs once the update is in place.
  std::function<velto_base::Result<std::unique_ptr<shell::updater::Updater>>(
      std::function<void()> before_exit)>
      make_updater;
  // The orderly exit before the restart: recording stopped, clip jobs waited for, the run marked
  // clean, the window geometry saved.
  std::function<void()> before_exit;
  rehook::EventSink events;
  // Ends the event loop and starts the program again.
  std::function<void()> restart;
};

// The running count of one download: the fraction to report for a chunk of `length` bytes, none
// when the response announced no total (or 0). Never above 1.
class UpdateProgress {
 public:
  std::optional<double> chunk(std::uint64_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t downloaded_ = 0;
};

Answer install_update(const UpdateContext& ctx);
void bind_update_commands(Door& door, std::shared_ptr<UpdateContext> ctx);

}  // namespace app::commands
