#pragma once
// Which window may call which of the shell's own plugin commands ("plugin:<plugin>|<command>"),
// fixed when the program is built. The program's own commands are not under this table.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// "*" matches any run of characters, the empty run included; the whole label must match;
// letter case counts.
bool glob_match(std::string_view pattern, std::string_view text);

// One grant: the window label patterns it applies to. Every grant of this program applies to the
// application's own pages only, lists no web view patterns and carries no scope.
struct Grant {
  std::vector<std::string> windows;
};

class PermissionTable {
 public:
  void allow(const std::string& command, Grant grant);
  // Whether a grant of `command` matches the window label.
  bool allowed(std::string_view command, std::string_view window_label) const;
  // The distinct commands that the label may call.
  std::vector<std::string> commands_for(std::string_view window_label) const;
  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed_commands() const { return allowed_; }
  // Denied commands, command scopes and global scopes: all empty in this program.
  bool has_denials() const { return false; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
};

// The program's table.
const PermissionTable& program_permissions();

}  // namespace shell
