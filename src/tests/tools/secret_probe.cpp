// Test-only: one credential-store call in a process of its own, so a test can run it with
// another session bus (or none). Prints "none", "value <text>", "ok" or "error <text>", then
// "ms <n>", the call's duration.
#include <chrono>
#include <cstdio>
#include <string>

#include "secret/secret.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s get|set|delete KEY [VALUE]\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  const std::string key = argv[2];
  const auto start = std::chrono::steady_clock::now();
  std::string line;
  if (op == "get") {
    auto v = app::secret::read_blocking(key);
    line = !v ? "error " + v.error().message() : *v ? "value " + **v : "none";
  } else if (op == "set" && argc > 3) {
    auto st = app::secret::write_blocking(key, argv[3]);
    line = st ? "ok" : "error " + st.error().message();
  } else if (op == "delete") {
    auto st = app::secret::delete_blocking(key);
    line = st ? "ok" : "error " + st.error().message();
  } else {
    return 2;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s\nms %lld\n", line.c_str(), static_cast<long long>(ms));
  return 0;
}
