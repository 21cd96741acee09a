#pragma once
// Routes a bridge call: per-run key, then the permission tables, then the command.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "bridgeTypes.h"
#include "permissions.h"

namespace quillmere {

using BridgeReply = std::function<void(BridgeResult)>;
using BridgeTask = std::function<void()>;

// What a command gets besides its request.
struct BridgeCallContext {
  const UrlScope* globalScope = nullptr;  // the plug-in's scope from the permission tables
};

// A command replies exactly once, from any thread.
using BridgeCommand = std::function<void(const InvokeRequest&, const BridgeCallContext&, BridgeReply)>;

// Compares in time that depends only on the expected key's length.
bool constantTimeEquals(std::string_view expected, std::string_view given);

// Text a call gets when its key does not match; it names no key.
inline constexpr const char* INVALID_INVOKE_KEY_ERROR = "Invalid invoke key";

class Bridge {
 public:
  // runTask runs a command off the caller's thread (the worker pool); tests may run it inline.
  Bridge(std::string invokeKey, const PermissionTables& tables, std::function<void(BridgeTask)> runTask);

  void registerCommand(std::string key, BridgeCommand handler);

  // Never blocks on the command: the checks run here, the command on the worker pool.
  void invoke(InvokeRequest request, BridgeReply reply) const;

 private:
  std::string invokeKey_;
  const PermissionTables& tables_;
  std::function<void(BridgeTask)> runTask_;
  std::map<std::string, BridgeCommand, std::less<>> commands_;
};

}  // namespace quillmere
