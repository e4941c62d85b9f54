#include <fmt/format.h>

#include "qz_report/crash/crash.hpp"
#include "velto_base/backtrace.hpp"

namespace qz_report::crash {

CrashMeta panic_record(std::string_view component, const velto_base::PanicInfo& info, std::string backtrace) {
  CrashMeta meta;
  meta.kind = CrashKind::Panic;
  meta.ts = now_ts();
  meta.component = std::string(component);
  meta.version = crash_version();
  meta.message = info.message.value_or("panic with non-string payload");
  meta.thread = info.thread_name;
  meta.location = fmt::format("{}:{}", info.location.file, info.location.line);
  meta.backtrace = std::move(backtrace);
  return meta;
}

CrashMeta native_record() {
  CrashMeta meta;
  meta.kind = CrashKind::Native;
  meta.ts = now_ts();
  meta.component = "app";
  meta.version = crash_version();
  meta.message = "native fault (minidump captured)";
  return meta;
}

void panic_hook(std::string_view component, const velto_base::PanicHook& previous,
                const velto_base::PanicInfo& info) {
  try {
    // The hook runs on the panicking thread before anything unwinds, so this stack still holds
    // the frames of the code that panicked. Frame 0 is this hook.
    (void)write_crash_meta(panic_record(component, info, velto_base::capture_backtrace(1)));
  } catch (...) {
    // A lost crash record must not stop the rest of the chain.
  }
  try {
    if (previous) previous(info);
  } catch (...) {
  }
}

void install_panic_hook(std::string component) {
  velto_base::PanicHook previous = velto_base::take_panic_hook();
  velto_base::set_panic_hook(
      [component = std::move(component), previous = std::move(previous)](const velto_base::PanicInfo& info) {
        panic_hook(component, previous, info);
      });
}

}  // namespace qz_report::crash
