#pragma once

#include <memory>
#include <string>

#include "shell/window/webview_window.hpp"

namespace app {

// Test builds only: with VELTO_TEST_PAGE_SCRIPTS naming a folder, every "NAME.js" put there is
// taken (removed) and run in the main window's page as an expression, a promise awaited, one
// at a time in name order; its answer is written to "NAME.out" (renamed into place whole):
// "ok " and the value's JSON, or "error " and the failure's text. So a test drives the real
// page's command bridge from page script, as the page itself calls it. Does nothing otherwise.
void start_page_scripts(std::weak_ptr<shell::window::WebViewWindow> main);

// Test builds only: the text of the file VELTO_TEST_PAGE_INIT_SCRIPT names, for the main view to
// run before the page's own scripts on every load (so a probe sees the page from its start);
// empty otherwise.
std::string page_init_script();

}  // namespace app
