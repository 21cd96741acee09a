/*
 * Validates plug-in specs and keeps the accepted plug-ins in the order they were added.
 * buildPlugin reports a bad spec as text rather than throwing.
 */
#include "core/pluginRegistry.h"

#include <algorithm>

namespace quillmere {

const std::vector<std::string_view>& reservedPluginNames() {
  static const std::vector<std::string_view> names = {"core",  "path", "event",     "window", "webview",
                                                      "app",   "resources", "image", "menu"};
  return names;
}

std::variant<Plugin, std::string> buildPlugin(PluginSpec spec) {
  if (spec.name.empty()) return std::string("a plug-in needs a name");
  const auto& reserved = reservedPluginNames();
  if (std::find(reserved.begin(), reserved.end(), spec.name) != reserved.end())
    return "plugin name \"" + spec.name + "\" is reserved by the host";
  // Both characters are separators in command keys, "plugin:NAME|command"; a bar in the name would
  // make pluginNameOfKey cut it short.
  if (spec.name.find_first_of(":|") != std::string::npos)
    return "plugin name \"" + spec.name + "\" may not contain ':' or '|'";
  return Plugin{std::move(spec.name), std::move(spec.pageScript), std::move(spec.setup)};
}

void PluginRegistry::add(Plugin plugin) {
  // Erasing before appending moves a replaced plug-in to the end: a, b, then a again leaves b, a.
  std::erase_if(plugins_, [&](const Plugin& p) { return p.name == plugin.name; });
  plugins_.push_back(std::move(plugin));
}

}  // namespace quillmere
