/*
 * Checks the program's permission table: which plugin commands each window label may call, how
 * many grants it holds in all and per label, and how the label patterns in grants are matched. The
 * first test walks every command the table lists and checks the answer for several labels. The
 * second checks commands the table leaves out. The third checks glob_match against whole labels.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/permissions.hpp"

using shell::glob_match;
using shell::program_permissions;

TEST(Permissions, EveryPluginCommandAgainstEachKindOfWindow) {
  const auto& table = program_permissions();
  const std::set<std::string> main_only{"plugin:process|restart", "plugin:updater|check", "plugin:updater|download",
                                        "plugin:updater|download_and_install", "plugin:updater|install"};
  // The table lists exactly 111 commands, so adding or dropping any grant changes this count and
  // the per-label counts below.
  ASSERT_EQ(table.allowed_commands().size(), 111u);
  size_t grants = 0;
  for (const auto& [command, list] : table.allowed_commands()) {
    grants += list.size();
    // Only two groups of commands are withheld from some window: the print command, and the five
    // main-only commands listed above.
    const bool print = command == "plugin:webview|print";
    const bool main_cmd = main_only.count(command) > 0;
    // main gets everything but print, tool-markdown everything but the main-only five, and
    // tool-json loses both groups.
    EXPECT_EQ(table.allowed(command, "main"), !print) << command;
    EXPECT_EQ(table.allowed(command, "tool-markdown"), !main_cmd) << command;
    EXPECT_EQ(table.allowed(command, "tool-json"), !main_cmd && !print) << command;
    // A label no grant pattern matches, including the empty label, is refused every command.
    EXPECT_FALSE(table.allowed(command, "settings")) << command;
    EXPECT_FALSE(table.allowed(command, "")) << command;
  }
  EXPECT_EQ(grants, 112u);  // the title getter is granted twice
  // The counts are 111 minus the withheld commands: main 111 - 1 = 110, tool-markdown 111 - 5 =
  // 106, tool-json 111 - 5 - 1 = 105; tool-ssh gets the same 105 as tool-json.
  EXPECT_EQ(table.commands_for("main").size(), 110u);
  EXPECT_EQ(table.commands_for("tool-markdown").size(), 106u);
  EXPECT_EQ(table.commands_for("tool-json").size(), 105u);
  EXPECT_EQ(table.commands_for("tool-ssh").size(), 105u);
  EXPECT_EQ(table.commands_for("unknown").size(), 0u);
  EXPECT_EQ(table.commands_for("Main").size(), 0u);  // letter case counts
}

TEST(Permissions, CommandsOutsideTheTableAreRefusedEverywhere) {
  const auto& table = program_permissions();
  // Command names are compared exactly, so the print command with a trailing space counts as an
  // unknown command, not the granted one.
  for (const char* command : {"plugin:window|minimize", "plugin:window|start_dragging", "plugin:window|create",
                              "plugin:opener|open_url", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
                              "plugin:dialog|confirm", "plugin:fs|remove", "plugin:webview|print "}) {
    for (const char* label : {"main", "tool-markdown", "tool-json"}) {
      EXPECT_FALSE(table.allowed(command, label)) << command << " " << label;
    }
  }
  // These two window commands stay granted to every tool label, tool-ssh included, besides main.
  for (const char* label : {"main", "tool-json", "tool-markdown", "tool-ssh"}) {
    EXPECT_TRUE(table.allowed("plugin:window|internal_toggle_maximize", label));
    EXPECT_TRUE(table.allowed("plugin:window|close", label));
  }
}

TEST(Permissions, LabelPatternsMatchTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Patterns are anchored at both ends and case-sensitive; "*" matches any run of characters,
  // including none, so "tool-*" matches "tool-" and "*" matches the empty text, while the empty
  // pattern matches only the empty text.
  const Case cases[] = {
      {"tool-*", "tool-json", true}, {"tool-*", "tool-", true},      {"tool-*", "xtool-json", false},
      {"tool-*", "Tool-json", false}, {"main", "main", true},         {"main", "main2", false},
      {"*", "", true},               {"a*b*c", "aXbYc", true},        {"a*b*c", "aXbY", false},
      {"*-json", "tool-json", true}, {"t*-m*n", "tool-main", true},   {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}
