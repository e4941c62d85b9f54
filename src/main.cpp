// The process entry: the desktop program, or with --crash-monitor the crash monitor of another
// Velto process.
#include <cstdio>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "app/run_state.hpp"
#include "velto_base/panic.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--crash-monitor") {
    app::set_crash_version(args.size() > 2 ? args[2] : "0.0.61");
    // Native crash capture has no Linux monitor yet: the application runs without it.
    std::fputs("crash monitor failed: not available on this platform\n", stderr);
    return 0;
  }
  return velto_base::run_main([&] { return app::run(args); });
}
