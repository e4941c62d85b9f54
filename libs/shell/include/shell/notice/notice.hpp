#pragma once

#include <memory>
#include <string>

#include "velto_base/error.hpp"

namespace shell::notice {

// Desktop notices. show() queues the notice and returns at once: talking to the notification
// daemon may block, so a thread of the notifier's own does it. A notice that cannot be shown
// (no daemon) is logged and dropped.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void show(std::string summary, std::string body) = 0;
};

// libnotify, with `app_name` as the sending application.
velto_base::Result<std::unique_ptr<Notifier>> open_notifier(std::string app_name = "Velto");

}  // namespace shell::notice
