/*
 * Pins what buildHostContext returns for an empty asset table and what parseSemanticVersion
 * accepts. Both HostContext tests build their context from AssetTable{}, so the identity, window
 * settings and icon checked here need no asset. The parsed version is compared with its numbers
 * and again with packageInfo, so the two copies can't drift apart.
 */
#include "core/hostContext.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/permissions.h"

using namespace quillmere;

namespace {

TEST(HostContext, CarriesTheConfiguredIdentityWindowAndSecurity) {
  const HostContext ctx = buildHostContext(AssetProvider(AssetTable{}));
  EXPECT_EQ(ctx.productName, "Quillmere");
  EXPECT_EQ(ctx.version, "0.1.0");
  EXPECT_EQ(ctx.parsedVersion, (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(ctx.identifier, "com.wendmoor.quillmere.brenlow");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowSettings& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quillmere Brenlow");
  EXPECT_EQ(w.width, 1400);
  EXPECT_EQ(w.height, 900);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible && w.focus);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.alwaysOnTop || w.transparent || w.useHttpsScheme ||
               w.devtools || w.incognito);
  EXPECT_TRUE(w.pageScripts && w.dragDropEnabled);
  EXPECT_FALSE(ctx.security.contentSecurityPolicy.has_value());
  EXPECT_TRUE(ctx.security.globalApiExposure);
  EXPECT_NE(ctx.bundle.installMode, InstallMode::FixedRuntime);
  EXPECT_EQ(ctx.packageInfo.version, ctx.parsedVersion);
  ASSERT_NE(ctx.permissions, nullptr);
  EXPECT_EQ(ctx.permissions->allowed.size(), 105u);
  EXPECT_EQ(ctx.globalPageScripts.size(), 4u);
}

TEST(HostContext, DefaultWindowIconIs16By16OpaqueRgba) {
  const WindowIcon icon = buildHostContext(AssetProvider(AssetTable{})).defaultWindowIcon;
  EXPECT_EQ(icon.width, 16);
  EXPECT_EQ(icon.height, 16);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // A pixel takes four bytes, 16 * 16 * 4 = 1024 in total, so alpha sits at 3, 7, 11 and so on.
  // The count below is held against 1024 * 3 / 4 = 768, the number of colour bytes, which a tile
  // of one grey under 255 would give.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 255) << "pixel " << i / 4;
  // Not a flat tile: the relief disc is drawn.
  EXPECT_NE(std::count(icon.rgba.begin(), icon.rgba.end(), icon.rgba[0]), static_cast<long>(icon.rgba.size() * 3 / 4));
}

TEST(SemanticVersion, ParsesOnlyThreeNumbers) {
  EXPECT_EQ(parseSemanticVersion("12.3.40"), (SemanticVersion{12, 3, 40}));
  // Too few or too many parts, an empty part, letters, a sign and a trailing dash must each throw
  // rather than yield a partly read version.
  for (const char* bad : {"", "0.1", "0.1.0.0", "a.b.c", "0.1.x", "0..1", "-1.0.0", "0.1.0-"})
    EXPECT_THROW(parseSemanticVersion(bad), std::invalid_argument) << bad;
}

}  // namespace
