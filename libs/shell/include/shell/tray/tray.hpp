#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/icon/image.hpp"
#include "velto_base/error.hpp"

namespace shell::tray {

using velto_base::Result;
using velto_base::Status;

struct MenuItem {
  std::string id;    // what the menu handler receives ("show", "quit")
  std::string text;  // what the menu shows ("Open Velto", "Quit")
};

struct TrayConfig {
  std::string id = "main";       // how the program finds the icon again
  std::string app_id = "velto";  // the indicator's id on the session bus
  icon::Image icon;              // the first image; a copy is kept
  std::vector<MenuItem> menu;    // in the order shown
  // Called on the main thread with the id of the chosen item.
  std::function<void(const std::string& item_id)> on_menu_event;
};

// A tray icon with its menu (a StatusNotifier item on the session bus). Without a tray host on
// the bus the icon is simply not shown: that is logged, and every operation still succeeds.
// Every operation may be called from any thread.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_icon(const icon::Image& image) = 0;
  // The hover text; shown as the indicator's title, which is what tray hosts display for it.
  virtual Status set_tooltip(const std::optional<std::string>& text) = 0;
  // Whether a tray host has taken the icon.
  virtual bool host_connected() = 0;
};

// Ayatana AppIndicator with a GTK menu; icons are PNG files in a private runtime folder.
Result<std::unique_ptr<Tray>> open_tray(TrayConfig config);

}  // namespace shell::tray
