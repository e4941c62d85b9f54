#pragma once

#include <memory>

#include "shell/window/webview_window.hpp"

namespace app {

// Test builds only: with VELTO_TEST_PAGE_SCRIPTS naming a folder, every "NAME.js" put there is
// taken (removed) and run in the main window's page as an expression, a promise awaited, one
// at a time in name order; its answer is written to "NAME.out" (renamed into place whole):
// "ok " and the value's JSON, or "error " and the failure's text. So a test drives the real
// page's command bridge from page script, as the page itself calls it. Does nothing otherwise.
void start_page_scripts(std::weak_ptr<shell::window::WebViewWindow> main);

}  // namespace app
