#include "qz_report/sysinfo/sysinfo.hpp"

#include <fmt/format.h>

#include "json/pretty.hpp"
#include "qz_report/crash/crash.hpp"
#include "velto_json/writer.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_report::sysinfo {

using velto_json::Member;
using velto_json::Value;

std::string to_json(const SystemInfo& s) {
  Value::Array gpus;
  for (const auto& g : s.gpus) {
    gpus.push_back(Value::object({
        Member{"description", Value(g.description)},
        Member{"vendor_id", Value(static_cast<std::uint64_t>(g.vendor_id))},
        Member{"device_id", Value(static_cast<std::uint64_t>(g.device_id))},
        Member{"dedicated_vram_mb", Value(g.dedicated_vram_mb)},
    }));
  }
  Value::Array errors;
  for (const auto& e : s.errors)
    errors.push_back(Value(e));
  return json::to_pretty(Value::object({
      Member{"app_version", Value(s.app_version)},
      Member{"os_long", Value(s.os_long)},
      Member{"arch", Value(s.arch)},
      Member{"cpu_model", Value(s.cpu_model)},
      Member{"cpu_logical_cores", Value(s.cpu_logical_cores)},
      Member{"ram_total_mb", Value(s.ram_total_mb)},
      Member{"ram_available_mb", Value(s.ram_available_mb)},
      Member{"gpus", Value::array(std::move(gpus))},
      Member{"monitor_count", Value(static_cast<std::int64_t>(s.monitor_count))},
      Member{"primary_resolution", Value(s.primary_resolution)},
      Member{"recording_active", Value(s.recording_active)},
      Member{"errors", Value::array(std::move(errors))},
  }));
}

std::string to_json(const SystemSummary& s) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object()
      .key("gpu_primary")
      .string_or_null(s.gpu_primary)
      .key("os_build")
      .string(s.os_build)
      .key("recording_active")
      .boolean(s.recording_active)
      .end_object();
  return out;
}

SystemInfo collect_from(SystemReader& system, DisplayReader* display, bool recording_active) {
  SystemInfo info;
  if (auto os = system.os_long()) {
    info.os_long = std::move(*os);
  } else {
    info.errors.push_back("os_long: unavailable");
    info.os_long = "unknown";
  }
  std::string cpu = velto_unicode::from_utf8_lossy(system.cpu_model());
  info.cpu_model = std::string(velto_unicode::trim(cpu));
  if (auto gpus = system.gpus()) {
    info.gpus = std::move(*gpus);
  } else {
    info.errors.push_back(fmt::format("gpus: {}", gpus.error().chain()));
  }
  Monitors m = display != nullptr ? display->monitors() : Monitors{};
  info.monitor_count = m.count;
  info.primary_resolution = fmt::format("{}x{}", m.primary_width, m.primary_height);
  info.app_version = crash::crash_version();
  info.arch = system.arch();
  info.cpu_logical_cores = system.logical_cores();
  Memory mem = system.memory();
  info.ram_total_mb = mem.total_bytes.value_or(0) >> 20;
  info.ram_available_mb = mem.available_bytes.value_or(0) >> 20;
  info.recording_active = recording_active;
  return info;
}

SystemInfo collect(bool recording_active) {
  auto system = open_system_reader();
  auto display = open_display_reader();
  if (!system) {
    // The reader of this platform always opens; keep the promise that gathering never fails.
    SystemInfo info;
    info.app_version = crash::crash_version();
    info.os_long = "unknown";
    info.errors.push_back("os_long: unavailable");
    info.primary_resolution = "0x0";
    info.recording_active = recording_active;
    return info;
  }
  return collect_from(**system, display ? display->get() : nullptr, recording_active);
}

SystemSummary summary(const SystemInfo& info) {
  SystemSummary s;
  if (!info.gpus.empty()) s.gpu_primary = info.gpus.front().description;
  s.os_build = info.os_long;
  s.recording_active = info.recording_active;
  return s;
}

}  // namespace qz_report::sysinfo
