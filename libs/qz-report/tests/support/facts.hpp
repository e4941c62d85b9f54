#pragma once

// System facts of a fixed machine, so that report tests do not depend on the one they run on.

#include "qz_report/sysinfo/sysinfo.hpp"

namespace report_testing {

inline qz_report::sysinfo::SystemInfo fixed_facts(bool recording) {
  qz_report::sysinfo::SystemInfo info;
  info.app_version = "1.0.0";
  info.os_long = "Test OS (Linux 6.1)";
  info.arch = "x86_64";
  info.cpu_model = "cpu";
  info.gpus = {{"Test GPU", 1, 2, 3}};
  info.primary_resolution = "0x0";
  info.recording_active = recording;
  return info;
}

}  // namespace report_testing
