#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "qz_report/crash/crash.hpp"
#include "qz_report/sysinfo/sysinfo.hpp"
#include "qz_report/sysinfo/sysinfo_linux.hpp"
#include "velto_json/writer.hpp"

namespace fs = std::filesystem;
using namespace qz_report::sysinfo;

namespace {

const fs::path kData = fs::path(VELTO_TEST_DATA_DIR) / "sysinfo";

LinuxSources fixture_sources() {
  LinuxSources s;
  s.os_release = {kData / "tree/etc/os-release"};
  s.cpuinfo = kData / "tree/proc/cpuinfo";
  s.meminfo = kData / "tree/proc/meminfo";
  s.drm = kData / "tree/sys/class/drm";
  s.pci_ids = {kData / "missing.ids", kData / "pci.ids"};
  return s;
}

class FixedDisplay : public DisplayReader {
 public:
  explicit FixedDisplay(Monitors m) : m_(m) {}
  Monitors monitors() override { return m_; }

 private:
  Monitors m_;
};

}  // namespace

TEST(SystemFacts, FromTheLinuxSources) {
  auto reader = open_linux_reader(fixture_sources());
  FixedDisplay display({2, 1920, 1080});
  SystemInfo info = collect_from(*reader, &display, true);
  EXPECT_THAT(info.os_long, testing::MatchesRegex(R"(Debian GNU/Linux 12 "bookworm" \(Linux .+\))"));
  EXPECT_EQ(info.cpu_model, "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz");
  EXPECT_EQ(info.ram_available_mb, 8192u);
  EXPECT_GT(info.ram_total_mb, 0u);
  EXPECT_GT(info.cpu_logical_cores, 0u);
  ASSERT_EQ(info.gpus.size(), 2u);
  EXPECT_EQ(info.gpus[0], (GpuInfo{"NVIDIA Corporation GA104 [GeForce RTX 3070]", 0x10de, 0x2484, 8192}));
  EXPECT_EQ(info.gpus[1], (GpuInfo{"PCI 1234:abcd", 0x1234, 0xabcd, 0}));
  EXPECT_EQ(info.monitor_count, 2);
  EXPECT_EQ(info.primary_resolution, "1920x1080");
  EXPECT_TRUE(info.recording_active);
  EXPECT_TRUE(info.errors.empty());
  EXPECT_EQ(info.app_version, qz_report::crash::crash_version());

  SystemSummary s = summary(info);
  std::string os_build;
  velto_json::write_string(os_build, info.os_long);
  EXPECT_EQ(to_json(s), R"({"gpu_primary":"NVIDIA Corporation GA104 [GeForce RTX 3070]","os_build":)" +
                            os_build + R"(,"recording_active":true})");
}

TEST(SystemFacts, WhatCannotBeFoundGetsItsFallback) {
  LinuxSources s = fixture_sources();
  s.os_release = {kData / "none"};
  s.cpuinfo = kData / "none";
  s.meminfo = kData / "none";
  s.drm = kData / "none";
  auto reader = open_linux_reader(s);
  SystemInfo info = collect_from(*reader, nullptr, false);
  EXPECT_EQ(info.os_long, "unknown");
  EXPECT_EQ(info.cpu_model, "");
  EXPECT_EQ(info.ram_available_mb, 0u);
  EXPECT_TRUE(info.gpus.empty());
  EXPECT_EQ(info.monitor_count, 0);
  EXPECT_EQ(info.primary_resolution, "0x0");
  ASSERT_EQ(info.errors.size(), 2u);
  EXPECT_EQ(info.errors[0], "os_long: unavailable");
  EXPECT_THAT(info.errors[1], testing::StartsWith("gpus: "));
  EXPECT_THAT(info.errors[1], testing::HasSubstr("No such file or directory"));
  SystemSummary sum = summary(info);
  EXPECT_EQ(sum.gpu_primary, std::nullopt);
  EXPECT_EQ(sum.os_build, "unknown");
}

TEST(SystemFacts, PciNames) {
  EXPECT_EQ(pci_device_name(kData / "pci.ids", 0x10de, 0x0020), "NVIDIA Corporation NV4 [Riva TNT]");
  EXPECT_EQ(pci_device_name(kData / "pci.ids", 0x10de, 0x1043), std::nullopt)
      << "a subsystem line is no device";
  EXPECT_EQ(pci_device_name(kData / "pci.ids", 0x1234, 0x2484), std::nullopt)
      << "the class list is not the vendor's";
  EXPECT_EQ(pci_device_name(kData / "missing.ids", 0x10de, 0x0020), std::nullopt);
}

TEST(SystemFacts, PrettyTextWithTheTwelveMembersInOrder) {
  SystemInfo info;
  info.app_version = "0.0.61";
  info.os_long = "Debian (Linux 6.1)";
  info.arch = "x86_64";
  info.cpu_model = "cpu";
  info.cpu_logical_cores = 8;
  info.ram_total_mb = 24576;
  info.ram_available_mb = 20000;
  info.gpus = {{"gpu \"one\"", 4318, 8711, 8192}};
  info.monitor_count = 1;
  info.primary_resolution = "1920x1080";
  info.errors = {};
  EXPECT_EQ(to_json(info),
            "{\n"
            "  \"app_version\": \"0.0.61\",\n"
            "  \"os_long\": \"Debian (Linux 6.1)\",\n"
            "  \"arch\": \"x86_64\",\n"
            "  \"cpu_model\": \"cpu\",\n"
            "  \"cpu_logical_cores\": 8,\n"
            "  \"ram_total_mb\": 24576,\n"
            "  \"ram_available_mb\": 20000,\n"
            "  \"gpus\": [\n"
            "    {\n"
            "      \"description\": \"gpu \\\"one\\\"\",\n"
            "      \"vendor_id\": 4318,\n"
            "      \"device_id\": 8711,\n"
            "      \"dedicated_vram_mb\": 8192\n"
            "    }\n"
            "  ],\n"
            "  \"monitor_count\": 1,\n"
            "  \"primary_resolution\": \"1920x1080\",\n"
            "  \"recording_active\": false,\n"
            "  \"errors\": []\n"
            "}");
  info.gpus.clear();
  info.errors = {"os_long: unavailable", "gpus: x"};
  EXPECT_THAT(to_json(info), testing::HasSubstr("  \"gpus\": [],\n"));
  EXPECT_THAT(to_json(info),
              testing::HasSubstr("  \"errors\": [\n    \"os_long: unavailable\",\n    \"gpus: x\"\n  ]\n}"));
}

TEST(SystemFacts, ThisMachine) {
  SystemInfo info = collect(false);
  EXPECT_THAT(info.os_long, testing::HasSubstr("(Linux "));
  EXPECT_FALSE(info.arch.empty());
  EXPECT_GT(info.cpu_logical_cores, 0u);
  EXPECT_GT(info.ram_total_mb, 0u);
  EXPECT_LE(info.ram_available_mb, info.ram_total_mb);
  for (const auto& e : info.errors)
    EXPECT_THAT(e, testing::StartsWith("gpus: "));
  const char* services = std::getenv("VELTO_TEST_SERVICES");
  if (services != nullptr && std::string_view(services) == "1") {
    // The test display: two RandR monitors of 1920x1080.
    EXPECT_EQ(info.monitor_count, 2);
    EXPECT_EQ(info.primary_resolution, "1920x1080");
  }
  EXPECT_THAT(info.primary_resolution, testing::MatchesRegex("[0-9]+x[0-9]+"));
}
