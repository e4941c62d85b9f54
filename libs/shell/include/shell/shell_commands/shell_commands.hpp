#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/acl/acl.hpp"
#include "shell/bridge/invocation.hpp"
#include "shell/dialog/dialog.hpp"
#include "shell/opener/opener.hpp"
#include "shell/updater/update_check.hpp"

namespace shell::shell_commands {

// What the shell's own commands reach. A missing service makes its commands fail, except the
// update check, which answers null (no update offered) until an updater is given.
struct Services {
  std::shared_ptr<dialog::FileDialogs> dialogs;
  std::shared_ptr<opener::Opener> opener;
  std::shared_ptr<updater::UpdateCheck> updates;
};

// The services of a router, which may be filled in after it is made (the dialogs need the main
// window); read at each call.
class ServiceSet {
 public:
  explicit ServiceSet(Services services = {}) : services_(std::move(services)) {}
  void set_dialogs(std::shared_ptr<dialog::FileDialogs> dialogs);
  void set_opener(std::shared_ptr<opener::Opener> opener);
  void set_updates(std::shared_ptr<updater::UpdateCheck> updates);
  Services get() const;

 private:
  mutable std::mutex mutex_;
  Services services_;
};

// The one command handler behind every page transport (the web view's message handler, a test
// build's bridge). A "plugin:" key is admitted by `tables` for the call's window and origin or
// refused with "Command {command} not allowed by ACL"; of the admitted keys four have bodies:
//   "plugin:dialog|open" {options}   the chosen path, a list of paths (multiple), or null
//   "plugin:dialog|save" {options}   the chosen path or null
//   "plugin:opener|open_url" {url, with}   null once handed over; the opener scope decides
//   "plugin:updater|check" {}        null or the offer
// and every other fails with "{command} is not available in this shell". Every other command
// is Velto's own and goes to `core`. In a test build the dialogs and the opener answer from the
// test hooks' files when those are named (after admission and the scope check).
// `tables` must outlive the handler.
bridge::CommandHandler route(const acl::AccessTables& tables, Services services, bridge::CommandHandler core);
bridge::CommandHandler route(const acl::AccessTables& tables, std::shared_ptr<ServiceSet> services,
                             bridge::CommandHandler core);

// The opener's one door: `url` opens only when the "opener" scope of `tables` admits it for
// the system's default handler (`with` empty), else it fails with "Not allowed to open url {url}"
// and nothing opens. "plugin:opener|open_url" and links the page follows both come through here;
// every failure is logged. In a test build the test hook records the address instead.
velto_base::Status open_url(const acl::AccessTables& tables, const ServiceSet& services, std::string_view url,
                            std::string_view with = {});
// A web view's `open_external` for links the page follows: open_url above. `tables` must outlive it.
std::function<void(const std::string&)> link_opener(const acl::AccessTables& tables,
                                                    std::shared_ptr<ServiceSet> services);

std::string unavailable_text(std::string_view command);

}  // namespace shell::shell_commands
