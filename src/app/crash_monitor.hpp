#pragma once

// Native crash capture: a second copy of the program, started in crash-monitor mode, that writes
// a minidump and a crash record of kind native when this process faults.

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"

namespace app {

// The monitor process and the name its server listens under. Destroying it ends the monitor
// (exit code 1) and waits for it.
class CrashMonitorChild {
 public:
  CrashMonitorChild(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  CrashMonitorChild(CrashMonitorChild&& other) noexcept;
  CrashMonitorChild& operator=(CrashMonitorChild&&) = delete;
  ~CrashMonitorChild();

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_;
  std::string name_;
};

// "velto-crash-" and a new lower-case version-4 UUID.
std::string crash_server_name();

// Starts `<this program> --crash-monitor NAME VERSION` (streams and working folder inherited)
// and gives it 200 ms to open its server. None when the program or the start fails.
std::optional<CrashMonitorChild> spawn_crash_monitor();

// Connects to the monitor, starts the ping thread (once a second; it ends on the first failed
// ping) and attaches the native fault handler. Answers whether the handler is attached; only a
// failure to start the ping thread is fatal.
bool connect_crash_monitor(const CrashMonitorChild& child);
// Detaches the handler that connect_crash_monitor attached.
void detach_crash_handler();

// The monitor process: serves the process that started it until it faults (one dump), goes
// away, or stops pinging for 5 s. Never returns.
[[noreturn]] void run_crash_monitor(std::string_view name);

// An open dump file in the crashes folder.
struct DumpFile {
  int fd = -1;
  std::filesystem::path path;
  DumpFile() = default;
  DumpFile(int f, std::filesystem::path p) : fd(f), path(std::move(p)) {}
  DumpFile(DumpFile&& other) noexcept;
  DumpFile& operator=(DumpFile&&) = delete;
  ~DumpFile();
};

// "crash-" + `ts` with every ':' and '.' made '-' + ".dmp".
std::string dump_file_name(std::string_view ts);
// Makes the crashes folder and creates (truncating) the dump file named after now.
velto_base::Result<DumpFile> create_dump_file();
velto_base::Result<DumpFile> create_dump_file_in(const std::filesystem::path& dir, std::string_view ts);
// After a dump request: closes the file of a written dump (removes the remains of a failed one),
// writes the native crash record either way, and answers true: the monitor serves one dump.
bool record_native_fault(const velto_base::Status& dumped, velto_base::Result<DumpFile> file);

}  // namespace app
