#include "commands/diagnostics.hpp"

#include "qz_core/store/settings.hpp"
#include "qz_report/crash/crash.hpp"
#include "qz_report/install_id/install_id.hpp"
#include "qz_telemetry/build_info/build_info.hpp"
#include "velto_json/writer.hpp"

namespace app::commands {

namespace {

namespace diagnostics = qz_report::diagnostics;
namespace prompt = qz_report::prompt;

Answer text_answer(std::string_view text) {
  std::string out;
  velto_json::write_string(out, text);
  return Answer::json(std::move(out));
}

Answer sent(const velto_base::Result<diagnostics::SendReportResult>& r) {
  if (!r) return Answer::from(r.error());
  return Answer::json(diagnostics::to_json(*r));
}

qz_telemetry::Telemetry& telemetry(const DiagnosticsContext& ctx) {
  return ctx.telemetry != nullptr ? *ctx.telemetry : qz_telemetry::process_telemetry();
}

// Only ever sets the flag; a settings read or write that fails leaves it as it was, and the
// report goes all the same.
void remember_auto_send(qz_core::store::Store* store) {
  if (store == nullptr) return;
  auto settings = qz_core::store::load_settings(*store);
  if (!settings) return;
  settings->auto_send_crash_reports = true;
  (void)qz_core::store::save_settings(*store, *settings);
}

diagnostics::SendContext send_context(const std::shared_ptr<const DiagnosticsContext>& ctx) {
  diagnostics::SendContext send;
  send.recording_active = [ctx] { return ctx->recording_active && ctx->recording_active(); };
  send.previous_run = ctx->previous_run.get();
  send.remember_auto_send = [ctx] { remember_auto_send(ctx->store.get()); };
  send.upload = ctx->upload;
  send.build = ctx->build;
  send.stage = ctx->stage;
  send.drain = ctx->drain;
  return send;
}

}  // namespace

void bind_diagnostics_commands(Door& door, std::shared_ptr<const DiagnosticsContext> ctx) {
  // The crash prompt: the slot's lock serialises these with `send_crash_report`.
  door.bind("pending_crash_report", [ctx](const Call&) {
    if (!ctx->previous_run) return Answer::null();
    const auto pending = prompt::pending_crash_report(*ctx->previous_run);
    return pending ? Answer::json(prompt::to_json(*pending)) : Answer::null();
  });
  door.bind("dismiss_crash_report", [ctx](const Call&) {
    if (ctx->previous_run) prompt::dismiss_crash_report(*ctx->previous_run);
    return Answer::null();
  });
  door.bind("report_js_error", [ctx](const Call& c) {
    const auto& stack = c.args.get<std::optional<std::string>>("stack");
    prompt::JsErrorBudget& budget =
        ctx->js_errors != nullptr ? *ctx->js_errors : prompt::process_js_error_budget();
    const auto written = prompt::report_js_error(
        c.args.get<std::string>("message"), stack ? std::optional<std::string_view>(*stack) : std::nullopt,
        budget, qz_report::crash::crashes_dir());
    return written ? Answer::null() : Answer::from(written.error());
  });
  door.bind("reveal_logs_folder", [ctx](const Call&) {
    if (!ctx->reveal) return Answer::failure("revealing files is not available");
    const auto shown = prompt::reveal_logs_folder(ctx->reveal);
    return shown ? Answer::null() : Answer::from(shown.error());
  });

  // Both sends run as tasks: building, staging and the drain all happen before the answer.
  door.bind("send_logs", [ctx](const Call& c) {
    return sent(diagnostics::send_logs(send_context(ctx), c.args.get<std::optional<std::string>>("note"),
                                       c.args.get<std::optional<std::string>>("email")));
  });
  door.bind("send_crash_report", [ctx](const Call& c) {
    return sent(diagnostics::send_crash_report(
        send_context(ctx), c.args.get<std::optional<std::string>>("note"), c.args.get<bool>("remember"),
        c.args.get<std::optional<std::string>>("email")));
  });

  door.bind("install_id", [](const Call&) { return text_answer(qz_report::install_id::install_id()); });
  door.bind("get_build_info", [](const Call&) {
    return Answer::json(qz_telemetry::build_info::to_json(qz_telemetry::build_info::current()));
  });
  // Nothing of the telemetry path reaches the page.
  door.bind("track_event", [ctx](const Call& c) {
    const auto& props = c.args.get<std::optional<velto_json::Value>>("props");
    telemetry(*ctx).track(c.args.get<std::string>("event"), props.value_or(velto_json::Value()));
    return Answer::null();
  });
  door.bind("telemetry_set_user", [ctx](const Call& c) {
    telemetry(*ctx).set_user(c.args.get<std::optional<std::string>>("userId"));
    return Answer::null();
  });
  // Screen capture needs no permission here.
  door.bind("screen_permission_status", [](const Call&) { return Answer::json("true"); });
}

}  // namespace app::commands
