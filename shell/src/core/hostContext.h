#pragma once
// The compiled-in configuration: identity, the one window, security, icons and the asset provider.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/assetTable.h"

namespace quillmere {

struct SemanticVersion {
  int major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Throws std::invalid_argument unless the text is "MAJOR.MINOR.PATCH".
SemanticVersion parseSemanticVersion(const std::string& text);

struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a page of the embedded files
  std::string title;
  double width = 800, height = 600;  // logical pixels; the host's default without a size
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool alwaysOnTop = false, alwaysOnBottom = false, visibleOnAllWorkspaces = false;
  bool skipTaskbar = false, contentProtected = false;
  bool dragDropEnabled = true;  // the host handles files dropped on the window
  bool useHttpsScheme = false;
  bool zoomHotkeys = false, browserExtensions = false, incognito = false;
  bool devtools = false;
  bool pageScripts = true;
};

// How the web view runtime is found; only the fixed-runtime form changes anything at run time.
enum class InstallMode { DownloadBootstrapper, EmbedBootstrapper, OfflineInstaller, FixedRuntime, Skip };

struct BundleSettings {
  std::vector<std::string> icons;  // installed under share/icons/ (packaging/)
  InstallMode installMode = InstallMode::DownloadBootstrapper;
  std::string fixedRuntimePath;  // used only with InstallMode::FixedRuntime
};

struct BuildSettings {
  std::string devUrl;
  std::string frontendDist;
};

struct SecuritySettings {
  std::optional<std::string> contentSecurityPolicy;  // none
  bool globalApiExposure = true;
};

struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors, description, packageName;
};

// The allowed-command table and the opener URL scope (permissions.h).
struct PermissionTables;

struct HostContext {
  std::string productName;
  std::string version;
  SemanticVersion parsedVersion;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  WindowIcon defaultWindowIcon;
  PackageInfo packageInfo;
  std::shared_ptr<const PermissionTables> permissions;  // the bridge shares them with the calls it runs
  std::vector<std::string> globalPageScripts;
  AssetProvider assets;
};

// Assembles the constant configuration; runs on the context creation thread.
HostContext buildHostContext(AssetProvider assets);

}  // namespace quillmere
