/*
 * Connects page commands to the dialog, file and opener services: a handler checks its JSON
 * arguments, calls its service and answers through the reply. Saving takes two calls, since the
 * save dialog puts the chosen path in the write scope and the file command later looks it up
 * there. Both registrations therefore need the same WriteScope object. Dialog answers arrive
 * through callbacks, so those replies may be sent after the handler has returned.
 */
#include "core/bridgeServices.h"

#include <memory>
#include <utility>

#include "core/text.h"

namespace quillmere {
namespace {

using nlohmann::json;

// A missing field, or a parent that is not an object, reads as null, so lookups can be chained
// without checks. The result refers into `object` or to the shared null; it must not outlive
// `object`.
const json& member(const json& object, const char* name) {
  static const json absent;
  if (!object.is_object()) return absent;
  auto it = object.find(name);
  return it == object.end() ? absent : *it;
}

}  // namespace

// An empty result means failure, with the reason in *error, which must not be null. Absent or null
// options are valid and give a request with nothing set.
std::optional<SaveDialogRequest> parseSaveDialogRequest(const json& payload, std::string* error) {
  SaveDialogRequest request;
  const json& options = member(payload, "options");
  if (options.is_null()) return request;
  auto fail = [&](const std::string& what) -> std::optional<SaveDialogRequest> {
    *error = "invalid save dialog options: " + what;
    return std::nullopt;
  };
  if (!options.is_object()) return fail("`options` must be a record");

  // Null counts as not given: {"title": null} leaves the title unset, while {"title": 5} rejects
  // the whole request. The fields below follow the same rule.
  const json& title = member(options, "title");
  if (title.is_string())
    request.title = title.get<std::string>();
  else if (!title.is_null())
    return fail("`title` must be text");

  const json& defaultPath = member(options, "defaultPath");
  if (defaultPath.is_string())
    request.defaultPath = defaultPath.get<std::string>();
  else if (!defaultPath.is_null())
    return fail("`defaultPath` must be text");

  const json& canCreate = member(options, "canCreateDirectories");
  if (canCreate.is_boolean())
    request.canCreateDirectories = canCreate.get<bool>();
  else if (!canCreate.is_null())
    return fail("`canCreateDirectories` must be a boolean");

  const json& filters = member(options, "filters");
  if (!filters.is_null()) {
    if (!filters.is_array()) return fail("`filters` must be a list");
    for (const json& f : filters) {
      const json& name = member(f, "name");
      const json& extensions = member(f, "extensions");
      // An entry that is not an object fails here too, because member() gives null for both
      // fields. An empty `extensions` list passes.
      if (!name.is_string() || !extensions.is_array()) return fail("a filter needs `name` and `extensions`");
      FileTypeFilter filter{name.get<std::string>(), {}};
      for (const json& e : extensions) {
        if (!e.is_string()) return fail("filter extensions must be text");
        filter.extensions.push_back(e.get<std::string>());
      }
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

void registerDialogCommands(Bridge& bridge, std::shared_ptr<DialogService> dialogs,
                            std::shared_ptr<WriteScope> writeScope) {
  bridge.registerCommand(
      "plugin:dialog|save",
      [dialogs, writeScope](const InvokeRequest& request, const BridgeCallContext& context, BridgeReply reply) {
        std::string error;
        // A body that arrived as bytes has null JSON, so it counts as having no options and the
        // dialog still opens.
        auto dialogRequest = parseSaveDialogRequest(request.body.json, &error);
        if (!dialogRequest) return reply(BridgeResult::failure(error));
        // The callback may run after this handler is gone, so it holds its own copies of runTask,
        // the scope and the reply, not a reference to `context`.
        dialogs->chooseSavePath(
            *dialogRequest, [writeScope, runTask = context.runTask, reply](std::optional<std::string> path) {
              // Cancelling is a success with null, so the page's promise resolves instead of
              // rejecting.
              if (!path || path->empty()) return reply(BridgeResult::success(nullptr));
              // The page and the write carry paths as UTF-8 text, so a name that is not could never be
              // written back: refuse it now, with the name as far as it can be shown.
              if (!isValidUtf8(*path))
                return reply(BridgeResult::failure("the chosen path is not valid UTF-8: " + toValidUtf8(*path)));
              // Dialogs answer on the main thread; the grant looks at the file system, so it runs on a worker.
              const bool taken = runTask([writeScope, path = *path, reply] {
                // Writable only once the dialog has returned it, and only for this run.
                writeScope->allow(path);
                // Sent after the grant: a page that writes as soon as it has the path must already
                // find it in the scope.
                reply(BridgeResult::success(path));
              });
              // Without a worker the task's own reply is never sent, so the page is answered from
              // here.
              if (!taken) reply(BridgeResult::failure(std::string(kNoWorkerError)));
            });
      });

  bridge.registerCommand(
      "plugin:dialog|confirm", [dialogs](const InvokeRequest& request, const BridgeCallContext&, BridgeReply reply) {
        const json& message = member(request.body.json, "message");
        // Other JSON is shown as its text: 42 becomes "42", and a missing message becomes an empty
        // one.
        std::string text = message.is_string() ? message.get<std::string>() : message.is_null() ? "" : message.dump();
        // Declining is also a success, with the value false.
        dialogs->confirm(text, [reply](bool confirmed) { reply(BridgeResult::success(confirmed)); });
      });
}

void registerFsCommands(Bridge& bridge, std::shared_ptr<WriteScope> writeScope) {
  bridge.registerCommand("plugin:fs|write_file",
                         [writeScope](const InvokeRequest& request, const BridgeCallContext&, BridgeReply reply) {
                           // The write finishes before the handler returns, and its result, good
                           // or bad, is the answer.
                           reply(writeFileBytes(request, *writeScope));
                         });
}

void registerOpenerCommands(Bridge& bridge, std::shared_ptr<UrlLauncher> launcher) {
  bridge.registerCommand("plugin:opener|open_url",
                         [launcher](const InvokeRequest& request, const BridgeCallContext& context, BridgeReply reply) {
                           const json& url = member(request.body.json, "url");
                           if (!url.is_string())
                             return reply(BridgeResult::failure("invalid args: `url` must be text"));
                           std::string address = url.get<std::string>();
                           // With no global scope every address is refused. The check comes before
                           // the launch, so a refused address never reaches the system's handler.
                           if (!context.globalScope || !urlScopeAllows(*context.globalScope, address))
                             return reply(BridgeResult::failure("Not allowed to open url " + address));
                           if (auto reason = launcher->launch(address)) return reply(BridgeResult::failure(*reason));
                           reply(BridgeResult::success(nullptr));
                         });
}

}  // namespace quillmere
