#pragma once
// The file-system scope of one run: the files and folders the user picked or dropped, and those
// a command allowed. Paths are kept and compared in canonical form, so a symbolic link or ".."
// never reaches past what was allowed. Picking a folder or file again adds nothing.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/file_scope.hpp"
#include "core/files.hpp"
#include "core/result.hpp"

namespace shell {

// An absolute path with symbolic links resolved and "." and ".." removed. A last component that
// does not exist yet is kept as written (a save target); its folder must exist. A dangling
// symbolic link is refused, as is a relative path.
core::Result<std::filesystem::path> canonical_form(const std::filesystem::path& path);

bool is_markdown_name(const std::filesystem::path& path);
bool is_image_name(const std::filesystem::path& path);

// Why an open through the scope failed: the path is outside it (`forbidden`), or the system's error.
struct ScopeRefusal {
  bool forbidden = false;
  std::string text;
};
template <class T>
using Scoped = core::Result<T, ScopeRefusal>;

// A folder opened for a write into it and the name to create there.
struct OpenFolder {
  core::UniqueFd dir;
  std::filesystem::path path;  // the folder as it was opened
  std::string name;
};

class FsScope final : public app::FileScope {
 public:
  bool is_allowed(const std::filesystem::path& path) const override;
  core::Status allow_file(const std::filesystem::path& path) override;
  core::Status allow_directory(const std::filesystem::path& path, bool recursive) override;

  // What the local-file scheme may serve: a path in the scope, or an image file beside a Markdown
  // document in the scope (in the document's folder or in its "<stem>.assets" folder).
  bool may_serve(const std::filesystem::path& path) const;

  // The opens behind reads, writes and the local-file scheme. Each one checks what it opened, not
  // only the path: a folder inside the scope swapped for a symbolic link between the check and
  // the open leads nowhere. Reads never block (a FIFO opens and is then refused as no file).
  Scoped<core::UniqueFd> open_for_read(const std::filesystem::path& path) const;
  Scoped<core::UniqueFd> open_to_serve(const std::filesystem::path& path) const;
  // The folder of an allowed path, opened, for a write that creates the name in it without
  // following a link.
  Scoped<OpenFolder> open_folder_for_write(const std::filesystem::path& path) const;

  // The number of distinct files and folders allowed.
  size_t size() const;

 private:
  bool contains_canonical(const std::filesystem::path& canonical) const;
  bool may_serve_canonical(const std::filesystem::path& canonical) const;
  template <class Allowed>
  Scoped<core::UniqueFd> open_checked(const std::filesystem::path& path, int flags, Allowed allowed) const;

  mutable std::mutex mu_;
  std::set<std::filesystem::path> files_;
  std::map<std::filesystem::path, bool> dirs_;  // folder, recursive
};

}  // namespace shell
