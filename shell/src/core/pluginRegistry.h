#pragma once
// Plug-ins the host serves: a name, an optional page script, a command handler and a setup step.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace quillmere {

// A command's outcome as it crosses the bridge: a JSON value or an error text.
struct CommandResult {
  bool ok = true;
  std::string error;        // set when !ok
  std::string jsonValue;    // serialised JSON when ok
};

struct CommandCall {
  std::string command;      // the part after "plugin:<name>|"
  std::string argsJson;     // the call's arguments as serialised JSON
};

using CommandReply = std::function<void(CommandResult)>;
// A handler may reply later and from another thread; the host marshals the reply.
using CommandHandler = std::function<void(const CommandCall&, CommandReply)>;
using PluginSetup = std::function<void()>;

struct PluginSpec {
  static PluginSpec named(std::string name) {
    PluginSpec spec;
    spec.name = std::move(name);
    return spec;
  }

  std::string name;
  std::optional<std::string> pageScript;  // runs in every page before the page's own scripts
  CommandHandler handler;
  PluginSetup setup;
};

struct Plugin {
  std::string name;
  std::optional<std::string> pageScript;
  CommandHandler handler;
  PluginSetup setup;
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
  const Plugin* find(std::string_view name) const;

 private:
  std::vector<Plugin> plugins_;
};

}  // namespace quillmere
