#include "qz_core/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "private_file.hpp"
#include "qz_core/paths.hpp"
#include "velto_base/backtrace.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::logging {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !velto_unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// One append of the whole block; the file is opened and closed for each.
void append_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string filter_text() {
  if (auto v = env_text("VELTO_LOG")) return *v;
  if (auto v = env_text("SPDLOG_LEVEL")) return *v;
  return std::string(kDefaultFilter);
}

std::string utc_timer() {
  return velto_time::format_utc(velto_time::Instant::now(), "%Y-%m-%dT%H:%M:%S%.3fZ");
}

std::optional<velto_log::WriterGuard> init(std::string_view component) {
  const fs::path dir = paths::logs_dir();
  // Usually the first to make the data folder: it and the logs are the user's alone.
  if (auto made = detail::create_private_dirs(dir); !made) {
    write_stderr(fmt::format("logging: could not create {} ({}); logging to stderr only\n", dir.string(),
                             made.error().message()));
  }

  velto_log::Filter filter = velto_log::Filter::parse(filter_text());
  auto stderr_sink = std::make_shared<velto_log::StderrSink>();

  auto file = velto_log::DailyFileWriter::open(dir, fmt::format("velto-{}", component), "log", kMaxLogFiles,
                                               velto_time::Instant::now());
  if (!file) {
    write_stderr(fmt::format("logging: file appender init failed ({}); logging to stderr only\n",
                             file.error().chain()));
    velto_log::install(filter, {stderr_sink});
    VLOG_FIELDS(velto_log::Level::Warn, "qz_core::logging",
                VLOG_FIELD_LIST(velto_log::field("component", component)),
                "file logging unavailable; stderr only");
    return std::nullopt;
  }

  auto writer = velto_log::NonBlockingWriter::start(std::move(*file), kQueueCapacity);
  if (!writer) velto_base::panic(fmt::format("failed to start the log writer: {}", writer.error().chain()));
  velto_log::install(filter, {stderr_sink, std::make_shared<velto_log::QueuedFileSink>(*writer)});
  VLOG_FIELDS(
      velto_log::Level::Info, "qz_core::logging",
      VLOG_FIELD_LIST(velto_log::field("component", component), velto_log::field("dir", dir.string())),
      "Velto logging initialized");
  return velto_log::WriterGuard(std::move(*writer));
}

std::string crash_block(std::string_view stamp, std::string_view component, const velto_base::PanicInfo& info,
                        std::string_view backtrace) {
  return fmt::format("{} [{}] thread '{}' panicked at {}:{}:{}: {}\n{}\n\n", stamp, component,
                     info.thread_name.value_or("<unnamed>"), info.location.file, info.location.line,
                     info.location.column, info.message.value_or("<non-string panic payload>"), backtrace);
}

void panic_hook(std::string_view component, const fs::path& logs_dir, const velto_base::PanicInfo& info) {
  try {
    const std::string message = info.message.value_or("<non-string panic payload>");
    const std::string location =
        fmt::format("{}:{}:{}", info.location.file, info.location.line, info.location.column);
    const std::string thread = info.thread_name.value_or("<unnamed>");
    const std::string backtrace = velto_base::capture_backtrace(2);
    VLOG_FIELDS(velto_log::Level::Error, "qz_core::logging",
                VLOG_FIELD_LIST(velto_log::field("component", component), velto_log::field("thread", thread),
                                velto_log::field("location", location)),
                "PANIC: {}\n{}", message, backtrace);
    std::string block = crash_block(utc_timer(), component, info, backtrace);
    (void)detail::create_private_dirs(logs_dir);
    append_file(logs_dir / "crashes.log", block);
  } catch (...) {
    // Whatever fails here, the previous hook must still run.
  }
}

void set_panic_hook(std::string component, fs::path logs_dir) {
  velto_base::PanicHook previous = velto_base::take_panic_hook();
  velto_base::set_panic_hook([component = std::move(component), logs_dir = std::move(logs_dir),
                              previous = std::move(previous)](const velto_base::PanicInfo& info) {
    panic_hook(component, logs_dir, info);
    if (previous) previous(info);
  });
}

void install_panic_hook(std::string_view component) {
  static std::once_flag once;
  std::string copy(component);
  std::call_once(once, [&] { set_panic_hook(std::move(copy), paths::logs_dir()); });
}

}  // namespace qz_core::logging
