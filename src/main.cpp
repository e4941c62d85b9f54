// The process entry: the desktop program, or with --crash-monitor the crash monitor of another
// Velto process.
#include <string>
#include <vector>

#include "app/crash_monitor.hpp"
#include "app/run.hpp"
#include "app/run_state.hpp"
#include "velto_base/panic.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--crash-monitor") {
    app::set_crash_version(args.size() > 2 ? args[2] : "0.0.61");
    app::run_crash_monitor(args.size() > 1 ? args[1] : "");
  }
  return velto_base::run_main([&] { return app::run(args); });
}
