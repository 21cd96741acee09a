/*
 * Holds the main window's command grants and decides whether a single call may run. The grants are
 * expanded once into keys of the form "plugin:NAME|command" and shared read-only through
 * mainWindowPermissions. checkAccess looks a key up there, compares the caller's page and labels
 * with the entry, and returns either permission with the plug-in's URL scope or an error text.
 * Keys must be spelled identically on both sides, since lookup is exact.
 */
#include "core/permissions.h"

#include <utility>

#include "core/text.h"

namespace quillmere {
namespace {

// One plug-in's commands; the bare names become full keys in buildMainWindowPermissions.
struct Namespace {
  const char* name;
  std::vector<const char*> commands;
};

// The resolved grants of the window "main": 105 keys.
const std::vector<Namespace>& grantedCommands() {
  static const std::vector<Namespace> table = {
      {"dialog", {"save", "confirm"}},
      {"fs",
       {"copy_file", "create", "ftruncate", "remove", "rename", "truncate", "write", "write_file", "write_text_file"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"app",
       {"name", "version", "identifier", "bundle_type", "supports_multiple_windows", "host_version",
        "register_listener", "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_window_list_menu",
        "set_as_help_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_icon_folder", "set_icon_as_template", "set_menu_on_left_click", "set_badge"}},
      {"webview", {"list", "position", "size", "toggle_devtools"}},
      {"window",
       {"list",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "is_always_on_top",
        "is_on_all_workspaces",
        "is_skip_taskbar",
        "title",
        "theme",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "toggle_maximize"}},
  };
  return table;
}

PermissionTables buildMainWindowPermissions() {
  PermissionTables tables;
  // Every grant gets a copy of this entry. Its webview patterns are empty, so the window label
  // "main" alone satisfies the label test.
  const CommandEntry entry{ExecutionContext::Local, {"main"}, {}};
  // "fs" with "remove" becomes "plugin:fs|remove".
  for (const auto& ns : grantedCommands())
    for (const char* command : ns.commands)
      tables.allowed.emplace(std::string("plugin:") + ns.name + "|" + command, entry);
  // The scope is stored under the bare plug-in name, the form pluginNameOfKey extracts when
  // checkAccess looks it up.
  tables.globalScopes.emplace("opener", openerUrlScope());
  return tables;
}

// An empty pattern list matches nothing, so an entry without any patterns grants no caller access.
bool anyMatches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (globMatch(p, label)) return true;
  return false;
}

}  // namespace

std::shared_ptr<const PermissionTables> mainWindowPermissions() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls still
  // build the tables once.
  static const auto tables = std::make_shared<const PermissionTables>(buildMainWindowPermissions());
  return tables;
}

std::string commandNotAllowedError(std::string_view key) { return "Command " + escapeNul(key) + " not allowed by ACL"; }

std::string commandNotFoundError(std::string_view key) { return "Command " + escapeNul(key) + " not found"; }

// "plugin:opener|open_url" gives "opener". The result is a view into the key and must not outlive
// it.
std::string_view pluginNameOfKey(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (key.substr(0, prefix.size()) != prefix) return {};
  auto rest = key.substr(prefix.size());
  auto bar = rest.find('|');
  // Both a missing bar and an empty name, as in "plugin:|x", count as another form.
  if (bar == std::string_view::npos || bar == 0) return {};
  return rest.substr(0, bar);
}

// Refuses by default: allowed becomes true only for the channel command or for a key that is not
// denied, is listed, and comes from an application page with a matching label.
AccessDecision checkAccess(const PermissionTables& tables, std::string_view key, const CallSite& site) {
  AccessDecision decision;
  // The returned pointer refers into the tables, so a decision's scope is valid only while they
  // live. A plug-in without a scope gives null, which does not refuse the call.
  auto scopeOf = [&]() -> const UrlScope* {
    auto it = tables.globalScopes.find(std::string(pluginNameOfKey(key)));
    return it == tables.globalScopes.end() ? nullptr : &it->second;
  };
  // Decided before the tables and without looking at the call site; no scope is attached.
  if (key == kChannelDataCommand) {
    decision.allowed = true;
    return decision;
  }
  // A denied key is refused even when it is also in the allowed table.
  if (tables.denied.count(std::string(key)) == 0) {
    auto it = tables.allowed.find(std::string(key));
    if (it != tables.allowed.end()) {
      const CommandEntry& e = it->second;
      bool contextOk = e.context == ExecutionContext::Local && site.isAppPage;
      // Either label is enough: a window match admits the call whatever the webview is called.
      if (contextOk &&
          (anyMatches(e.windowPatterns, site.windowLabel) || anyMatches(e.webviewPatterns, site.webviewLabel))) {
        decision.allowed = true;
        decision.globalScope = scopeOf();
        return decision;
      }
    }
  }
  // Denied, unlisted, foreign-page and wrong-label calls all end here with the same text, so the
  // message does not tell which test failed.
  decision.error = commandNotAllowedError(key);
  return decision;
}

}  // namespace quillmere
