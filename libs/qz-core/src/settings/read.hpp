#pragma once

// The generic readers of the settings model, over velto_json::TextReader or ValueReader.
// read.cpp instantiates read_json<T> for both readers.

#include <array>
#include <string_view>
#include <type_traits>

#include "qz_core/settings/settings.hpp"
#include "velto_json/record.hpp"

namespace qz_core::settings::detail {

namespace vj = velto_json;

inline constexpr std::array<std::string_view, 2> kSavedKindNames{"monitor", "window"};
inline constexpr std::array<std::string_view, 2> kMaskModeNames{"all", "nicknames"};
inline constexpr std::array<std::string_view, 3> kEnvironmentNames{environment_text(Environment::Demo),
                                                                   environment_text(Environment::Live),
                                                                   environment_text(Environment::Staging)};

inline constexpr vj::AsUnitEnum<SavedKind, 2> as_saved_kind{kSavedKindNames};
inline constexpr vj::AsUnitEnum<AccountMaskMode, 2> as_mask_mode{kMaskModeNames};
inline constexpr vj::AsUnitEnum<Environment, 3> as_environment{kEnvironmentNames};

// Monitor numbers of the sub-records are machine-sized unsigned integers.
inline constexpr vj::AsU64 as_index{"usize"};
inline constexpr auto as_optional_text = vj::optional(vj::as_string);
inline constexpr auto as_optional_index = vj::optional(as_index);
inline constexpr auto as_texts = vj::list_of(vj::as_string);

template <class T>
struct As {
  template <class D>
  vj::ReadResult<T> operator()(D& d) const {
    return read_json<T>(d);
  }
};

template <class T>
T make() {
  return T{};
}

template <class D>
vj::ReadResult<CapturePreset> read(D& d, std::type_identity<CapturePreset>) {
  using R = CapturePreset;
  return vj::read_record<R>(d, "struct CapturePreset", make<R>, vj::field("name", &R::name, vj::as_string),
                            vj::field("monitor_indices", &R::monitor_indices, vj::list_of(as_index)),
                            vj::field("window_titles", &R::window_titles, as_texts));
}

template <class D>
vj::ReadResult<SavedSource> read(D& d, std::type_identity<SavedSource>) {
  using R = SavedSource;
  return vj::read_record<R>(d, "struct SavedSource", make<R>, vj::field("kind", &R::kind, as_saved_kind),
                            vj::field("label", &R::label, vj::as_string),
                            vj::field("monitor_index", &R::monitor_index, as_optional_index),
                            vj::field("monitor_path", &R::monitor_path, as_optional_text),
                            vj::field("process_name", &R::process_name, as_optional_text),
                            vj::field("title", &R::title, as_optional_text));
}

template <class D>
vj::ReadResult<Favorite> read(D& d, std::type_identity<Favorite>) {
  using R = Favorite;
  return vj::read_record<R>(d, "struct Favorite", make<R>, vj::field("id", &R::id, vj::as_string),
                            vj::field("kind", &R::kind, as_saved_kind),
                            vj::field("label", &R::label, vj::as_string),
                            vj::field("monitor_index", &R::monitor_index, as_optional_index),
                            vj::field("monitor_path", &R::monitor_path, as_optional_text),
                            vj::field("process_name", &R::process_name, as_optional_text),
                            vj::field("keyword", &R::keyword, as_optional_text));
}

template <class D>
vj::ReadResult<SourceAlias> read(D& d, std::type_identity<SourceAlias>) {
  using R = SourceAlias;
  return vj::read_record<R>(d, "struct SourceAlias", make<R>, vj::field("id", &R::id, vj::as_string),
                            vj::field("kind", &R::kind, as_saved_kind),
                            vj::field("process_name", &R::process_name, as_optional_text),
                            vj::field("keyword", &R::keyword, as_optional_text),
                            vj::field("monitor_index", &R::monitor_index, as_optional_index),
                            vj::field("monitor_path", &R::monitor_path, as_optional_text),
                            vj::field("nickname", &R::nickname, vj::as_string));
}

template <class D>
vj::ReadResult<AccountAlias> read(D& d, std::type_identity<AccountAlias>) {
  using R = AccountAlias;
  return vj::read_record<R>(d, "struct AccountAlias", make<R>, vj::field("id", &R::id, vj::as_string),
                            vj::field("account", &R::account, vj::as_string),
                            vj::field("nickname", &R::nickname, vj::as_string),
                            vj::field("tags", &R::tags, as_texts));
}

template <class D>
vj::ReadResult<SidecarSeen> read(D& d, std::type_identity<SidecarSeen>) {
  using R = SidecarSeen;
  return vj::read_record<R>(d, "struct SidecarSeen", make<R>,
                            vj::field("platform", &R::platform, vj::as_string),
                            vj::field("version", &R::version, vj::as_string),
                            vj::field("first_seen", &R::first_seen, vj::as_string),
                            vj::field("downloaded_version", &R::downloaded_version, as_optional_text),
                            vj::field("last_seen", &R::last_seen, vj::as_string),
                            vj::field("heartbeats", &R::heartbeats, vj::as_bool));
}

template <class D>
vj::ReadResult<SavedKind> read(D& d, std::type_identity<SavedKind>) {
  return as_saved_kind(d);
}
template <class D>
vj::ReadResult<AccountMaskMode> read(D& d, std::type_identity<AccountMaskMode>) {
  return as_mask_mode(d);
}
template <class D>
vj::ReadResult<Environment> read(D& d, std::type_identity<Environment>) {
  return as_environment(d);
}

// ---- SourceOrderEntry: the tag may stand anywhere, so the other members are held until the
// object ends and then given to the variant the tag names.

// A held JSON string gives its text; anything else is the invalid-type error for a string.
vj::ReadResult<std::string> buffered_text(const vj::Value& held);
// The variants built from what remains of an entry once its kind is taken out: the members of
// an object (in their order, repeats kept) or the elements after the tag of an array.
vj::ReadResult<SourceOrderEntry> read_monitor_entry(const vj::Value& rest);
vj::ReadResult<SourceOrderEntry> read_window_entry(const vj::Value& rest);

struct TaggedEntry {
  std::size_t tag = 0;
  vj::Value rest;
};

struct TaggedEntryVisitor {
  template <class M>
  vj::ReadResult<TaggedEntry> visit_map(M& m) {
    std::optional<std::size_t> tag;
    vj::Value::Object rest;
    for (;;) {
      auto key = m.next_key();
      if (!key) return vj::fail(std::move(key.error()));
      if (!*key) break;
      if (**key == "kind") {
        if (tag) return vj::fail(vj::duplicate_field("kind"));
        auto t = m.next_value([](auto& d) { return d.read_identifier(kSavedKindNames); });
        if (!t) return vj::fail(std::move(t.error()));
        tag = *t;
        continue;
      }
      std::string k(**key);
      auto v = m.next_value([](auto& d) { return d.read_content(); });
      if (!v) return vj::fail(std::move(v.error()));
      rest.push_back(vj::Member{std::move(k), std::move(*v)});
    }
    if (!tag) return vj::fail(vj::missing_field("kind"));
    return TaggedEntry{*tag, vj::Value::object(std::move(rest))};
  }

  template <class S>
  vj::ReadResult<TaggedEntry> visit_seq(S& s) {
    auto tag = s.next_element([](auto& d) { return d.read_identifier(kSavedKindNames); });
    if (!tag) return vj::fail(std::move(tag.error()));
    if (!*tag) return vj::fail(vj::missing_field("kind"));
    vj::Value::Array rest;
    for (;;) {
      auto e = s.next_element([](auto& d) { return d.read_content(); });
      if (!e) return vj::fail(std::move(e.error()));
      if (!*e) break;
      rest.push_back(std::move(**e));
    }
    return TaggedEntry{**tag, vj::Value::array(std::move(rest))};
  }
};

template <class D>
vj::ReadResult<SourceOrderEntry> read(D& d, std::type_identity<SourceOrderEntry>) {
  auto tagged = d.read_struct("internally tagged enum SourceOrderEntry", TaggedEntryVisitor{});
  if (!tagged) return vj::fail(std::move(tagged.error()));
  return tagged->tag == 0 ? read_monitor_entry(tagged->rest) : read_window_entry(tagged->rest);
}

template <class D, class T>
vj::ReadResult<std::vector<T>> read(D& d, std::type_identity<std::vector<T>>) {
  return vj::list_of(As<T>{})(d);
}

// ---- the document

template <class D>
vj::ReadResult<Settings> read(D& d, std::type_identity<Settings>) {
  using S = Settings;
  using vj::field;
  return vj::read_record<S>(d, "struct Settings", default_settings,
                            field("lead_in_secs", &S::lead_in_secs, vj::as_i64),
                            field("lead_out_secs", &S::lead_out_secs, vj::as_i64),
                            field("max_clip_secs", &S::max_clip_secs, vj::as_i64),
                            field("retention_days", &S::retention_days, vj::as_i64),
                            field("retention_size_gb", &S::retention_size_gb, vj::as_u64),
                            field("storage_root", &S::storage_root, vj::as_string),
                            field("raw_footage_root", &S::raw_footage_root, vj::as_string),
                            field("final_clips_root", &S::final_clips_root, vj::as_string),
                            field("tag_hotkey", &S::tag_hotkey, vj::as_string),
                            field("tag_window_secs", &S::tag_window_secs, vj::as_i64),
                            field("capture_presets", &S::capture_presets, As<std::vector<CapturePreset>>{}),
                            field("auto_resume_enabled", &S::auto_resume_enabled, vj::as_bool),
                            field("auto_rehook_enabled", &S::auto_rehook_enabled, vj::as_bool),
                            field("resume_sources", &S::resume_sources, As<std::vector<SavedSource>>{}),
                            field("favorites", &S::favorites, As<std::vector<Favorite>>{}),
                            field("source_aliases", &S::source_aliases, As<std::vector<SourceAlias>>{}),
                            field("account_aliases", &S::account_aliases, As<std::vector<AccountAlias>>{}),
                            field("sidecars_seen", &S::sidecars_seen, As<std::vector<SidecarSeen>>{}),
                            field("monitor_order", &S::monitor_order, as_texts),
                            field("source_order", &S::source_order, As<std::vector<SourceOrderEntry>>{}),
                            field("auto_send_crash_reports", &S::auto_send_crash_reports, vj::as_bool),
                            field("telemetry_enabled", &S::telemetry_enabled, vj::as_bool),
                            field("telemetry_notice_shown", &S::telemetry_notice_shown, vj::as_bool),
                            field("show_new_trade_badge", &S::show_new_trade_badge, vj::as_bool),
                            field("record_desktop_audio", &S::record_desktop_audio, vj::as_bool),
                            field("record_microphone", &S::record_microphone, vj::as_bool),
                            field("microphone_device_id", &S::microphone_device_id, vj::as_string),
                            field("audio_desktop_muted", &S::audio_desktop_muted, vj::as_bool),
                            field("audio_mic_muted", &S::audio_mic_muted, vj::as_bool),
                            field("mask_accounts", &S::mask_accounts, vj::as_bool),
                            field("account_mask_mode", &S::account_mask_mode, as_mask_mode),
                            field("last_whats_new_version", &S::last_whats_new_version, vj::as_string),
                            field("setup_offered_platforms", &S::setup_offered_platforms, as_texts));
}

}  // namespace qz_core::settings::detail
