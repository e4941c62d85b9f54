#include "qz_telemetry/build_info/build_info.hpp"

#include "velto_json/writer.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_telemetry::build_info {

BuildInfo from_stamps(std::string_view version, std::string_view commit, std::string_view dirty) {
  BuildInfo info;
  info.version = std::string(version);
  const std::string_view trimmed = velto_unicode::trim(commit);
  info.commit = trimmed.empty() ? "unknown" : std::string(trimmed);
  info.dirty = velto_unicode::trim(dirty) != "0";
  return info;
}

std::string to_json(const BuildInfo& info) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object()
      .key("version")
      .string(info.version)
      .key("commit")
      .string(info.commit)
      .key("dirty")
      .boolean(info.dirty)
      .end_object();
  return out;
}

std::string version_string(const BuildInfo& info) {
  return info.dirty ? info.commit + "-dirty" : info.commit;
}

std::string version_string() {
  return version_string(current());
}

}  // namespace qz_telemetry::build_info
