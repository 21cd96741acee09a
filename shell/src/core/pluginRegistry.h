#pragma once
// Plug-ins the host serves: a name, an optional page script and a setup step that registers the
// plug-in's commands with the bridge.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere {

struct PluginSpec {
  std::string name;
  std::optional<std::string> pageScript;  // runs in every page before the page's own scripts
  std::function<void()> setup;
};

struct Plugin {
  std::string name;
  std::optional<std::string> pageScript;
  std::function<void()> setup;
};

// Names of the host's own command groups; a plug-in cannot take them.
const std::vector<std::string_view>& reservedPluginNames();

// Returns the plug-in, or an error text when the spec is not a valid plug-in.
std::variant<Plugin, std::string> buildPlugin(PluginSpec spec);

class PluginRegistry {
 public:
  // Drops every plug-in of the same name, then appends this one.
  void add(Plugin plugin);
  const std::vector<Plugin>& plugins() const { return plugins_; }

 private:
  std::vector<Plugin> plugins_;
};

}  // namespace quillmere
