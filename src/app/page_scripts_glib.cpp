#include "app/page_scripts.hpp"

#if VELTO_TEST_KIT
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "velto_log/log.hpp"
#endif

namespace app {

#if VELTO_TEST_KIT
namespace {
namespace fs = std::filesystem;
constexpr const char* kTarget = "app::page_scripts";

struct Runner {
  fs::path dir;
  std::weak_ptr<shell::window::WebViewWindow> main;
  bool busy = false;
};

void write_answer(const fs::path& out, const std::string& text) {
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (ec) VLOG_WARN(kTarget, "cannot write {}: {}", out.string(), ec.message());
}

gboolean on_poll(gpointer data) {
  auto* runner = static_cast<Runner*>(data);
  if (runner->busy) return G_SOURCE_CONTINUE;
  auto window = runner->main.lock();
  if (!window) return G_SOURCE_CONTINUE;
  std::vector<fs::path> scripts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(runner->dir, ec))
    if (e.path().extension() == ".js") scripts.push_back(e.path());
  if (scripts.empty()) return G_SOURCE_CONTINUE;
  const fs::path script = *std::min_element(scripts.begin(), scripts.end());
  std::ostringstream text;
  text << std::ifstream(script, std::ios::binary).rdbuf();
  fs::remove(script, ec);
  fs::path out = script;
  out.replace_extension(".out");
  runner->busy = true;
  window->webview().evaluate(text.str(), [runner, out](velto_base::Result<std::string> r) {
    write_answer(out, r ? "ok " + *r : "error " + r.error().message());
    runner->busy = false;
  });
  return G_SOURCE_CONTINUE;
}
}  // namespace

void start_page_scripts(std::weak_ptr<shell::window::WebViewWindow> main) {
  const char* dir = std::getenv("VELTO_TEST_PAGE_SCRIPTS");
  if (dir == nullptr || *dir == '\0') return;
  // Lives for the rest of the process, as the loop does.
  auto* runner = new Runner{fs::path(dir), std::move(main)};
  g_timeout_add(50, on_poll, runner);
  VLOG_INFO(kTarget, "page scripts are taken from {}", dir);
}

std::string page_init_script() {
  const char* file = std::getenv("VELTO_TEST_PAGE_INIT_SCRIPT");
  if (file == nullptr || *file == '\0') return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    VLOG_WARN(kTarget, "cannot read the page init script {}", file);
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  VLOG_INFO(kTarget, "the page init script is {}", file);
  return text.str();
}
#else
void start_page_scripts(std::weak_ptr<shell::window::WebViewWindow>) {}
std::string page_init_script() {
  return {};
}
#endif

}  // namespace app
