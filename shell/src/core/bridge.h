#pragma once
// Routes a bridge call: per-run key, then the permission tables, then the command.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridgeTypes.h"
#include "core/permissions.h"

namespace quillmere {

using BridgeReply = std::function<void(BridgeResult)>;
using BridgeTask = std::function<void()>;
// Runs a task on a worker; false when it cannot (the workers have stopped, or none runs).
using TaskRunner = std::function<bool(BridgeTask)>;
// Builds the request on the worker, so that a large body is parsed off the caller's thread.
using RequestReader = std::function<InvokeRequest()>;

// What a command gets besides its request. It shares ownership of what it points to, so a call
// still running cannot outlive it.
struct BridgeCallContext {
  std::shared_ptr<const UrlScope> globalScope;  // the plug-in's scope from the permission tables
  TaskRunner runTask;                           // for work that goes on after a dialog answers
};

// A command replies once, from any thread; it may keep the reply and answer later.
using BridgeCommand = std::function<void(const InvokeRequest&, const BridgeCallContext&, BridgeReply)>;

// Compares in time that depends only on the expected key's length.
bool constantTimeEquals(std::string_view expected, std::string_view given);

// Text a call gets when its key does not match; it names no key.
inline constexpr std::string_view kInvalidInvokeKeyError = "Invalid invoke key";
// Text a call gets when no worker can take it: the shell is closing, or none could start.
inline constexpr std::string_view kNoWorkerError =
    "no worker can run the call: the shell is closing or could not start one";
// Text a call gets when its command dropped the reply without answering.
inline constexpr std::string_view kNoAnswerError = "the command ended without an answer";

class Bridge {
 public:
  Bridge(std::string invokeKey, std::shared_ptr<const PermissionTables> tables, TaskRunner runTask);

  void registerCommand(std::string key, BridgeCommand handler);

  // What a call's headers alone decide, so that a call refused here is never read: the key, then
  // the permission tables, then whether any command serves the key. Null when the call may go on,
  // otherwise the text it is refused with. Cheap enough for the main thread.
  std::optional<std::string> refusal(std::string_view invokeKey, std::string_view command,
                                     const CallSite& site) const;

  // Reads, checks and runs one call on a worker; nothing of it runs on the caller's thread. The
  // reply comes exactly once: a call the workers cannot take, a reader or command that throws,
  // and a command that drops its reply unanswered all get an error.
  void invoke(RequestReader read, BridgeReply reply) const;

 private:
  void dispatch(const InvokeRequest& request, const BridgeReply& reply) const;

  std::string invokeKey_;
  std::shared_ptr<const PermissionTables> tables_;
  TaskRunner runTask_;
  std::map<std::string, BridgeCommand, std::less<>> commands_;
};

}  // namespace quillmere
