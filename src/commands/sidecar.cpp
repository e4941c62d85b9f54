#include "commands/sidecar.hpp"

#include <string>
#include <utility>
#include <vector>

#include "qz_core/sidecar/install.hpp"
#include "qz_core/sidecar/status.hpp"
#include "velto_json/writer.hpp"

namespace app::commands {

namespace {

namespace sidecar = qz_core::sidecar;

template <class T>
Answer listed(const velto_base::Result<std::vector<T>>& r) {
  if (!r) return Answer::from(r.error());
  return Answer::json(sidecar::to_json(*r));
}

std::string text_json(const std::string& text) {
  std::string out;
  velto_json::Writer w(out);
  w.string(text);
  return out;
}

}  // namespace

SidecarContext app_sidecar_context(std::filesystem::path data_root,
                                   std::shared_ptr<qz_core::store::Store> store, sidecar::RevealFile reveal) {
  SidecarContext ctx;
  ctx.env = sidecar::sidecar_command_env(std::move(data_root), sidecar::store_ops(std::move(store)),
                                         std::move(reveal));
  return ctx;
}

void bind_sidecar_commands(Door& door, SidecarContext context) {
  // download_sidecar calls the opener unconditionally; without one it fails instead.
  if (!context.env.reveal_file)
    context.env.reveal_file = [](const std::filesystem::path&) -> velto_base::Status {
      return velto_base::fail("the file manager is not available");
    };
  auto ctx = std::make_shared<const SidecarContext>(std::move(context));
  const auto env = [ctx]() -> const sidecar::SidecarCommandEnv& { return ctx->env; };
  using Texts = std::vector<std::string>;

  door.bind("sidecar_status", [env](const Call&) { return listed(sidecar::sidecar_status(env())); });
  door.bind("sidecar_liveness", [env](const Call&) { return listed(sidecar::sidecar_liveness(env())); });
  door.bind("detect_setup_candidates",
            [env](const Call&) { return listed(sidecar::detect_setup_candidates(env())); });
  door.bind("mark_setup_offered", [env](const Call& c) {
    auto done = sidecar::mark_setup_offered(env(), c.args.get<Texts>("platforms"));
    return done ? Answer::null() : Answer::from(done.error());
  });
  door.bind("install_sidecar", [env](const Call& c) {
    return Answer::json(
        sidecar::to_json(sidecar::install_sidecar(env(), c.args.get<std::string>("platform"))));
  });
  door.bind("download_sidecar", [env](const Call& c) {
    auto staged = sidecar::download_sidecar(env(), c.args.get<std::string>("platform"));
    if (!staged) return Answer::from(staged.error());
    return Answer::json(text_json(*staged));
  });
  door.bind("test_integration", [ctx](const Call& c) {
    return Answer::json(sidecar::to_json(
        sidecar::test_integration(*ctx->registries, c.args.get<std::string>("platform"), ctx->test_wait)));
  });
}

}  // namespace app::commands
