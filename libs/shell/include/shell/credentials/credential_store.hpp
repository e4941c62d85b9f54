#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"

namespace shell::credentials {

// The OS credential store: text entries of one service, each named by a user. Calls block on
// the store (a D-Bus round trip on Linux), so they never run on the GTK main thread.
//
// Failures carry the store's display texts: "Couldn't access platform storage: {e}" when the
// store cannot be reached, "Platform failure: {e}" when it refuses (a locked collection, a
// dismissed prompt), "Entry is matched by {n} credentials: {list}", "Password data is not valid
// UTF-8".
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry's text; nullopt when no such entry exists.
  virtual velto_base::Result<std::optional<std::string>> get(std::string_view user) = 0;
  // Creates the entry or overwrites its text.
  virtual velto_base::Status set(std::string_view user, std::string_view text) = 0;
  // Removes the entry; "No matching credential found" when there is none.
  virtual velto_base::Status remove(std::string_view user) = 0;
};

inline constexpr std::string_view kNoEntry = "No matching credential found";

// The Secret Service through libsecret: the default collection, items with the attributes
// `service` and `username`, labelled "{user}.{service}".
velto_base::Result<std::unique_ptr<CredentialStore>> open_credential_store(
    std::string service = "velto.desktop");

}  // namespace shell::credentials
