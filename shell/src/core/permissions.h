#pragma once
// The main window's permission tables: which bridge commands a page may call.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/urlScope.h"

namespace quillmere {

enum class ExecutionContext {
  Local,  // only pages of the application itself, served from the embedded files
};

struct CommandEntry {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windowPatterns;
  std::vector<std::string> webviewPatterns;
};

struct PermissionTables {
  std::map<std::string, CommandEntry> allowed;  // command key -> entry, in key order
  std::set<std::string> denied;
  std::map<std::string, UrlScope> globalScopes;  // plug-in name -> scope
};

// Who makes a call.
struct CallSite {
  std::string windowLabel;
  std::string webviewLabel;
  bool isAppPage = false;
};

struct AccessDecision {
  bool allowed = false;
  const UrlScope* globalScope = nullptr;  // the plug-in's global scope, when it has one
  std::string error;                      // set when refused
};

// The host's own command that carries streamed results back; not subject to the tables.
inline constexpr std::string_view kChannelDataCommand = "plugin:__host|channel_data";

// Built once, read-only afterwards; the context and every call that reads the tables share them.
std::shared_ptr<const PermissionTables> mainWindowPermissions();

AccessDecision checkAccess(const PermissionTables& tables, std::string_view key, const CallSite& site);

// The key appears whole, a NUL in it written as "\u0000".
std::string commandNotAllowedError(std::string_view key);
std::string commandNotFoundError(std::string_view key);

// "plugin:NAME|command" -> "NAME"; empty when the key has another form.
std::string_view pluginNameOfKey(std::string_view key);

}  // namespace quillmere
