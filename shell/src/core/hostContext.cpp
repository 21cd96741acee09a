/*
 * Assembles the shell's constant configuration and parses version text into numbers.
 * buildHostContext starts from a default HostContext and fills it in order: identity first, then
 * the window, build and bundle settings, and finally the parts drawn or fetched from other
 * modules. Icon paths are derived from the identifier and the package version from the version
 * text, so those two must be set first.
 */
#include "core/hostContext.h"

#include <charconv>
#include <stdexcept>

#include "core/appIcon.h"
#include "core/bridgeScripts.h"
#include "core/permissions.h"

namespace quillmere {

SemanticVersion parseSemanticVersion(const std::string& text) {
  SemanticVersion v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // from_chars reports overflow and missing digits through ec but accepts a minus sign, so
    // "1.-2.0" is caught by the range test.
    if (ec != std::errc() || next == p || *parts[i] < 0) throw std::invalid_argument("not a version: " + text);
    p = next;
    if (i < 2) {
      // "1.2" fails here: two numbers are read and no dot follows the second.
      if (p == end || *p != '.') throw std::invalid_argument("not a version: " + text);
      ++p;
    }
  }
  // Trailing text is refused: "1.2.3-beta" stops at the hyphen.
  if (p != end) throw std::invalid_argument("not a version: " + text);
  return v;
}

HostContext buildHostContext(AssetProvider assets) {
  HostContext ctx;
  ctx.assets = assets;
  ctx.productName = "Quillmere";
  ctx.version = "0.1.0";
  ctx.identifier = "com.wendmoor.quillmere.brenlow";

  WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quillmere Brenlow";
  main.width = 1400;
  main.height = 900;
  ctx.windows.push_back(main);

  ctx.build = {.devUrl = "http://127.0.0.1:5173", .frontendDist = "../web"};
  const std::string iconFile = "/apps/" + ctx.identifier + ".png";
  for (const char* dir : {"16x16", "32x32", "48x48", "128x128", "128x128@2"})
    ctx.bundle.icons.push_back(std::string("hicolor/") + dir + iconFile);
  ctx.bundle.installMode = InstallMode::DownloadBootstrapper;

  ctx.parsedVersion = parseSemanticVersion(ctx.version);
  ctx.packageInfo = {.name = "Quillmere",
                     .version = ctx.parsedVersion,
                     .authors = "you",
                     .description = "A desktop application",
                     .packageName = "app"};

  ctx.permissions = mainWindowPermissions();

  ctx.defaultWindowIcon = {.width = 16, .height = 16, .rgba = drawAppIcon(16)};
  ctx.globalPageScripts = bridgeGlobalPageScripts();
  return ctx;
}

}  // namespace quillmere
