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

// The key of the help page at `uri` when `uri` is that page's own address: the app origin as
// written here, the key itself ("/help/about.html"), then at most a query or a fragment. WebKit
// matches the block list against the address as written, so only this form is sure to run
// without the bridge; a form that reaches a help page once decoded or through the fallback order
// ("/%68elp/about.html", "/help/user-manual") is refused, as is every other address.
std::optional<std::string> helpPageKey(std::string_view uri, const AssetProvider& assets);

// True when the app scheme would show a help page at `uri` although `uri` is not its own address:
// a view that went there would run the help page with the bridge.
bool isDisguisedHelpPage(std::string_view uri, const AssetProvider& assets);

}  // namespace quillmere
