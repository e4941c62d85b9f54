// Panics in the way its first argument names, with Velto's hooks installed as the application
// installs them: the crash-log hook first, the crash-record hook in front of it. Prints the line
// of the panic before raising it.
//
//   panic_probe worker | non-string | task | main | unversioned

#include <cstdio>
#include <cstring>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qz_core/logging.hpp"
#include "qz_report/crash/crash.hpp"
#include "shell/runtime/runtime.hpp"
#include "velto_base/panic.hpp"
#include "velto_base/thread.hpp"

namespace {

void announce(int line) {
  std::printf("%d\n", line);
  std::fflush(stdout);
}

}  // namespace

// Outside the anonymous namespace: the backtrace names exported symbols only. The panic is
// raised through a pointer that is not known never to return, so the call is not the function's
// last instruction and its return address still lies inside the function.
namespace probe {

void (*volatile raise_text)(std::string, std::source_location) = &velto_base::panic;
void (*volatile raise_non_text)(std::source_location) = &velto_base::panic_non_string;

[[gnu::noinline]] void raise_formatted_panic(int value) {
  announce(__LINE__ + 1);
  raise_text(fmt::format("bad value {} in probe", value), std::source_location::current());
  std::puts("not reached");
}

[[gnu::noinline]] void raise_non_string_panic() {
  announce(__LINE__ + 1);
  raise_non_text(std::source_location::current());
  std::puts("not reached");
}

}  // namespace probe

namespace {

int run(std::string_view mode) {
  if (mode == "worker") {
    auto t = velto_base::spawn_thread({.name = "worker"}, [] { probe::raise_formatted_panic(7); });
    return t ? 0 : 2;
  }
  if (mode == "non-string") {
    auto t = velto_base::spawn_thread({}, [] { probe::raise_non_string_panic(); });
    return t ? 0 : 2;
  }
  if (mode == "task") {
    auto rt = shell::runtime::AsyncRuntime::start(2);
    if (!rt) return 2;
    (*rt)->spawn([] { probe::raise_formatted_panic(8); });
    (*rt)->stop();
    return 0;
  }
  if (mode == "main" || mode == "unversioned") {
    probe::raise_formatted_panic(9);
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  auto guard = qz_core::logging::init("app");
  if (mode != "unversioned") qz_report::crash::set_crash_version("1.2.3");
  qz_core::logging::install_panic_hook("app");
  qz_report::crash::install_panic_hook("app");
  return velto_base::run_main([&] { return run(mode); });
}
