/*
 * Checks the permission tables of the main window and the decision checkAccess makes from them.
 * The first test pins the granted keys, and the next two run checkAccess on the real tables, with
 * calls that differ in key, window and page origin. The last builds small tables by hand to reach
 * rules the real ones can't show, since their denied set and webview patterns are empty.
 */
#include "core/permissions.h"

#include <gtest/gtest.h>

#include <map>

using namespace quillmere;

TEST(Permissions, TableHoldsThe105GrantedKeysByNamespace) {
  const auto& tables = *mainWindowPermissions();
  EXPECT_EQ(tables.allowed.size(), 105u);
  std::map<std::string, int> counts;
  for (const auto& [key, entry] : tables.allowed) {
    // The namespace is the part between "plugin:" and the bar, so "plugin:dialog|save" counts
    // under "dialog". The expected counts add up to 105, so a key moved from one namespace to
    // another shows up even though the total stays the same.
    counts[std::string(pluginNameOfKey(key))]++;
    EXPECT_EQ(entry.context, ExecutionContext::Local) << key;
    EXPECT_EQ(entry.windowPatterns, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(entry.webviewPatterns.empty()) << key;
  }
  const std::map<std::string, int> expected = {
      {"dialog", 2}, {"fs", 9},   {"opener", 2},    {"app", 8},   {"event", 4},   {"image", 5},
      {"menu", 22},  {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
  };
  EXPECT_EQ(counts, expected);
  EXPECT_TRUE(tables.denied.empty());
  ASSERT_EQ(tables.globalScopes.size(), 1u);
  EXPECT_EQ(tables.globalScopes.count("opener"), 1u);
}

// A call site holds the window label, the webview label and whether the page is the app's own. The
// same key, "plugin:dialog|save", is granted to the first site and refused to the other two, so a
// listed key is not enough by itself.
TEST(Permissions, AccessCheckGrantsOnlyListedKeysToAppPagesOfMain) {
  const CallSite app{"main", "main", true};
  const CallSite foreignPage{"main", "main", false};
  const CallSite otherWindow{"other", "other", true};
  struct Case {
    const char* key;
    CallSite site;
    bool allowed;
  } cases[] = {
      {"plugin:dialog|save", app, true},
      {"plugin:dialog|confirm", app, true},
      {"plugin:fs|write_file", app, true},
      {"plugin:opener|open_url", app, true},
      {"plugin:window|toggle_maximize", app, true},
      {"plugin:dialog|message", app, false},
      {"plugin:dialog|open", app, false},
      {"plugin:opener|open_path", app, false},
      {"plugin:fs|read_file", app, false},
      {"plugin:nothing|here", app, false},
      {"not a key", app, false},
      {"", app, false},
      {"plugin:dialog|save", foreignPage, false},
      {"plugin:opener|open_url", foreignPage, false},
      {"plugin:dialog|save", otherWindow, false},
  };
  for (const auto& c : cases) {
    AccessDecision d = checkAccess(*mainWindowPermissions(), c.key, c.site);
    EXPECT_EQ(d.allowed, c.allowed) << c.key;
    // A refusal names the key as it was sent, even one that is empty or malformed; a grant leaves
    // the error empty.
    EXPECT_EQ(d.error, c.allowed ? "" : "Command " + std::string(c.key) + " not allowed by ACL") << c.key;
  }
}

TEST(Permissions, OpenerCallsCarryTheUrlScopeAndOthersNone) {
  const CallSite app{"main", "main", true};
  AccessDecision opener = checkAccess(*mainWindowPermissions(), "plugin:opener|open_url", app);
  // The scope is a plain null for commands without one, so it has to be checked before it is read,
  // and the size before entries 0 and 3 are.
  ASSERT_NE(opener.globalScope, nullptr);
  ASSERT_EQ(opener.globalScope->allow.size(), 4u);
  EXPECT_EQ(opener.globalScope->allow[0].url, "mailto:*");
  EXPECT_EQ(opener.globalScope->allow[3].url, "https://*");
  EXPECT_EQ(checkAccess(*mainWindowPermissions(), "plugin:fs|write_file", app).globalScope, nullptr);
}

TEST(Permissions, DeniedTableAndWebviewPatternsAreConsulted) {
  PermissionTables tables;
  // Key x has no window pattern, so window "w" gets in through its webview label alone: "view-1"
  // matches "view-*" and "other" doesn't. Key y is both allowed for "main" and denied, and the
  // denial wins.
  tables.allowed["plugin:a|x"] = CommandEntry{ExecutionContext::Local, {}, {"view-*"}};
  tables.allowed["plugin:a|y"] = CommandEntry{ExecutionContext::Local, {"main"}, {}};
  tables.denied.insert("plugin:a|y");
  EXPECT_TRUE(checkAccess(tables, "plugin:a|x", {"w", "view-1", true}).allowed);
  EXPECT_FALSE(checkAccess(tables, "plugin:a|x", {"w", "other", true}).allowed);
  EXPECT_FALSE(checkAccess(tables, "plugin:a|y", {"main", "main", true}).allowed);
  // The channel-data command streams results back and is exempt from the tables.
  EXPECT_TRUE(checkAccess(tables, kChannelDataCommand, {"w", "w", false}).allowed);
}
