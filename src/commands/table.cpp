#include "commands/table.hpp"

#include <algorithm>
#include <array>

namespace app::commands {

namespace {

constexpr ArgSpec k_ack_whats_new[] = {{"version", ArgKind::Text}};
constexpr ArgSpec k_add_moment_tag[] = {
    {"tradeId", ArgKind::Text}, {"tSecs", ArgKind::Real}, {"label", ArgKind::Text}};
constexpr ArgSpec k_create_tag[] = {{"name", ArgKind::Text}, {"color", ArgKind::Text}};
constexpr ArgSpec k_delete_clip[] = {{"tradeId", ArgKind::Text}};
constexpr ArgSpec k_delete_clips[] = {{"tradeIds", ArgKind::Texts}};
constexpr ArgSpec k_delete_marker[] = {{"id", ArgKind::Text}};
constexpr ArgSpec k_delete_moment_tag[] = {{"id", ArgKind::Text}};
constexpr ArgSpec k_delete_session[] = {{"sessionId", ArgKind::Text}};
constexpr ArgSpec k_delete_source_alias[] = {{"id", ArgKind::Text}};
constexpr ArgSpec k_delete_tag[] = {{"id", ArgKind::Text}};
constexpr ArgSpec k_download_sidecar[] = {{"platform", ArgKind::Text}};
constexpr ArgSpec k_export_trades_csv[] = {{"filter", ArgKind::ClipFilter}, {"dest", ArgKind::Text}};
constexpr ArgSpec k_flatten_position[] = {{"instrument", ArgKind::Text}, {"account", ArgKind::Text}};
constexpr ArgSpec k_generate_retro_clip[] = {{"req", ArgKind::RetroClipRequest}};
constexpr ArgSpec k_get_trade_notes[] = {{"tradeId", ArgKind::Text}};
constexpr ArgSpec k_install_sidecar[] = {{"platform", ArgKind::Text}};
constexpr ArgSpec k_list_footage[] = {{"date", ArgKind::Text}};
constexpr ArgSpec k_list_markers[] = {{"date", ArgKind::Text}};
constexpr ArgSpec k_list_moment_tags[] = {{"tradeId", ArgKind::Text}};
constexpr ArgSpec k_list_sessions[] = {{"date", ArgKind::Text}};
constexpr ArgSpec k_list_trades[] = {
    {"filter", ArgKind::ClipFilter}, {"sortKey", ArgKind::SortKey}, {"sortDir", ArgKind::SortDir}};
constexpr ArgSpec k_mark_setup_offered[] = {{"platforms", ArgKind::Texts}};
constexpr ArgSpec k_mark_trade_watched[] = {{"tradeId", ArgKind::Text}};
constexpr ArgSpec k_report_js_error[] = {{"message", ArgKind::Text}, {"stack", ArgKind::OptionalText}};
constexpr ArgSpec k_reveal_clip_folder[] = {{"path", ArgKind::Text}};
constexpr ArgSpec k_secret_delete[] = {{"key", ArgKind::Text}};
constexpr ArgSpec k_secret_get[] = {{"key", ArgKind::Text}};
constexpr ArgSpec k_secret_set[] = {{"key", ArgKind::Text}, {"value", ArgKind::Text}};
constexpr ArgSpec k_send_crash_report[] = {
    {"note", ArgKind::OptionalText}, {"remember", ArgKind::Bool}, {"email", ArgKind::OptionalText}};
constexpr ArgSpec k_send_logs[] = {{"note", ArgKind::OptionalText}, {"email", ArgKind::OptionalText}};
constexpr ArgSpec k_set_account_alias[] = {{"alias", ArgKind::AccountAlias}};
constexpr ArgSpec k_set_account_mask[] = {{"mask", ArgKind::Bool}, {"mode", ArgKind::AccountMaskMode}};
constexpr ArgSpec k_set_account_tags[] = {{"account", ArgKind::Text}, {"tags", ArgKind::Texts}};
constexpr ArgSpec k_set_settings[] = {{"settings", ArgKind::Settings}};
constexpr ArgSpec k_set_source_alias[] = {{"alias", ArgKind::SourceAlias}};
constexpr ArgSpec k_set_source_order[] = {{"entries", ArgKind::SourceOrderEntries}};
constexpr ArgSpec k_set_trade_notes[] = {{"tradeId", ArgKind::Text}, {"notes", ArgKind::TradeNotes}};
constexpr ArgSpec k_set_trade_tags[] = {{"tradeId", ArgKind::Text}, {"tagIds", ArgKind::Texts}};
constexpr ArgSpec k_start_recording[] = {{"sourceIds", ArgKind::Texts}};
constexpr ArgSpec k_tag_usage[] = {{"id", ArgKind::Text}};
constexpr ArgSpec k_telemetry_set_user[] = {{"userId", ArgKind::OptionalText}};
constexpr ArgSpec k_test_integration[] = {{"platform", ArgKind::Text}};
constexpr ArgSpec k_track_event[] = {{"event", ArgKind::Text}, {"props", ArgKind::OptionalJson}};
constexpr ArgSpec k_trade_baselines[] = {{"instrumentRoot", ArgKind::OptionalText},
                                         {"account", ArgKind::OptionalText}};
constexpr ArgSpec k_tradovate_begin_connect[] = {{"environment", ArgKind::Environment}};
constexpr ArgSpec k_tradovate_claim[] = {{"state", ArgKind::Text}, {"accessToken", ArgKind::Text}};
constexpr ArgSpec k_tradovate_set_settings[] = {{"settings", ArgKind::TradovateSettings}};
constexpr ArgSpec k_tradovate_set_velto_token[] = {{"accessToken", ArgKind::OptionalText}};
constexpr ArgSpec k_update_marker[] = {
    {"id", ArgKind::Text}, {"note", ArgKind::OptionalText}, {"clipped", ArgKind::OptionalBool}};
constexpr ArgSpec k_update_tag[] = {
    {"id", ArgKind::Text}, {"name", ArgKind::OptionalText}, {"color", ArgKind::OptionalText}};

// Sorted by name bytes, for the look-up.
constexpr std::array<CommandRow, 92> kTable{{
    {"ack_whats_new", Context::State, k_ack_whats_new, Runs::Sync},
    {"add_moment_tag", Context::State, k_add_moment_tag, Runs::Sync},
    {"auto_resume", Context::AppState, {}, Runs::Sync},
    {"clear_source_order", Context::State, {}, Runs::Sync},
    {"create_tag", Context::State, k_create_tag, Runs::Sync},
    {"delete_clip", Context::State, k_delete_clip, Runs::Sync},
    {"delete_clips", Context::State, k_delete_clips, Runs::Sync},
    {"delete_marker", Context::State, k_delete_marker, Runs::Sync},
    {"delete_moment_tag", Context::State, k_delete_moment_tag, Runs::Sync},
    {"delete_session", Context::State, k_delete_session, Runs::Async},
    {"delete_source_alias", Context::State, k_delete_source_alias, Runs::Sync},
    {"delete_tag", Context::State, k_delete_tag, Runs::Sync},
    {"desktop_capture", Context::State, {}, Runs::Sync},
    {"detect_setup_candidates", Context::State, {}, Runs::Async},
    {"dismiss_crash_report", Context::State, {}, Runs::Sync},
    {"download_sidecar", Context::AppState, k_download_sidecar, Runs::Async},
    {"drop_marker", Context::AppState, {}, Runs::Sync},
    {"export_trades_csv", Context::State, k_export_trades_csv, Runs::Sync},
    {"flatten_position", Context::AppState, k_flatten_position, Runs::Sync},
    {"generate_retro_clip", Context::AppState, k_generate_retro_clip, Runs::Sync},
    {"get_build_info", Context::None, {}, Runs::Sync},
    {"get_settings", Context::State, {}, Runs::Sync},
    {"get_storage_paths", Context::State, {}, Runs::Sync},
    {"get_storage_usage", Context::State, {}, Runs::Async},
    {"get_trade_notes", Context::State, k_get_trade_notes, Runs::Sync},
    {"identify_monitors", Context::AppState, {}, Runs::Async},
    {"install_id", Context::None, {}, Runs::Sync},
    {"install_sidecar", Context::AppState, k_install_sidecar, Runs::Async},
    {"install_update", Context::App, {}, Runs::Async},
    {"list_account_aliases", Context::State, {}, Runs::Sync},
    {"list_accounts", Context::State, {}, Runs::Sync},
    {"list_audio_input_devices", Context::None, {}, Runs::Sync},
    {"list_footage", Context::State, k_list_footage, Runs::Sync},
    {"list_footage_days", Context::State, {}, Runs::Sync},
    {"list_markers", Context::State, k_list_markers, Runs::Sync},
    {"list_moment_tags", Context::State, k_list_moment_tags, Runs::Sync},
    {"list_monitors", Context::State, {}, Runs::Sync},
    {"list_open_positions", Context::State, {}, Runs::Sync},
    {"list_sessions", Context::State, k_list_sessions, Runs::Async},
    {"list_source_aliases", Context::State, {}, Runs::Sync},
    {"list_tags", Context::State, {}, Runs::Sync},
    {"list_trades", Context::State, k_list_trades, Runs::Sync},
    {"list_windows", Context::State, {}, Runs::Sync},
    {"mark_setup_offered", Context::State, k_mark_setup_offered, Runs::Async},
    {"mark_trade_watched", Context::State, k_mark_trade_watched, Runs::Sync},
    {"open_screen_recording_settings", Context::None, {}, Runs::Sync},
    {"open_warnings", Context::State, {}, Runs::Sync},
    {"pending_crash_report", Context::State, {}, Runs::Sync},
    {"recording_active", Context::State, {}, Runs::Sync},
    {"report_js_error", Context::None, k_report_js_error, Runs::Sync},
    {"request_screen_permission", Context::None, {}, Runs::Sync},
    {"restart_app", Context::App, {}, Runs::Sync},
    {"resume_marker_hotkey", Context::AppState, {}, Runs::Sync},
    {"reveal_clip_folder", Context::App, k_reveal_clip_folder, Runs::Sync},
    {"reveal_logs_folder", Context::App, {}, Runs::Sync},
    {"saved_source_order", Context::State, {}, Runs::Sync},
    {"screen_permission_status", Context::None, {}, Runs::Sync},
    {"secret_delete", Context::None, k_secret_delete, Runs::Async},
    {"secret_get", Context::None, k_secret_get, Runs::Async},
    {"secret_set", Context::None, k_secret_set, Runs::Async},
    {"send_crash_report", Context::State, k_send_crash_report, Runs::Async},
    {"send_logs", Context::State, k_send_logs, Runs::Async},
    {"set_account_alias", Context::State, k_set_account_alias, Runs::Sync},
    {"set_account_mask", Context::State, k_set_account_mask, Runs::Sync},
    {"set_account_tags", Context::State, k_set_account_tags, Runs::Sync},
    {"set_settings", Context::AppState, k_set_settings, Runs::Sync},
    {"set_source_alias", Context::State, k_set_source_alias, Runs::Sync},
    {"set_source_order", Context::State, k_set_source_order, Runs::Sync},
    {"set_trade_notes", Context::State, k_set_trade_notes, Runs::Sync},
    {"set_trade_tags", Context::State, k_set_trade_tags, Runs::Sync},
    {"sidecar_liveness", Context::State, {}, Runs::Async},
    {"sidecar_status", Context::State, {}, Runs::Async},
    {"source_order", Context::State, {}, Runs::Sync},
    {"start_loopback", Context::App, {}, Runs::Async},
    {"start_recording", Context::AppState, k_start_recording, Runs::Sync},
    {"stop_recording", Context::AppState, {}, Runs::Sync},
    {"suspend_marker_hotkey", Context::App, {}, Runs::Sync},
    {"tag_usage", Context::State, k_tag_usage, Runs::Sync},
    {"telemetry_set_user", Context::None, k_telemetry_set_user, Runs::Sync},
    {"test_integration", Context::None, k_test_integration, Runs::Async},
    {"track_event", Context::None, k_track_event, Runs::Sync},
    {"trade_baselines", Context::State, k_trade_baselines, Runs::Sync},
    {"tradovate_begin_connect", Context::None, k_tradovate_begin_connect, Runs::Async},
    {"tradovate_claim", Context::None, k_tradovate_claim, Runs::Async},
    {"tradovate_disconnect", Context::None, {}, Runs::Async},
    {"tradovate_get_settings", Context::None, {}, Runs::Async},
    {"tradovate_list_accounts", Context::None, {}, Runs::Async},
    {"tradovate_set_settings", Context::None, k_tradovate_set_settings, Runs::Async},
    {"tradovate_set_velto_token", Context::None, k_tradovate_set_velto_token, Runs::Async},
    {"tradovate_status", Context::None, {}, Runs::Async},
    {"update_marker", Context::State, k_update_marker, Runs::Sync},
    {"update_tag", Context::State, k_update_tag, Runs::Sync},
}};

}  // namespace

std::string_view arg_kind_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "text";
    case ArgKind::OptionalText:
      return "optional text";
    case ArgKind::Real:
      return "real";
    case ArgKind::Bool:
      return "bool";
    case ArgKind::OptionalBool:
      return "optional bool";
    case ArgKind::OptionalJson:
      return "optional JSON value";
    case ArgKind::Texts:
      return "list of texts";
    case ArgKind::SourceOrderEntries:
      return "list of SourceOrderEntry";
    case ArgKind::TradeNotes:
      return "TradeNotes";
    case ArgKind::AccountAlias:
      return "AccountAlias";
    case ArgKind::SourceAlias:
      return "SourceAlias";
    case ArgKind::ClipFilter:
      return "ClipFilter";
    case ArgKind::Settings:
      return "Settings";
    case ArgKind::RetroClipRequest:
      return "RetroClipRequest";
    case ArgKind::TradovateSettings:
      return "TradovateSettings";
    case ArgKind::SortKey:
      return "SortKey";
    case ArgKind::SortDir:
      return "SortDir";
    case ArgKind::AccountMaskMode:
      return "AccountMaskMode";
    case ArgKind::Environment:
      return "Environment";
  }
  return "?";
}

bool arg_kind_optional(ArgKind kind) {
  return kind == ArgKind::OptionalText || kind == ArgKind::OptionalBool || kind == ArgKind::OptionalJson;
}

std::span<const CommandRow> command_table() {
  return kTable;
}

const CommandRow* find_command(std::string_view name) {
  const auto it = std::lower_bound(kTable.begin(), kTable.end(), name,
                                   [](const CommandRow& row, std::string_view n) { return row.name < n; });
  return it != kTable.end() && it->name == name ? &*it : nullptr;
}

}  // namespace app::commands
