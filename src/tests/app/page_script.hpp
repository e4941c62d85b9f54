#pragma once

// Page script run in the real program's own WebKitGTK view: the program started with env()
// takes every expression run() puts in the folder and answers it there.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "gui_support.hpp"
#include "velto_testing/temp_dir.hpp"

namespace app_test {

class PageScripts {
 public:
  explicit PageScripts(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  std::pair<std::string, std::string> env() const { return {"VELTO_TEST_PAGE_SCRIPTS", dir_.string()}; }

  // Runs one expression in the main page: "ok {json}" or "error {text}", "no answer" when none
  // came within `limit`.
  std::string run(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const std::string name = std::to_string(++run_);
    const std::filesystem::path out = dir_ / (name + ".out");
    {
      std::ofstream f(dir_ / (name + ".tmp"), std::ios::binary);
      f << script;
    }
    std::filesystem::rename(dir_ / (name + ".tmp"), dir_ / (name + ".js"));
    if (!shell_test::pump_until([&] { return std::filesystem::exists(out); }, limit)) return "no answer";
    return velto_testing::read_file(out);
  }

 private:
  std::filesystem::path dir_;
  int run_ = 0;
};

}  // namespace app_test
