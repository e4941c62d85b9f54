#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velto_base/panic.hpp"
#include "velto_log/sinks.hpp"

namespace qz_core::logging {

// The filter used when neither VELTO_LOG nor SPDLOG_LEVEL is set.
inline constexpr std::string_view kDefaultFilter =
    "info,qz_core=debug,qz_recorder=debug,app_lib=debug,app=debug,tradovate_connector=debug,"
    "tradovate_frames=debug,velto_http=info,velto_http::middleware=info";

// Lines queued for the file before new ones are dropped.
inline constexpr std::size_t kQueueCapacity = 128'000;
inline constexpr std::size_t kMaxLogFiles = 14;

// The filter text: VELTO_LOG when set to valid Unicode (even empty), else SPDLOG_LEVEL under the
// same rule, else the default.
std::string filter_text();

// Sets up the process-wide logging for `component`: daily files "velto-{component}.{date}.log" in
// the logs folder and a coloured copy on standard error. Returns the writer guard, or nullopt
// when only standard error could be set up. Keep the guard for the life of the process.
std::optional<velto_log::WriterGuard> init(std::string_view component);

// The time stamp of a log line and of a crash-log block: "%Y-%m-%dT%H:%M:%S%.3fZ", UTC now.
std::string utc_timer();

// Installs the crash-log hook once per process; later calls do nothing.
void install_panic_hook(std::string_view component);
// Wraps the current panic hook with one that first appends a block to {logs_dir}/crashes.log.
void set_panic_hook(std::string component, std::filesystem::path logs_dir);
// The hook body: logs the panic and appends its block to crashes.log, ignoring every failure.
void panic_hook(std::string_view component, const std::filesystem::path& logs_dir,
                const velto_base::PanicInfo& info);
// The block that panic_hook appends.
std::string crash_block(std::string_view stamp, std::string_view component, const velto_base::PanicInfo& info,
                        std::string_view backtrace);

}  // namespace qz_core::logging
