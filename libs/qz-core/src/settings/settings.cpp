#include <algorithm>

#include "qz_core/settings/settings.hpp"

namespace qz_core::settings {

std::string_view saved_kind_text(SavedKind k) {
  return k == SavedKind::Window ? "window" : "monitor";
}

std::string_view account_mask_mode_text(AccountMaskMode m) {
  return m == AccountMaskMode::Nicknames ? "nicknames" : "all";
}

namespace {

using velto_json::Writer;

void optional_index(Writer& w, const std::optional<std::uint64_t>& v) {
  if (v)
    w.unsigned_integer(*v);
  else
    w.null();
}

void texts(Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& t : list)
    w.string(t);
  w.end_array();
}

template <class T>
void records(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& r : list)
    write_json(w, r);
  w.end_array();
}

}  // namespace

void write_json(Writer& w, const CapturePreset& r) {
  w.begin_object().key("name").string(r.name).key("monitor_indices").begin_array();
  for (auto i : r.monitor_indices)
    w.unsigned_integer(i);
  w.end_array().key("window_titles");
  texts(w, r.window_titles);
  w.end_object();
}

void write_json(Writer& w, const SavedSource& r) {
  w.begin_object()
      .key("kind")
      .string(saved_kind_text(r.kind))
      .key("label")
      .string(r.label)
      .key("monitor_index");
  optional_index(w, r.monitor_index);
  w.key("monitor_path");
  w.string_or_null(r.monitor_path);
  w.key("process_name");
  w.string_or_null(r.process_name);
  w.key("title");
  w.string_or_null(r.title);
  w.end_object();
}

void write_json(Writer& w, const Favorite& r) {
  w.begin_object()
      .key("id")
      .string(r.id)
      .key("kind")
      .string(saved_kind_text(r.kind))
      .key("label")
      .string(r.label);
  w.key("monitor_index");
  optional_index(w, r.monitor_index);
  w.key("monitor_path");
  w.string_or_null(r.monitor_path);
  w.key("process_name");
  w.string_or_null(r.process_name);
  w.key("keyword");
  w.string_or_null(r.keyword);
  w.end_object();
}

void write_json(Writer& w, const SourceAlias& r) {
  w.begin_object().key("id").string(r.id).key("kind").string(saved_kind_text(r.kind));
  w.key("process_name");
  w.string_or_null(r.process_name);
  w.key("keyword");
  w.string_or_null(r.keyword);
  w.key("monitor_index");
  optional_index(w, r.monitor_index);
  w.key("monitor_path");
  w.string_or_null(r.monitor_path);
  w.key("nickname").string(r.nickname).end_object();
}

void write_json(Writer& w, const AccountAlias& r) {
  w.begin_object().key("id").string(r.id).key("account").string(r.account).key("nickname").string(r.nickname);
  w.key("tags");
  texts(w, r.tags);
  w.end_object();
}

void write_json(Writer& w, const SidecarSeen& r) {
  w.begin_object().key("platform").string(r.platform).key("version").string(r.version);
  w.key("first_seen").string(r.first_seen).key("downloaded_version");
  w.string_or_null(r.downloaded_version);
  w.key("last_seen").string(r.last_seen).key("heartbeats").boolean(r.heartbeats).end_object();
}

void write_json(Writer& w, const SourceOrderEntry& r) {
  w.begin_object();
  if (const auto* m = r.as_monitor()) {
    w.key("kind").string("monitor").key("device_path").string(m->device_path);
  } else if (const auto* win = r.as_window()) {
    w.key("kind")
        .string("window")
        .key("process_name")
        .string(win->process_name)
        .key("keyword")
        .string(win->keyword);
  }
  w.end_object();
}

void write_json(Writer& w, const Settings& s) {
  w.begin_object();
  w.key("lead_in_secs").integer(s.lead_in_secs);
  w.key("lead_out_secs").integer(s.lead_out_secs);
  w.key("max_clip_secs").integer(s.max_clip_secs);
  w.key("retention_days").integer(s.retention_days);
  w.key("retention_size_gb").unsigned_integer(s.retention_size_gb);
  w.key("storage_root").string(s.storage_root);
  w.key("raw_footage_root").string(s.raw_footage_root);
  w.key("final_clips_root").string(s.final_clips_root);
  w.key("tag_hotkey").string(s.tag_hotkey);
  w.key("tag_window_secs").integer(s.tag_window_secs);
  w.key("capture_presets");
  records(w, s.capture_presets);
  w.key("auto_resume_enabled").boolean(s.auto_resume_enabled);
  w.key("auto_rehook_enabled").boolean(s.auto_rehook_enabled);
  w.key("resume_sources");
  records(w, s.resume_sources);
  w.key("favorites");
  records(w, s.favorites);
  w.key("source_aliases");
  records(w, s.source_aliases);
  w.key("account_aliases");
  records(w, s.account_aliases);
  w.key("sidecars_seen");
  records(w, s.sidecars_seen);
  w.key("monitor_order");
  texts(w, s.monitor_order);
  w.key("source_order");
  records(w, s.source_order);
  w.key("auto_send_crash_reports").boolean(s.auto_send_crash_reports);
  w.key("telemetry_enabled").boolean(s.telemetry_enabled);
  w.key("telemetry_notice_shown").boolean(s.telemetry_notice_shown);
  w.key("show_new_trade_badge").boolean(s.show_new_trade_badge);
  w.key("record_desktop_audio").boolean(s.record_desktop_audio);
  w.key("record_microphone").boolean(s.record_microphone);
  w.key("microphone_device_id").string(s.microphone_device_id);
  w.key("audio_desktop_muted").boolean(s.audio_desktop_muted);
  w.key("audio_mic_muted").boolean(s.audio_mic_muted);
  w.key("mask_accounts").boolean(s.mask_accounts);
  w.key("account_mask_mode").string(account_mask_mode_text(s.account_mask_mode));
  w.key("last_whats_new_version").string(s.last_whats_new_version);
  w.key("setup_offered_platforms");
  texts(w, s.setup_offered_platforms);
  w.end_object();
}

std::vector<SourceOrderEntry> source_order_from_monitor_order(const std::vector<std::string>& monitor_order) {
  std::vector<SourceOrderEntry> out;
  out.reserve(monitor_order.size());
  for (const auto& path : monitor_order)
    out.push_back(SourceOrderEntry::monitor(path));
  return out;
}

Settings default_settings() {
  return Settings{};
}

velto_base::Result<std::string> settings_to_json(const Settings& s) {
  std::string out;
  out.reserve(128);
  velto_json::Writer w(out);
  write_json(w, s);
  return out;
}

RetentionPolicy retention_policy(const Settings& s) {
  // The longest span of whole days that a millisecond count in 64 bits can hold.
  constexpr std::int64_t kMaxDays = 106'751'991'167;
  std::int64_t days = std::clamp<std::int64_t>(s.retention_days, 1, kMaxDays);
  std::uint64_t gb = std::max<std::uint64_t>(s.retention_size_gb, 1);
  constexpr std::uint64_t kMaxGb = (std::uint64_t{1} << 34) - 1;
  RetentionPolicy p;
  p.max_age = std::chrono::seconds(days * 86'400);
  p.size_cap_bytes = gb > kMaxGb ? UINT64_MAX : gb << 30;
  return p;
}

}  // namespace qz_core::settings
