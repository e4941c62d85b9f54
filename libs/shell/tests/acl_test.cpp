#include "shell/acl/acl.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {
namespace acl = shell::acl;

std::set<std::string> keys_of(const acl::AccessTables& t) {
  std::set<std::string> out;
  for (const auto& [key, grants] : t.allowed)
    out.insert(key);
  return out;
}

TEST(Acl, CatalogueHoldsTheAreasAndTheirPermissions) {
  const auto& c = acl::catalogue();
  const struct {
    const char* area;
    std::size_t permissions;
  } areas[] = {
      {"core", 0},          {"core:app", 30},     {"core:event", 8},     {"core:image", 10},
      {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2}, {"core:tray", 24},
      {"core:webview", 36}, {"core:window", 156}, {"dialog", 10},        {"global-shortcut", 10},
      {"notification", 32}, {"opener", 7},        {"process", 4},        {"updater", 8},
      {"window-state", 6},
  };
  ASSERT_EQ(c.size(), std::size(areas));
  std::size_t total = 0;
  for (const auto& a : areas) {
    const auto it = c.find(a.area);
    ASSERT_NE(it, c.end()) << a.area;
    EXPECT_EQ(it->second.permissions.size(), a.permissions) << a.area;
    ASSERT_TRUE(it->second.default_set) << a.area;
    EXPECT_EQ(it->second.default_set->identifier, "default");
    EXPECT_TRUE(it->second.permission_sets.empty());
    total += it->second.permissions.size();
  }
  EXPECT_EQ(total, 403u);
  // The pairs and the three areas that differ.
  const auto& window = c.find("core:window")->second.permissions;
  EXPECT_EQ(window.at("allow-set-title").allowed_commands, std::vector<std::string>{"set_title"});
  EXPECT_EQ(window.at("deny-set-title").denied_commands, std::vector<std::string>{"set_title"});
  EXPECT_EQ(c.find("dialog")->second.permissions.at("allow-confirm").allowed_commands,
            std::vector<std::string>{"message"});
  const auto& urls = c.find("opener")->second.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  ASSERT_TRUE(urls.scope_allow);
  EXPECT_EQ(urls.scope_allow->size(), 4u);
  EXPECT_FALSE(urls.scope_deny);
  EXPECT_TRUE(c.find("global-shortcut")->second.default_set->permissions.empty());
}

TEST(Acl, GrantIsWhatTheMainWindowsCapabilityResolvesTo) {
  const auto& t = acl::access_tables();
  EXPECT_EQ(t.allowed.size(), 122u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_FALSE(t.app_permissions);
  for (const auto& [key, grants] : t.allowed) {
    for (const auto& g : grants) {
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(g.webviews.empty() && g.local_origin && !g.scope_id) << key;
    }
  }
  const auto resolved = acl::resolve_capability(
      acl::catalogue(),
      {"core:default", "dialog:default", "notification:default", "opener:default", "process:default",
       "updater:default", "window-state:default", "global-shortcut:default"},
      "main");
  EXPECT_EQ(keys_of(resolved), keys_of(t));
  EXPECT_TRUE(resolved.denied.empty());
  ASSERT_EQ(t.area_scopes.size(), 1u);
  EXPECT_EQ(resolved.area_scopes, t.area_scopes);
  const acl::ScopeLists* opener = t.area_scope("opener");
  ASSERT_NE(opener, nullptr);
  std::vector<std::string> patterns;
  for (const auto& v : opener->allow)
    patterns.push_back(v.find("url")->as_string());
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener->deny.empty());
  EXPECT_EQ(t.area_scope("dialog"), nullptr);
}

TEST(Acl, AdmitsByExactKeyWindowAndOrigin) {
  const auto& t = acl::access_tables();
  const acl::Caller main{"main", true};
  const char* admitted[] = {
      // What the page's own script names.
      "plugin:dialog|open", "plugin:dialog|save", "plugin:opener|open_url", "plugin:updater|check",
      "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install",
      "plugin:event|listen", "plugin:event|unlisten", "plugin:resources|close",
      // Granted besides.
      "plugin:window|title", "plugin:webview|webview_size", "plugin:opener|reveal_item_in_dir",
      "plugin:dialog|message",
      // Velto's own commands are outside the tables.
      "list_trades", "get_settings"};
  for (const char* key : admitted)
    EXPECT_TRUE(t.admit(key, main)) << key;
  EXPECT_TRUE(t.admit("list_trades", {"overlay-1", false}));

  const char* refused[] = {"plugin:window|set_title",
                           "plugin:webview|set_webview_size",
                           "plugin:global-shortcut|register",
                           "plugin:global-shortcut|register_all",
                           "plugin:global-shortcut|unregister",
                           "plugin:global-shortcut|unregister_all",
                           "plugin:global-shortcut|is_registered",
                           "plugin:opener|open_path",
                           "plugin:Dialog|open",
                           "plugin:dialog|Open",
                           "plugin:dialog|open ",
                           "plugin:nothing|here",
                           "plugin:"};
  for (const char* key : refused) {
    auto r = t.admit(key, main);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), std::string("Command ") + key + " not allowed by ACL");
  }
  // Another window, or a page that is not one of the program's own.
  EXPECT_FALSE(t.admit("plugin:dialog|open", {"overlay-1", true}));
  EXPECT_FALSE(t.admit("plugin:dialog|open", {"Main", true}));
  EXPECT_FALSE(t.admit("plugin:dialog|open", {"main", false}));
}

TEST(Acl, OpenerScopeIsACaseSensitiveGlobThatNamesNoProgram) {
  const acl::ScopeLists& scope = *acl::access_tables().area_scope("opener");
  const struct {
    const char* url;
    const char* with;
    bool opens;
  } cases[] = {
      {"mailto:support@example.com", "", true},  {"tel:+15551234", "", true},
      {"http://example.com", "", true},          {"https://example.com/a/b?c=d&e#frag", "", true},
      {"file:///etc/passwd", "", false},         {"ftp://example.com/x", "", false},
      {"HTTPS://example.com", "", false},        {"javascript:alert(1)", "", false},
      {"https://example.com", "firefox", false},
  };
  for (const auto& c : cases) {
    auto r = acl::check_open_url(scope, c.url, c.with);
    EXPECT_EQ(static_cast<bool>(r), c.opens) << c.url << " with " << c.with;
    if (!r) {
      EXPECT_EQ(r.error().message(), std::string("Not allowed to open url ") + c.url);
    }
  }
  EXPECT_TRUE(acl::glob_match("a*b*c", "a/b?#c"));
  EXPECT_FALSE(acl::glob_match("a*b*c", "a/b?#"));
  EXPECT_TRUE(acl::glob_match("*", ""));
  EXPECT_FALSE(acl::glob_match("abc", "abcd"));
  EXPECT_TRUE(acl::glob_match("a**", "a"));
  EXPECT_FALSE(acl::glob_match("A*", "a"));
}

}  // namespace
