#include "app/loop_probe.hpp"

#if VELTO_TEST_KIT
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#endif

namespace app {

#if VELTO_TEST_KIT
namespace {
struct Probe {
  std::FILE* out = nullptr;
  std::chrono::steady_clock::time_point last;
};

gboolean on_probe(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  const auto now = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::fprintf(probe->out, "%lld %lld\n", static_cast<long long>(ms(now.time_since_epoch())),
               static_cast<long long>(ms(now - probe->last)));
  std::fflush(probe->out);
  probe->last = now;
  return G_SOURCE_CONTINUE;
}
}  // namespace

void start_loop_probe() {
  const char* file = std::getenv("VELTO_TEST_LOOP_PROBE");
  if (file == nullptr || *file == '\0') return;
  auto* probe = new Probe{std::fopen(file, "a"), std::chrono::steady_clock::now()};
  if (probe->out == nullptr) {
    delete probe;
    return;
  }
  // Lives for the rest of the process, as the loop does.
  g_timeout_add(50, on_probe, probe);
}
#else
void start_loop_probe() {}
#endif

}  // namespace app
