#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "qz_report/files/files.hpp"
#include "qz_report/sysinfo/sysinfo_linux.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_report::sysinfo {

namespace fs = std::filesystem;

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// An os-release value: unquoted, or in single or double quotes with backslash escapes.
std::string os_release_value(std::string_view raw) {
  raw = trim_ascii(raw);
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out += raw[i];
    }
    return out;
  }
  return std::string(raw);
}

std::optional<std::string> pretty_name(const std::vector<fs::path>& candidates) {
  for (const auto& path : candidates) {
    auto text = files::read_bytes(path);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      line = trim_ascii(line);
      if (line.starts_with("PRETTY_NAME=")) {
        std::string value = velto_unicode::from_utf8_lossy(os_release_value(line.substr(12)));
        if (value.empty()) return std::nullopt;
        return value;
      }
    }
    return std::nullopt;  // the file that read decides
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view s, int base) {
  s = trim_ascii(s);
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> read_number(const fs::path& path, int base) {
  auto text = files::read_bytes(path);
  if (!text) return std::nullopt;
  return parse_u64(*text, base);
}

// "card" followed by digits only (connectors such as "card0-HDMI-A-1" are not adapters).
std::optional<unsigned> card_number(const std::string& name) {
  if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
  auto n = parse_u64(std::string_view(name).substr(4), 10);
  if (!n || *n > 0xFFFF) return std::nullopt;
  return static_cast<unsigned>(*n);
}

class LinuxReader final : public SystemReader {
 public:
  explicit LinuxReader(LinuxSources sources) : s_(std::move(sources)) {}

  std::optional<std::string> os_long() override {
    auto name = pretty_name(s_.os_release);
    if (!name) return std::nullopt;
    struct utsname u {};
    if (::uname(&u) != 0) return name;
    return fmt::format("{} (Linux {})", *name, velto_unicode::from_utf8_lossy(u.release));
  }

  std::string arch() override {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return velto_unicode::from_utf8_lossy(u.machine);
  }

  std::string cpu_model() override {
    std::ifstream in(s_.cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (trim_ascii(std::string_view(line).substr(0, colon)) == "model name") return line.substr(colon + 1);
    }
    return {};
  }

  std::uint64_t logical_cores() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }

  Memory memory() override {
    Memory m;
    struct sysinfo si {};
    if (::sysinfo(&si) == 0)
      m.total_bytes = static_cast<std::uint64_t>(si.totalram) * std::max<std::uint64_t>(si.mem_unit, 1);
    std::ifstream in(s_.meminfo);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("MemAvailable:")) continue;
      std::string_view value = trim_ascii(std::string_view(line).substr(13));
      if (value.ends_with("kB")) value = value.substr(0, value.size() - 2);
      if (auto kb = parse_u64(value, 10)) m.available_bytes = *kb * 1024;
      break;
    }
    return m;
  }

  velto_base::Result<std::vector<GpuInfo>> gpus() override {
    std::error_code ec;
    fs::directory_iterator it(s_.drm, ec);
    if (ec) return velto_base::fail(files::io_error(ec).context(s_.drm.string()));
    std::vector<std::pair<unsigned, fs::path>> cards;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (auto n = card_number(it->path().filename().string())) cards.emplace_back(*n, it->path());
    }
    std::sort(cards.begin(), cards.end());
    std::vector<GpuInfo> out;
    for (const auto& [n, dir] : cards) {
      auto vendor = read_number(dir / "device" / "vendor", 16);
      auto device = read_number(dir / "device" / "device", 16);
      // Not a PCI adapter (a virtual or platform device): nothing to name it by.
      if (!vendor || !device || *vendor > 0xFFFF || *device > 0xFFFF) continue;
      GpuInfo g;
      g.vendor_id = static_cast<std::uint32_t>(*vendor);
      g.device_id = static_cast<std::uint32_t>(*device);
      g.dedicated_vram_mb = read_number(dir / "device" / "mem_info_vram_total", 10).value_or(0) >> 20;
      std::optional<std::string> name;
      for (const auto& db : s_.pci_ids) {
        if (!fs::exists(db, ec)) continue;
        name = pci_device_name(db, g.vendor_id, g.device_id);
        break;
      }
      g.description = name ? *name : fmt::format("PCI {:04x}:{:04x}", g.vendor_id, g.device_id);
      out.push_back(std::move(g));
    }
    return out;
  }

 private:
  LinuxSources s_;
};

}  // namespace

std::optional<std::string> pci_device_name(const fs::path& pci_ids, std::uint32_t vendor,
                                           std::uint32_t device) {
  std::ifstream in(pci_ids);
  const std::string vendor_key = fmt::format("{:04x}", vendor);
  const std::string device_key = fmt::format("{:04x}", device);
  std::string line;
  std::optional<std::string> vendor_name;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    if (!vendor_name) {
      if (line.size() > 6 && line.compare(0, 4, vendor_key) == 0 && line[4] == ' ')
        vendor_name = std::string(trim_ascii(std::string_view(line).substr(4)));
      continue;
    }
    if (line.front() != '\t') return std::nullopt;  // the vendor's devices ended
    if (line.size() > 6 && line[1] != '\t' && line.compare(1, 4, device_key) == 0 && line[5] == ' ') {
      std::string name = std::string(trim_ascii(std::string_view(line).substr(5)));
      return velto_unicode::from_utf8_lossy(*vendor_name + " " + name);
    }
  }
  return std::nullopt;
}

std::unique_ptr<SystemReader> open_linux_reader(LinuxSources sources) {
  return std::make_unique<LinuxReader>(std::move(sources));
}

velto_base::Result<std::unique_ptr<SystemReader>> open_system_reader() {
  return open_linux_reader(LinuxSources{});
}

}  // namespace qz_report::sysinfo
