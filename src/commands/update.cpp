#include "commands/update.hpp"

#include <algorithm>

#include "velto_log/log.hpp"

namespace app::commands {
namespace {
constexpr const char* kTarget = "app::commands::update";
}

std::optional<double> UpdateProgress::chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
  downloaded_ += length;
  if (!total || *total == 0) return std::nullopt;
  return std::min(static_cast<double>(downloaded_) / static_cast<double>(*total), 1.0);
}

Answer install_update(const UpdateContext& ctx) {
  auto updater = ctx.make_updater(ctx.before_exit);
  if (!updater) return Answer::from(updater.error());
  auto offered = (*updater)->check();
  if (!offered) return Answer::from(offered.error());
  if (!*offered) return Answer::failure("no update available");
  VLOG_INFO(kTarget, "update: installing {}", (*offered)->version);
  UpdateProgress progress;
  const auto emit = [&](double value) { (void)ctx.events(kUpdateProgress, velto_json::Value(value)); };
  auto installed = (*updater)->download_and_install(
      **offered,
      [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        if (const auto fraction = progress.chunk(length, total)) emit(*fraction);
      },
      [&] { emit(1.0); });
  if (!installed) {
    VLOG_WARN(kTarget, "update: {}", installed.error().chain());
    return Answer::from(installed.error());
  }
  ctx.restart();
  return Answer::none();
}

void bind_update_commands(Door& door, std::shared_ptr<UpdateContext> ctx) {
  door.bind("install_update", [ctx](const Call&) { return install_update(*ctx); });
}

}  // namespace app::commands
