#pragma once
// The four commands the interface uses, over injected platform services.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/fileWrite.h"

namespace quillmere {

struct FileTypeFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogRequest {
  std::optional<std::string> title;
  std::vector<FileTypeFilter> filters;
  std::optional<std::string> defaultPath;
  std::optional<bool> canCreateDirectories;
};

// Native dialogs. Each answers once through its callback, from any thread, without blocking
// the caller while the dialog is open.
struct DialogService {
  virtual ~DialogService() = default;
  // The chosen path as the file system spells it (bytes, not necessarily UTF-8), or none on cancel.
  virtual void chooseSavePath(const SaveDialogRequest& request,
                              std::function<void(std::optional<std::string>)> done) = 0;
  virtual void confirm(const std::string& message, std::function<void(bool)> done) = 0;
};

// Hands an address to the system's handler; returns the system's reason when that fails.
struct UrlLauncher {
  virtual ~UrlLauncher() = default;
  virtual std::optional<std::string> launch(const std::string& url) = 0;
};

// Reads `options` of the save command's payload; a field of the wrong type is an error.
std::optional<SaveDialogRequest> parseSaveDialogRequest(const nlohmann::json& payload, std::string* error);

// One registration per plug-in: "plugin:dialog|save" and "plugin:dialog|confirm";
// "plugin:fs|write_file"; "plugin:opener|open_url". The commands share ownership of their services.
void registerDialogCommands(Bridge& bridge, std::shared_ptr<DialogService> dialogs,
                            std::shared_ptr<WriteScope> writeScope);
void registerFsCommands(Bridge& bridge, std::shared_ptr<WriteScope> writeScope);
void registerOpenerCommands(Bridge& bridge, std::shared_ptr<UrlLauncher> launcher);

}  // namespace quillmere
