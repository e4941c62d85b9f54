#pragma once

// The machine's facts for a diagnostic report ("system.json") and their summary in the report's
// metadata. Gathering never fails: what cannot be found gets a fallback and, where it matters,
// an entry in `errors`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velto_base/error.hpp"

namespace qz_report::sysinfo {

struct GpuInfo {
  std::string description;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint64_t dedicated_vram_mb = 0;
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct SystemInfo {
  std::string app_version;
  std::string os_long;
  std::string arch;
  std::string cpu_model;
  std::uint64_t cpu_logical_cores = 0;
  std::uint64_t ram_total_mb = 0;
  std::uint64_t ram_available_mb = 0;
  std::vector<GpuInfo> gpus;
  std::int32_t monitor_count = 0;
  std::string primary_resolution;
  bool recording_active = false;
  std::vector<std::string> errors;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

struct SystemSummary {
  std::optional<std::string> gpu_primary;
  std::string os_build;
  bool recording_active = false;
  friend bool operator==(const SystemSummary&, const SystemSummary&) = default;
};

// "system.json": pretty JSON with the members in field order.
std::string to_json(const SystemInfo& info);
// {"gpu_primary":…,"os_build":…,"recording_active":…}, compact.
std::string to_json(const SystemSummary& summary);

// Memory figures in bytes; nullopt when the query failed.
struct Memory {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
};

// What the operating system tells about the machine.
class SystemReader {
 public:
  virtual ~SystemReader() = default;
  // The long operating-system version; nullopt when there is none.
  virtual std::optional<std::string> os_long() = 0;
  virtual std::string arch() = 0;
  // The first processor's model text, untrimmed; empty when none is listed.
  virtual std::string cpu_model() = 0;
  // Online processors; 0 when the count is unknown.
  virtual std::uint64_t logical_cores() = 0;
  virtual Memory memory() = 0;
  // The graphics adapters, or the error of listing them.
  virtual velto_base::Result<std::vector<GpuInfo>> gpus() = 0;
};

struct Monitors {
  std::int32_t count = 0;
  std::uint32_t primary_width = 0;
  std::uint32_t primary_height = 0;
};

// The display's monitors.
class DisplayReader {
 public:
  virtual ~DisplayReader() = default;
  virtual Monitors monitors() = 0;
};

// The running system (sysinfo_linux.cpp: os-release, uname, /proc, sysinfo, /sys/class/drm).
velto_base::Result<std::unique_ptr<SystemReader>> open_system_reader();
// The display the process was started on (sysinfo_x11.cpp: RandR); an error without one.
velto_base::Result<std::unique_ptr<DisplayReader>> open_display_reader();

// Gathers the facts from the running system and display.
SystemInfo collect(bool recording_active);
// Gathers from the readers given; without a display, 0 monitors and "0x0".
SystemInfo collect_from(SystemReader& system, DisplayReader* display, bool recording_active);
SystemSummary summary(const SystemInfo& info);

}  // namespace qz_report::sysinfo
