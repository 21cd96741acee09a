#include "bridge.h"

#include <memory>
#include <utility>

namespace quillmere {

bool constantTimeEquals(std::string_view expected, std::string_view given) {
  volatile unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(expected[i]) ^ g));
  }
  return diff == 0;
}

Bridge::Bridge(std::string invokeKey, const PermissionTables& tables, std::function<void(BridgeTask)> runTask)
    : invokeKey_(std::move(invokeKey)), tables_(tables), runTask_(std::move(runTask)) {}

void Bridge::registerCommand(std::string key, BridgeCommand handler) { commands_[std::move(key)] = std::move(handler); }

void Bridge::invoke(InvokeRequest request, BridgeReply reply) const {
  if (invokeKey_.empty() || !constantTimeEquals(invokeKey_, request.invokeKey)) {
    reply(BridgeResult::failure(INVALID_INVOKE_KEY_ERROR));
    return;
  }
  AccessDecision access = checkAccess(tables_, request.command, request.site);
  if (!access.allowed) {
    reply(BridgeResult::failure(access.error));
    return;
  }
  auto it = commands_.find(request.command);
  if (it == commands_.end()) {
    reply(BridgeResult::failure(commandNotFoundError(request.command)));
    return;
  }
  BridgeCallContext context{access.globalScope};
  auto shared = std::make_shared<InvokeRequest>(std::move(request));
  runTask_([handler = it->second, shared, context, reply = std::move(reply)]() mutable {
    handler(*shared, context, std::move(reply));
  });
}

}  // namespace quillmere
