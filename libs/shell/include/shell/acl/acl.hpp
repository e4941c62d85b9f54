#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto_base/error.hpp"
#include "velto_json/value.hpp"

namespace shell::acl {

using velto_base::Status;

// Which of the shell's own commands a page may call. A command key is "plugin:", the area name
// (the area key without a leading "core:"), "|" and the command name: "plugin:dialog|open". Keys
// compare byte by byte. Velto's own commands (no "plugin:" prefix) are outside these tables.

// A case-sensitive glob over the whole text: '*' matches any run of characters, '/', '?' and
// '#' included; every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// ---- the permission catalogue ----

struct AclPermission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<velto_json::Value>> scope_allow;
  std::optional<std::vector<velto_json::Value>> scope_deny;
};

struct AclPermissionSet {
  std::string identifier;
  std::string description;
  // A permission or set of the same area, or "{area key}:{identifier}" of another area's.
  std::vector<std::string> permissions;
};

struct AclArea {
  std::string key;
  std::optional<AclPermissionSet> default_set;
  std::map<std::string, AclPermission, std::less<>> permissions;
  std::map<std::string, AclPermissionSet, std::less<>> permission_sets;
};

using Catalogue = std::map<std::string, AclArea, std::less<>>;

// The 17 areas: "core" (which only bundles the nine core areas), "core:app" ... "core:window",
// and the services "dialog", "global-shortcut", "notification", "opener", "process", "updater",
// "window-state".
const Catalogue& catalogue();

// ---- the grant ----

struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns over the calling window's label
  std::vector<std::string> webviews;  // glob patterns over the calling web view's label
  // The calling page must be one of the program's own pages; no grant names a remote address.
  bool local_origin = true;
  std::optional<std::uint64_t> scope_id;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct ScopeLists {
  std::vector<velto_json::Value> allow;
  std::vector<velto_json::Value> deny;
  friend bool operator==(const ScopeLists&, const ScopeLists&) = default;
};

// Who calls: the label of its window, and whether the transport found the calling page to be
// one of the program's own.
struct Caller {
  std::string_view window_label;
  bool local_origin = false;
};

struct AccessTables {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists, std::less<>> area_scopes;
  // Whether Velto defines permissions for its own commands (area "__app-acl__"): it does not.
  bool app_permissions = false;

  // Velto's own commands pass. A "plugin:" key passes when the allowed table grants it to the
  // caller and the denied table does not; otherwise "Command {command} not allowed by ACL".
  Status admit(std::string_view command, const Caller& caller) const;
  // The scope of an area ("opener"), or null.
  const ScopeLists* area_scope(std::string_view area) const;
};

// The grant of the window "main": 122 keys, and the opener's address scope.
const AccessTables& access_tables();

// The grant that a capability for `window` listing these default sets resolves to (by full
// identifier, "core:default"), through the catalogue's sets and permissions.
AccessTables resolve_capability(const Catalogue& catalogue, const std::vector<std::string>& permissions,
                                std::string_view window);

std::string not_allowed_text(std::string_view command);

// Whether the opener may open `url`: it must match an allow entry of the scope and no deny
// entry, and no program may be named (`with` empty); else "Not allowed to open url {url}".
Status check_open_url(const ScopeLists& scope, std::string_view url, std::string_view with = {});

}  // namespace shell::acl
