#include "qz_core/records.hpp"

#include <array>

#include "settings_read.hpp"
#include "velto_json/record.hpp"
#include "velto_json/text_reader.hpp"
#include "velto_time/time.hpp"

namespace qz_core {

namespace {

namespace vj = velto_json;
using vj::Absent;
using vj::field;

struct AsDateTime {
  template <class D>
  vj::Result<velto_time::Instant> operator()(D& d) const {
    return d.read_str("an RFC 3339 formatted date and time string",
                      [](std::string_view text) -> vj::Result<velto_time::Instant> {
                        auto parsed = velto_time::parse_rfc3339_relaxed(text);
                        if (!parsed) return vj::fail(vj::custom(std::string(parsed.error().message())));
                        return parsed->utc;
                      });
  }
};

struct AsPath {
  template <class D>
  vj::Result<std::filesystem::path> operator()(D& d) const {
    auto text = d.read_string("path string");
    if (!text) return vj::fail(std::move(text.error()));
    return std::filesystem::path(std::move(*text));
  }
};

constexpr std::array<std::string_view, 9> kManifestEntryKeys{
    "label", "version", "file", "url", "sha256", "size", "install_dir_hint", "docs_url", "companions"};

template <class T>
T make() {
  return T{};
}

template <class D>
vj::Result<CompanionFile> read_companion(D& d) {
  using R = CompanionFile;
  return vj::read_record<R>(d, "struct CompanionFile", make<R>, field("file", &R::file, vj::as_string),
                            field("url", &R::url, vj::as_string), field("sha256", &R::sha256, vj::as_string),
                            field("size", &R::size, vj::as_u64), field("note", &R::note, vj::as_string));
}

struct AsCompanion {
  template <class D>
  auto operator()(D& d) const {
    return read_companion(d);
  }
};

template <class D>
vj::Result<ManifestEntry> read_manifest_entry(D& d) {
  using R = ManifestEntry;
  const auto& k = kManifestEntryKeys;
  return vj::read_record<R>(
      d, "struct ManifestEntry", make<R>, field(k[0], &R::label, vj::as_string),
      field(k[1], &R::version, vj::as_string), field(k[2], &R::file, vj::as_string),
      field(k[3], &R::url, vj::as_string), field(k[4], &R::sha256, vj::as_string),
      field(k[5], &R::size, vj::as_u64), field(k[6], &R::install_dir_hint, vj::as_string),
      field(k[7], &R::docs_url, vj::as_string), field(k[8], &R::companions, vj::list_of(AsCompanion{})));
}

struct AsPlatforms {
  template <class D>
  vj::Result<std::map<std::string, ManifestEntry>> operator()(D& d) const {
    return d.read_map("a map", [](auto& m) -> vj::Result<std::map<std::string, ManifestEntry>> {
      std::map<std::string, ManifestEntry> out;
      for (;;) {
        auto key = m.next_key();
        if (!key) return vj::fail(std::move(key.error()));
        if (!*key) return out;
        std::string id(**key);
        auto entry = m.next_value([](auto& r) { return read_manifest_entry(r); });
        if (!entry) return vj::fail(std::move(entry.error()));
        out.insert_or_assign(std::move(id), std::move(*entry));  // a repeated id: the later entry wins
      }
    });
  }
};

// One whole record from text: skipped values count against the nesting budget here.
template <class T, class F>
velto_base::Result<T> read_text(std::string_view text, F read) {
  vj::TextReader r(text, {.count_skipped_levels = true});
  auto v = r.fix(read(r));
  if (!v) return velto_base::fail(v.error().to_error());
  if (auto end = r.end(); !end) return velto_base::fail(end.error().to_error());
  return std::move(*v);
}

}  // namespace

std::optional<ManifestEntryField> match_manifest_entry_key(std::string_view key) {
  for (std::size_t i = 0; i < kManifestEntryKeys.size(); ++i)
    if (kManifestEntryKeys[i] == key) return static_cast<ManifestEntryField>(i);
  return std::nullopt;
}

velto_base::Result<Segment> segment_from_json(std::string_view line) {
  return read_text<Segment>(line, [](auto& d) {
    using R = Segment;
    return vj::read_record<R>(d, "struct Segment", make<R>,
                              field("seq", &R::seq, vj::as_u64, Absent::Required),
                              field("path", &R::path, AsPath{}, Absent::Required),
                              field("start_ts", &R::start_ts, AsDateTime{}, Absent::Required),
                              field("end_ts", &R::end_ts, AsDateTime{}, Absent::Required));
  });
}

velto_base::Result<SourceMeta> source_meta_from_json(std::string_view bytes) {
  return read_text<SourceMeta>(bytes, [](auto& d) {
    using R = SourceMeta;
    return vj::read_record<R>(d, "struct SourceMeta", make<R>,
                              field("source_id", &R::source_id, vj::as_string, Absent::Required),
                              field("kind", &R::kind, settings_read::as_saved_kind, Absent::Required),
                              field("process_name", &R::process_name, settings_read::as_optional_text),
                              field("title", &R::title, settings_read::as_optional_text),
                              field("monitor_index", &R::monitor_index, settings_read::as_optional_index),
                              field("monitor_name", &R::monitor_name, settings_read::as_optional_text),
                              field("monitor_path", &R::monitor_path, settings_read::as_optional_text));
  });
}

velto_base::Result<EndpointInfo> endpoint_info_from_json(std::string_view text) {
  return read_text<EndpointInfo>(text, [](auto& d) {
    using R = EndpointInfo;
    return vj::read_record<R>(d, "struct EndpointInfo", make<R>,
                              field("base_url", &R::base_url, vj::as_string, Absent::Required),
                              field("token", &R::token, vj::as_string, Absent::Required),
                              field("api_version", &R::api_version, vj::as_string, Absent::Required));
  });
}

velto_base::Result<RunState> run_state_from_json(std::string_view text) {
  return read_text<RunState>(text, [](auto& d) {
    using R = RunState;
    return vj::read_record<R>(d, "struct RunState", make<R>,
                              field("clean", &R::clean, vj::as_bool, Absent::Required),
                              field("pid", &R::pid, vj::as_u32, Absent::Required),
                              field("started_at", &R::started_at, vj::as_string, Absent::Required),
                              field("version", &R::version, vj::as_string, Absent::Required));
  });
}

velto_base::Result<Manifest> manifest_from_json(std::string_view text) {
  return read_text<Manifest>(text, [](auto& d) {
    using R = Manifest;
    return vj::read_record<R>(d, "struct Manifest", make<R>, field("schema", &R::schema, vj::as_u32),
                              field("platforms", &R::platforms, AsPlatforms{}));
  });
}

}  // namespace qz_core
