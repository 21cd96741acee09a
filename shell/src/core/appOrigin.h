#pragma once
// The local origin the interface is served from. WebKitGTK refuses to let "http" be
// handled by the application, so the pages live under a scheme of our own.
#include <optional>
#include <string_view>

namespace quillmere {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kAppUserScriptPattern = "app://localhost/*";
// Sent with every answer of the app scheme. The pages name their files by relative addresses, so
// a <base> element could send them, and the bridge's calls, to another server.
inline constexpr std::string_view kAppContentSecurityPolicy = "base-uri 'none'";

// True for pages of the application (and the blank documents frames start with); the main
// view refuses to navigate anywhere else, so a dropped file or a plain link cannot replace
// the workspace.
bool isAppPageUri(std::string_view uri);

// The origin of the frame that sent a request: its Origin header, or, since WebKit leaves that
// header out of same-origin requests, the origin of its Referer. Empty when it has neither, and
// for a referrer with an opaque origin ("about:blank", "about:srcdoc", "data:").
std::string_view senderOrigin(std::optional<std::string_view> origin, std::optional<std::string_view> referer);

}  // namespace quillmere
