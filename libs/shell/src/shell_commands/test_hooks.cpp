// Test builds only: a release build carries no hooks.
#if VELTO_TEST_KIT

#include "shell_commands/test_hooks.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "velto_json/value.hpp"

namespace shell::shell_commands::test_hooks {
namespace fs = std::filesystem;
namespace {
std::mutex g_mutex;

std::optional<fs::path> env_file(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

velto_base::Status append_line(const fs::path& file, std::string_view line) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
  out.flush();
  if (!out) return velto_base::fail(fmt::format("test hook: cannot append to {}", file.string()));
  return {};
}
}  // namespace

std::optional<fs::path> opened_urls_file() {
  return env_file("VELTO_TEST_OPENED_URLS");
}

velto_base::Status record_opened_url(const fs::path& file, std::string_view url) {
  std::lock_guard lock(g_mutex);
  return append_line(file, url);
}

std::optional<fs::path> dialog_answers_file() {
  return env_file("VELTO_TEST_DIALOG_ANSWERS");
}

velto_base::Result<std::vector<std::string>> next_dialog_answer(const fs::path& file,
                                                                std::string_view options_json) {
  std::lock_guard lock(g_mutex);
  VELTO_TRY(append_line(fs::path(file.string() + ".log"), options_json));
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  const auto end = text.find('\n');
  std::string line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string rest = end == std::string::npos ? "" : text.substr(end + 1);
  {
    // The rest goes back beside and is renamed over, so a reader never sees half a file.
    const fs::path tmp = file.string() + ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << rest;
    out.close();
    std::error_code ec;
    if (!out || (fs::rename(tmp, file, ec), ec))
      return velto_base::fail(fmt::format("test hook: cannot rewrite {}", file.string()));
  }
  if (line.empty() || line == "cancel") return std::vector<std::string>{};
  if (line.front() != '[') return std::vector<std::string>{line};
  auto list = velto_json::parse_value(line);
  if (!list || !list->is_array())
    return velto_base::fail(fmt::format("test hook: answer {} is not a list of paths", line));
  std::vector<std::string> out;
  for (const auto& v : list->elements()) {
    if (!v.is_string())
      return velto_base::fail(fmt::format("test hook: answer {} is not a list of paths", line));
    out.push_back(v.as_string());
  }
  return out;
}

}  // namespace shell::shell_commands::test_hooks

#endif  // VELTO_TEST_KIT
