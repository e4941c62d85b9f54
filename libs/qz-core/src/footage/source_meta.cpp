#include "qz_core/footage/source_meta.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "read_file.hpp"
#include "record_text.hpp"
#include "settings/read.hpp"
#include "velto_json/writer.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::footage {

namespace fs = std::filesystem;
namespace vj = velto_json;
using vj::Absent;
using vj::field;

namespace {

std::string lowered(const std::optional<std::string>& text) {
  return text ? velto_unicode::to_lower(*text) : std::string();
}

bool is_blank(const std::string& text) {
  return velto_unicode::trim(text).empty();
}

}  // namespace

velto_base::Result<SourceMeta> source_meta_from_json(std::string_view bytes) {
  using R = SourceMeta;
  return qz_core::detail::read_fields_text<R>(
      bytes, "struct SourceMeta", field("source_id", &R::source_id, vj::as_string, Absent::Required),
      field("kind", &R::kind, settings::detail::as_saved_kind, Absent::Required),
      field("process_name", &R::process_name, settings::detail::as_optional_text),
      field("title", &R::title, settings::detail::as_optional_text),
      field("monitor_index", &R::monitor_index, settings::detail::as_optional_index),
      field("monitor_name", &R::monitor_name, settings::detail::as_optional_text),
      field("monitor_path", &R::monitor_path, settings::detail::as_optional_text));
}

velto_base::Status write_source_meta(const fs::path& source_folder, const SourceMeta& meta) {
  std::error_code ec;
  fs::create_directories(source_folder, ec);
  if (ec)
    return std::unexpected(
        velto_base::os_error(ec).context(fmt::format("create {}", source_folder.string())));

  std::string json;
  velto_json::Writer w(json);
  w.begin_object();
  w.key("source_id").string(meta.source_id);
  w.key("kind").string(settings::saved_kind_text(meta.kind));
  w.key("process_name");
  w.string_or_null(meta.process_name);
  w.key("title");
  w.string_or_null(meta.title);
  w.key("monitor_index");
  if (meta.monitor_index) {
    w.unsigned_integer(*meta.monitor_index);
  } else {
    w.null();
  }
  w.key("monitor_name");
  w.string_or_null(meta.monitor_name);
  w.key("monitor_path");
  w.string_or_null(meta.monitor_path);
  w.end_object();

  fs::path file = source_folder / "source.json";
  auto fail_write = [&](int err) {
    return std::unexpected(velto_base::os_error(err).context(fmt::format("write {}", file.string())));
  };
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!out) return fail_write(errno != 0 ? errno : EIO);
  if (std::fwrite(json.data(), 1, json.size(), out.get()) != json.size())
    return fail_write(errno != 0 ? errno : EIO);
  if (std::fclose(out.release()) != 0) return fail_write(errno != 0 ? errno : EIO);
  return {};
}

std::optional<SourceMeta> read_source_meta(const fs::path& source_folder) {
  auto bytes = detail::read_file_bytes(source_folder / "source.json");
  if (!bytes) return std::nullopt;
  auto meta = source_meta_from_json(*bytes);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

const settings::SourceAlias* find_source_alias(const SourceMeta& meta,
                                               std::span<const settings::SourceAlias> aliases) {
  if (meta.kind == settings::SavedKind::Window) {
    std::string title = lowered(meta.title);
    const settings::SourceAlias* best = nullptr;
    for (const settings::SourceAlias& alias : aliases) {
      if (alias.kind != settings::SavedKind::Window || alias.process_name != meta.process_name) continue;
      if (!alias.keyword || alias.keyword->empty()) continue;
      if (title.find(velto_unicode::to_lower(*alias.keyword)) == std::string::npos) continue;
      // A later alias wins only with a strictly longer stored keyword.
      if (!best || alias.keyword->size() > best->keyword->size()) best = &alias;
    }
    return best;
  }
  for (const settings::SourceAlias& alias : aliases) {
    if (alias.kind != settings::SavedKind::Monitor) continue;
    bool match = meta.monitor_path && alias.monitor_path ? *alias.monitor_path == *meta.monitor_path
                                                         : alias.monitor_index == meta.monitor_index;
    if (match) return &alias;
  }
  return nullptr;
}

std::string source_label(const SourceMeta* meta, std::span<const settings::SourceAlias> aliases,
                         std::string_view fallback) {
  if (meta) {
    const settings::SourceAlias* alias = find_source_alias(*meta, aliases);
    if (alias && !is_blank(alias->nickname)) return alias->nickname;
    const std::optional<std::string>& own =
        meta->kind == settings::SavedKind::Window ? meta->title : meta->monitor_name;
    if (own && !is_blank(*own)) return *own;
  }
  return std::string(fallback);
}

}  // namespace qz_core::footage
