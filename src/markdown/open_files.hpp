#pragma once
// The documents the user opened through the Markdown tool's dialogs, kept across runs in
// "markdown-drafts/open-files.json" (newest first). The list is also the gate of every command that
// acts on an existing document by its path.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "markdown/host.hpp"

namespace markdown {

// At most this many entries are listed.
inline constexpr size_t kMaxOpenFiles = 100;

inline constexpr const char* kPickWithDialog = "请通过文件对话框选择 Markdown 文件";

// "markdown-drafts" in the application folder, created with its parents on every call.
core::Result<std::filesystem::path> markdown_drafts_dir(Host& host);
core::Result<std::filesystem::path> open_files_path(Host& host);

struct OpenFiles {
  std::filesystem::path file;
  std::vector<std::string> paths;
  bool written = false;     // the file exists
  bool keep_aside = false;  // something unreadable is in its place: kept aside before a save
};

// A missing file is an empty list; so is something that is not a regular file (a folder, a
// link), which the next save keeps aside.
core::Result<OpenFiles> load_open_files(const std::filesystem::path& file);
core::Status save_open_files(OpenFiles& list);
bool contains(const OpenFiles& list, const std::string& path);

core::Result<std::vector<std::string>> list_markdown_open_files(Host& host,
                                                                 const std::optional<std::vector<std::string>>& legacy);
core::Status remember_markdown_open_file(Host& host, const std::string& path);
core::Status forget_markdown_open_file(Host& host, const std::string& path);
core::Status reveal_markdown_open_file(Host& host, const std::string& path);

}  // namespace markdown
