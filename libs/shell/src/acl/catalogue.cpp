// The permission catalogue and the grant of the main window, as constant data.
#include <array>

#include "shell/acl/acl.hpp"

namespace shell::acl {
namespace {

struct CommandSpec {
  std::string_view name;
  bool in_default;  // named by the area's default set
};

struct AreaSpec {
  std::string_view key;
  std::span<const CommandSpec> commands;
};

constexpr CommandSpec kApp[] = {
    {"version", true},
    {"name", true},
    {"shell_version", true},
    {"identifier", true},
    {"app_show", false},
    {"app_hide", false},
    {"fetch_data_store_identifiers", false},
    {"remove_data_store", false},
    {"default_window_icon", false},
    {"set_app_theme", false},
    {"set_dock_visibility", false},
    {"bundle_type", true},
    {"register_listener", true},
    {"remove_listener", true},
    {"supports_multiple_windows", true},
};

constexpr CommandSpec kEvent[] = {{"listen", true}, {"unlisten", true}, {"emit", true}, {"emit_to", true}};

constexpr CommandSpec kImage[] = {
    {"new", true}, {"from_bytes", true}, {"from_path", true}, {"rgba", true}, {"size", true},
};

constexpr CommandSpec kMenu[] = {
    {"new", true},
    {"append", true},
    {"prepend", true},
    {"insert", true},
    {"remove", true},
    {"remove_at", true},
    {"items", true},
    {"get", true},
    {"popup", true},
    {"create_default", true},
    {"set_as_app_menu", true},
    {"set_as_window_menu", true},
    {"text", true},
    {"set_text", true},
    {"is_enabled", true},
    {"set_enabled", true},
    {"set_accelerator", true},
    {"set_as_windows_menu_for_nsapp", true},
    {"set_as_help_menu_for_nsapp", true},
    {"is_checked", true},
    {"set_checked", true},
    {"set_icon", true},
};

constexpr CommandSpec kPath[] = {
    {"resolve_directory", true}, {"resolve", true}, {"normalize", true}, {"join", true},
    {"dirname", true},           {"extname", true}, {"basename", true},  {"is_absolute", true},
};

constexpr CommandSpec kResources[] = {{"close", true}};

constexpr CommandSpec kTray[] = {
    {"new", true},
    {"get_by_id", true},
    {"remove_by_id", true},
    {"set_icon", true},
    {"set_menu", true},
    {"set_tooltip", true},
    {"set_title", true},
    {"set_visible", true},
    {"set_temp_dir_path", true},
    {"set_icon_as_template", true},
    {"set_icon_with_as_template", true},
    {"set_show_menu_on_left_click", true},
};

constexpr CommandSpec kWebview[] = {
    {"create_webview", false},
    {"create_webview_window", false},
    {"get_all_webviews", true},
    {"webview_position", true},
    {"webview_size", true},
    {"webview_close", false},
    {"set_webview_size", false},
    {"set_webview_position", false},
    {"set_webview_focus", false},
    {"set_webview_auto_resize", false},
    {"set_webview_zoom", false},
    {"webview_hide", false},
    {"webview_show", false},
    {"print", false},
    {"reparent", false},
    {"clear_all_browsing_data", false},
    {"set_webview_background_color", false},
    {"internal_toggle_devtools", true},
};

constexpr CommandSpec kWindow[] = {
    {"create", false},
    {"get_all_windows", true},
    {"scale_factor", true},
    {"inner_position", true},
    {"outer_position", true},
    {"inner_size", true},
    {"outer_size", true},
    {"is_fullscreen", true},
    {"is_minimized", true},
    {"is_maximized", true},
    {"is_focused", true},
    {"is_decorated", true},
    {"is_resizable", true},
    {"is_maximizable", true},
    {"is_minimizable", true},
    {"is_closable", true},
    {"is_visible", true},
    {"is_enabled", true},
    {"title", true},
    {"current_monitor", true},
    {"primary_monitor", true},
    {"monitor_from_point", true},
    {"available_monitors", true},
    {"cursor_position", true},
    {"theme", true},
    {"is_always_on_top", true},
    {"activity_name", true},
    {"scene_identifier", true},
    {"center", false},
    {"request_user_attention", false},
    {"set_enabled", false},
    {"set_resizable", false},
    {"set_maximizable", false},
    {"set_minimizable", false},
    {"set_closable", false},
    {"set_title", false},
    {"maximize", false},
    {"unmaximize", false},
    {"minimize", false},
    {"unminimize", false},
    {"show", false},
    {"hide", false},
    {"close", false},
    {"destroy", false},
    {"set_decorations", false},
    {"set_shadow", false},
    {"set_effects", false},
    {"set_always_on_top", false},
    {"set_always_on_bottom", false},
    {"set_visible_on_all_workspaces", false},
    {"set_content_protected", false},
    {"set_size", false},
    {"set_min_size", false},
    {"set_size_constraints", false},
    {"set_max_size", false},
    {"set_position", false},
    {"set_fullscreen", false},
    {"set_simple_fullscreen", false},
    {"set_focus", false},
    {"set_focusable", false},
    {"set_skip_taskbar", false},
    {"set_cursor_grab", false},
    {"set_cursor_visible", false},
    {"set_cursor_icon", false},
    {"set_cursor_position", false},
    {"set_ignore_cursor_events", false},
    {"start_dragging", false},
    {"start_resize_dragging", false},
    {"set_progress_bar", false},
    {"set_badge_count", false},
    {"set_overlay_icon", false},
    {"set_badge_label", false},
    {"set_icon", false},
    {"set_title_bar_style", false},
    {"set_theme", false},
    {"toggle_maximize", false},
    {"set_background_color", false},
    {"internal_toggle_maximize", true},
};

constexpr CommandSpec kDialog[] = {{"message", true}, {"open", true}, {"save", true}};

constexpr CommandSpec kGlobalShortcut[] = {
    {"register", false},       {"register_all", false},  {"unregister", false},
    {"unregister_all", false}, {"is_registered", false},
};

constexpr CommandSpec kNotification[] = {
    {"notify", true},
    {"request_permission", true},
    {"is_permission_granted", true},
    {"register_action_types", true},
    {"register_listener", true},
    {"cancel", true},
    {"get_pending", true},
    {"remove_active", true},
    {"get_active", true},
    {"check_permissions", true},
    {"show", true},
    {"batch", true},
    {"list_channels", true},
    {"delete_channel", true},
    {"create_channel", true},
    {"permission_state", true},
};

constexpr CommandSpec kOpener[] = {{"open_url", true}, {"open_path", false}, {"reveal_item_in_dir", true}};

constexpr CommandSpec kProcess[] = {{"exit", true}, {"restart", true}};

constexpr CommandSpec kUpdater[] = {
    {"check", true}, {"download", true}, {"install", true}, {"download_and_install", true}};

constexpr CommandSpec kWindowState[] = {
    {"save_window_state", true}, {"restore_state", true}, {"filename", true}};

// The core areas in the order the "core" default set bundles them.
constexpr AreaSpec kCoreAreas[] = {
    {"core:path", kPath},           {"core:event", kEvent}, {"core:window", kWindow},
    {"core:webview", kWebview},     {"core:app", kApp},     {"core:image", kImage},
    {"core:resources", kResources}, {"core:menu", kMenu},   {"core:tray", kTray},
};

constexpr AreaSpec kServiceAreas[] = {
    {"dialog", kDialog},
    {"global-shortcut", kGlobalShortcut},
    {"notification", kNotification},
    {"opener", kOpener},
    {"process", kProcess},
    {"updater", kUpdater},
    {"window-state", kWindowState},
};

// The addresses the opener's default set allows.
constexpr std::array<std::string_view, 4> kDefaultUrls{"mailto:*", "tel:*", "http://*", "https://*"};

std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::vector<velto_json::Value> default_url_scope() {
  std::vector<velto_json::Value> out;
  for (const auto url : kDefaultUrls)
    out.push_back(velto_json::Value::object({{"url", velto_json::Value(url)}}));
  return out;
}

AclPermission allow(std::string identifier, std::string_view command) {
  return AclPermission{std::move(identifier), {std::string(command)}, {}, std::nullopt, std::nullopt};
}

AclPermission deny(std::string identifier, std::string_view command) {
  return AclPermission{std::move(identifier), {}, {std::string(command)}, std::nullopt, std::nullopt};
}

void add(AclArea& area, AclPermission permission) {
  std::string id = permission.identifier;
  area.permissions.emplace(std::move(id), std::move(permission));
}

AclArea build_area(const AreaSpec& spec) {
  AclArea area;
  area.key = std::string(spec.key);
  AclPermissionSet defaults{"default", "", {}};
  for (const auto& command : spec.commands) {
    add(area, allow("allow-" + dashed(command.name), command.name));
    add(area, deny("deny-" + dashed(command.name), command.name));
    if (command.in_default) defaults.permissions.push_back("allow-" + dashed(command.name));
  }
  if (spec.key == "dialog") {
    // Asking and confirming are messages with buttons.
    for (const char* kind : {"ask", "confirm"}) {
      add(area, allow(std::string("allow-") + kind, "message"));
      add(area, deny(std::string("deny-") + kind, "message"));
    }
  }
  if (spec.key == "opener") {
    add(area, AclPermission{"allow-default-urls", {}, {}, default_url_scope(), std::nullopt});
    defaults.permissions.push_back("allow-default-urls");
  }
  area.default_set = std::move(defaults);
  return area;
}

Catalogue build_catalogue() {
  Catalogue out;
  AclArea core;
  core.key = "core";
  core.default_set = AclPermissionSet{"default", "", {}};
  for (const auto& spec : kCoreAreas) {
    core.default_set->permissions.push_back(std::string(spec.key) + ":default");
    out.emplace(std::string(spec.key), build_area(spec));
  }
  out.emplace("core", std::move(core));
  for (const auto& spec : kServiceAreas)
    out.emplace(std::string(spec.key), build_area(spec));
  return out;
}

// The grant of the window "main", key by key.
constexpr std::string_view kGranted[] = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window-state|filename",
    "plugin:window-state|restore_state",
    "plugin:window-state|save_window_state",
};

AccessTables build_grant() {
  AccessTables out;
  const CommandGrant main{{"main"}, {}, true, std::nullopt};
  for (const auto key : kGranted)
    out.allowed[std::string(key)].push_back(main);
  // The opener's default set names the command once through its allow permission and once
  // through the address scope that comes with it.
  out.allowed["plugin:opener|open_url"].push_back(main);
  out.area_scopes["opener"] = ScopeLists{default_url_scope(), {}};
  return out;
}

}  // namespace

const Catalogue& catalogue() {
  static const Catalogue c = build_catalogue();
  return c;
}

const AccessTables& access_tables() {
  static const AccessTables t = build_grant();
  return t;
}

}  // namespace shell::acl
