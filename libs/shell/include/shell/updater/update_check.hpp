#pragma once

#include <functional>
#include <optional>
#include <string>

#include "velto_base/error.hpp"

namespace shell::updater {

using velto_base::Result;

// A newer version offered at the update endpoint.
struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;  // the manifest's publication date, RFC 3339
  std::string body;                 // release notes
};

// The updater's check, as the page's "plugin:updater|check" asks it.
class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  // Asks whether a newer version than the running one is offered. `done` receives the offer or
  // none, or the failure, on any thread; the call itself must not block.
  virtual void check(std::function<void(Result<std::optional<UpdateOffer>>)> done) = 0;
};

// The answer of "plugin:updater|check": null, or {version, currentVersion, date, body}.
std::string offer_json(const std::optional<UpdateOffer>& offer);

}  // namespace shell::updater
