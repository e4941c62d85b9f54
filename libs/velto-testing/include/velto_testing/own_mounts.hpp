#pragma once

// A test that mounts (a small tmpfs, a read-only bind) runs again in a user and mount namespace of
// its own, so that nothing it mounts outlives it or reaches the rest of the machine.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velto_testing {

// Runs the current test again, with `marker` set, in a user and mount namespace of its own; its
// exit status, or none when such namespaces cannot be made here. It keeps the network namespace:
// a new one would reach the test display only by its socket file in /tmp, which on a shared
// machine can be another server's.
inline std::optional<int> rerun_with_own_mounts(const char* marker) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) return std::nullopt;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = std::string(marker) + "=1 unshare -rm '" +
                              std::filesystem::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter=" + test->test_suite_name() + "." + test->name();
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
}

}  // namespace velto_testing
