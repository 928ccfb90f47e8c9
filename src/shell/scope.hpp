#pragma once
// The file-system scope of one run: the files and folders the user picked or dropped, and those
// a command allowed. Paths are kept and compared in canonical form, so a symbolic link or ".."
// never reaches past what was allowed.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/file_scope.hpp"
#include "core/result.hpp"

namespace shell {

// An absolute path with symbolic links resolved and "." and ".." removed. A last component that
// does not exist yet is kept as written (a save target); its folder must exist. A dangling
// symbolic link is refused, as is a relative path.
core::Result<std::filesystem::path> canonical_form(const std::filesystem::path& path);

bool is_markdown_name(const std::filesystem::path& path);
bool is_image_name(const std::filesystem::path& path);

class FsScope final : public app::FileScope {
 public:
  bool is_allowed(const std::filesystem::path& path) const override;
  core::Status allow_file(const std::filesystem::path& path) override;
  core::Status allow_directory(const std::filesystem::path& path, bool recursive) override;

  // What the local-file scheme may serve: a path in the scope, or an image file beside a Markdown
  // document in the scope (in the document's folder or in its "<stem>.assets" folder).
  bool may_serve(const std::filesystem::path& path) const;

 private:
  bool contains_canonical(const std::filesystem::path& canonical) const;

  mutable std::mutex mu_;
  std::set<std::filesystem::path> files_;
  std::vector<std::pair<std::filesystem::path, bool>> dirs_;  // folder, recursive
};

}  // namespace shell
