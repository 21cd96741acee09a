#pragma once
// The help pages (the manual and the about page) open in windows of their own: the web side asks
// with window.open, and the shell answers only for these pages of its own origin.
#include <optional>
#include <string>
#include <string_view>

#include "core/assetTable.h"

namespace quillmere {

// Where the bridge scripts are not injected (a match pattern of the web view).
inline constexpr std::string_view kHelpPagesScriptPattern = "app://localhost/help/*";

// Wide enough for the manual's two columns (one below 980 px), shorter than the main window.
inline constexpr int kHelpWindowWidth = 1100;
inline constexpr int kHelpWindowHeight = 800;

// The key of the embedded file that `uri` shows, when that file is a page under "/help/": the
// address is of the app origin (scheme and host compared as URL parts, no user or port), and
// its path, resolved by the fallback order the app scheme serves by, ends at an ".html" key.
// Null for every other address, also a missing help page, which would show the workspace.
std::optional<std::string> helpPageKey(std::string_view uri, const AssetProvider& assets);

}  // namespace quillmere
