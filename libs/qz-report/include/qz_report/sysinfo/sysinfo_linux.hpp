#pragma once

// Where the Linux system reader looks; tests point it at fixture trees.

#include <filesystem>
#include <memory>
#include <vector>

#include "qz_report/sysinfo/sysinfo.hpp"

namespace qz_report::sysinfo {

struct LinuxSources {
  // The first that reads is used.
  std::vector<std::filesystem::path> os_release{"/etc/os-release", "/usr/lib/os-release"};
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path drm = "/sys/class/drm";
  // PCI id databases, the first that opens is used.
  std::vector<std::filesystem::path> pci_ids{"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
};

std::unique_ptr<SystemReader> open_linux_reader(LinuxSources sources);

// The "{vendor} {device}" names of a PCI id database; nullopt when the device is not listed.
std::optional<std::string> pci_device_name(const std::filesystem::path& pci_ids, std::uint32_t vendor,
                                           std::uint32_t device);

}  // namespace qz_report::sysinfo
