#include "shell/acl/acl.hpp"

#include <fmt/format.h>

#include <set>

namespace shell::acl {
namespace {

constexpr std::string_view kPrefix = "plugin:";

bool matches_any(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (glob_match(p, text)) return true;
  }
  return false;
}

bool grants(const std::vector<CommandGrant>& list, const Caller& caller) {
  for (const auto& g : list) {
    // One web view per window, named like it.
    const bool who =
        matches_any(g.windows, caller.window_label) || matches_any(g.webviews, caller.window_label);
    if (who && (!g.local_origin || caller.local_origin)) return true;
  }
  return false;
}

bool scope_matches(const std::vector<velto_json::Value>& entries, std::string_view url) {
  for (const auto& entry : entries) {
    const velto_json::Value* pattern = entry.find("url");
    if (pattern != nullptr && pattern->is_string() && glob_match(pattern->as_string(), url)) return true;
  }
  return false;
}

// "plugin:" + the area key without "core:" + "|" + the command.
std::string command_key(std::string_view area, std::string_view command) {
  if (area.starts_with("core:")) area.remove_prefix(5);
  return fmt::format("{}{}|{}", kPrefix, area, command);
}

struct Resolver {
  const Catalogue& catalogue;
  CommandGrant grant;
  AccessTables out;
  std::set<std::string> seen;

  // `id` is "{area}:{identifier}"; the area is everything before the last colon.
  void resolve(const std::string& full) {
    if (!seen.insert(full).second) return;
    const auto colon = full.rfind(':');
    if (colon == std::string::npos) return;
    const std::string area_key = full.substr(0, colon);
    const std::string id = full.substr(colon + 1);
    const auto area = catalogue.find(area_key);
    if (area == catalogue.end()) return;
    const AclPermissionSet* set = nullptr;
    if (id == "default" && area->second.default_set) {
      set = &*area->second.default_set;
    } else if (const auto s = area->second.permission_sets.find(id);
               s != area->second.permission_sets.end()) {
      set = &s->second;
    }
    if (set != nullptr) {
      for (const auto& member : set->permissions)
        resolve(member.find(':') == std::string::npos ? area_key + ":" + member : member);
      return;
    }
    const auto p = area->second.permissions.find(id);
    if (p == area->second.permissions.end()) return;
    for (const auto& c : p->second.allowed_commands)
      out.allowed[command_key(area_key, c)].push_back(grant);
    for (const auto& c : p->second.denied_commands)
      out.denied[command_key(area_key, c)].push_back(grant);
    if (p->second.scope_allow || p->second.scope_deny) {
      auto& lists = out.area_scopes[area_key];
      if (p->second.scope_allow)
        lists.allow.insert(lists.allow.end(), p->second.scope_allow->begin(), p->second.scope_allow->end());
      if (p->second.scope_deny)
        lists.deny.insert(lists.deny.end(), p->second.scope_deny->begin(), p->second.scope_deny->end());
    }
  }
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

Status AccessTables::admit(std::string_view command, const Caller& caller) const {
  if (!command.starts_with(kPrefix)) return {};
  if (const auto d = denied.find(command); d != denied.end() && grants(d->second, caller))
    return velto_base::fail(not_allowed_text(command));
  if (const auto a = allowed.find(command); a != allowed.end() && grants(a->second, caller)) return {};
  return velto_base::fail(not_allowed_text(command));
}

const ScopeLists* AccessTables::area_scope(std::string_view area) const {
  const auto it = area_scopes.find(area);
  return it == area_scopes.end() ? nullptr : &it->second;
}

AccessTables resolve_capability(const Catalogue& catalogue, const std::vector<std::string>& permissions,
                                std::string_view window) {
  Resolver r{catalogue, CommandGrant{{std::string(window)}, {}, true, std::nullopt}, {}, {}};
  for (const auto& p : permissions)
    r.resolve(p);
  return std::move(r.out);
}

Status check_open_url(const ScopeLists& scope, std::string_view url, std::string_view with) {
  // The scope's entries name no program: they admit an address only for the default handler.
  if (with.empty() && scope_matches(scope.allow, url) && !scope_matches(scope.deny, url)) return {};
  return velto_base::fail(fmt::format("Not allowed to open url {}", url));
}

}  // namespace shell::acl
