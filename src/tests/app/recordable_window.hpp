#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bus_support.hpp"
#include "gui_support.hpp"
#include "velto_testing/temp_dir.hpp"

namespace app_test {

// A titled, animated window that the program can record: the X test client keeps the client list
// a window manager would.
class RecordableWindow {
 public:
  explicit RecordableWindow(const std::filesystem::path& dir, const std::string& title = "Health Chart")
      : fifo_(dir / "x-client.in"), out_(dir / "x-client.out") {
    ::mkfifo(fifo_.c_str(), 0600);
    client_ = std::make_unique<shell_test::Background>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec '" VELTO_X_TEST_CLIENT "' <'" + fifo_.string() + "' >'" + out_.string() + "'"});
    in_.open(fifo_);
    in_ << "open chart 640x480+200+200 title=" << title << "\nanimate chart 30\n" << std::flush;
  }
  // The window's id, once the client has opened it.
  std::string xid() {
    std::smatch m;
    std::string text;
    shell_test::pump_until([&] {
      // The shell makes the output file only once the client's input is open.
      if (!std::filesystem::exists(out_)) return false;
      text = velto_testing::read_file(out_);
      return std::regex_search(text, m, std::regex(R"(ok (\d+))"));
    });
    return std::regex_search(text, m, std::regex(R"(ok (\d+))")) ? m[1].str() : "";
  }

 private:
  std::filesystem::path fifo_, out_;
  std::unique_ptr<shell_test::Background> client_;
  std::ofstream in_;
};

}  // namespace app_test
