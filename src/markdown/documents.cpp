/*
 * Reads, writes, moves and lists Markdown documents for the host. Writes and moves first check
 * that the disk still holds the text the caller expects. A move renames the document and its asset
 * folder without replacing anything, rewrites links into that folder, and renames back what it
 * already moved when a later step fails. markdown_move_file also requires the source in the
 * open-files list and saves the list afterwards, undoing the move if saving fails.
 */
#include "markdown/documents.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/atomic_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "markdown/helpers.hpp"

namespace markdown {

namespace fs = std::filesystem;

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  size_t at = 0;
  // Search resumes after the inserted text, so a replacement that contains `from` is not matched
  // again.
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

core::Result<std::string> read_document(const fs::path& path) {
  auto text = core::read_regular_file(path, kMaxDocumentBytes);
  if (!text) return text;
  if (!core::text::is_valid_utf8(*text)) return core::err("stream did not contain valid UTF-8");
  return text;
}

core::Result<bool> markdown_write_file(Host& host, const std::string& path, const std::optional<std::string>& expected,
                                       const std::string& body, bool overwrite) {
  if (!is_markdown_path(path) || !host.in_scope(path)) return core::err(kPickWithDialog);
  if (!overwrite) {
    struct stat st {};
    // Only ENOENT counts as missing; any other stat failure goes on to the read below.
    bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (missing) {
      // A missing file with no expected text is a new document and is written; with expected text
      // it answers false.
      if (expected) return false;  // the caller's file is gone
    } else {
      auto on_disk = read_document(path);
      // A read failure, an existing file with no expected text, or different content all answer
      // false rather than an error.
      if (!on_disk || !expected || *on_disk != *expected) return false;
    }
  }
  if (auto s = core::write_file_atomic(path, body); !s) return core::err(s.error());
  return true;
}

core::Result<std::optional<MovedDocument>> move_document(const fs::path& source, const fs::path& target,
                                                         const std::string& expected) {
  if (!is_existing_file(source) || exists_no_follow(target)) return core::err("源文件不存在或目标文件已存在");
  auto text = read_document(source);
  if (!text) return core::err(text.error());
  // Changed content is not an error: an empty optional tells the caller the document differs.
  if (*text != expected) return std::optional<MovedDocument>();

  MovedDocument moved{source, target, {}, *text, *text};
  fs::path from_assets = asset_folder_of(source), to_assets = asset_folder_of(target);
  // The asset folder moves only when it exists and its path changes; a.md renamed to a.markdown in
  // the same folder keeps a.assets in place.
  bool move_assets = exists_no_follow(from_assets) && from_assets != to_assets;
  if (move_assets && exists_no_follow(to_assets)) return core::err("目标资源目录已存在，请换一个文件名");

  if (auto s = rename_no_replace(source, target); !s) return core::err(s.error());
  if (move_assets) {
    if (auto s = rename_no_replace(from_assets, to_assets); !s) {
      (void)rename_no_replace(target, source);
      return core::err(s.error());
    }
    moved.assets.emplace(from_assets, to_assets);
    // Only link targets that start with the old folder name and a slash are rewritten:
    // "](a.assets/x.png" becomes "](b.assets/x.png" when a.md moves to b.md.
    moved.written = replace_all(*text, "](" + from_assets.filename().string() + "/",
                                "](" + to_assets.filename().string() + "/");
  }
  // Runs even without an asset move, then writing the unchanged text; a failure renames the assets
  // and then the document back.
  if (auto s = core::write_file_atomic(target, moved.written); !s) {
    if (moved.assets) (void)rename_no_replace(to_assets, from_assets);
    (void)rename_no_replace(target, source);
    return core::err(s.error());
  }
  return std::optional<MovedDocument>(std::move(moved));
}

core::Status undo_move(const MovedDocument& moved) {
  if (auto s = rename_no_replace(moved.target, moved.source); !s) return s;
  if (moved.assets) {
    if (auto s = rename_no_replace(moved.assets->second, moved.assets->first); !s) return s;
  }
  if (moved.written != moved.original) return core::write_file_atomic(moved.source, moved.original);
  return {};
}

core::Result<std::optional<std::string>> markdown_move_file(Host& host, const std::string& source_path,
                                                            const std::string& target_path, const std::string& expected,
                                                            const SaveList& save) {
  if (source_path == target_path || !is_markdown_path(source_path) || !is_markdown_path(target_path) ||
      !host.in_scope(target_path)) {
    return core::err("请选择其他 Markdown 文件位置");
  }
  auto file = open_files_path(host);
  if (!file) return core::err(file.error());
  auto list = load_open_files(*file);
  if (!list) return core::err(list.error());
  if (!contains(*list, source_path)) return core::err("请先打开源文件");

  auto moved = move_document(source_path, target_path, expected);
  if (!moved) return core::err(moved.error());
  if (!*moved) return std::optional<std::string>();

  auto& paths = list->paths;
  // Both paths leave the list and the target goes to the front, so it appears once and first.
  paths.erase(std::remove_if(paths.begin(), paths.end(),
                             [&](const std::string& p) { return p == source_path || p == target_path; }),
              paths.end());
  paths.insert(paths.begin(), target_path);
  if (auto s = save(*list); !s) {
    // If undoing also fails, the message tells the user where the file now is.
    if (auto undone = undo_move(**moved); !undone) {
      return core::err("文件已移动到 " + target_path + "，但文件列表更新失败：" + s.error() + "；请手动找回文件");
    }
    return core::err("文件列表更新失败，移动已撤销：" + s.error());
  }
  return std::optional<std::string>(std::move((*moved)->written));
}

core::Result<std::vector<std::string>> markdown_list_folder(Host& host, const std::string& source_path) {
  auto file = open_files_path(host);
  if (!file) return core::err(file.error());
  auto list = load_open_files(*file);
  if (!list) return core::err(list.error());
  if (!contains(*list, source_path)) return core::err("请先打开当前文件");
  auto real = canonical_path(source_path);
  if (!real) return core::err(real.error());
  fs::path folder = real->parent_path();
  // A path equal to its parent, such as the root, has no folder to list.
  if (folder.empty() || *real == folder) return core::err("无法确定文档目录");

  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return core::err(io_error(errno));
  std::vector<std::string> names;
  bool too_many = false;
  int failure = 0;
  for (;;) {
    // errno is cleared so that after a null readdir, zero means the end of the folder and anything
    // else a read error.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      failure = errno;
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string full = (folder / name).string();
    if (!is_markdown_path(full) || !is_existing_file(full)) continue;
    // The limit is hit only when one more file than kMaxFolderFiles exists; exactly 500 are still
    // listed.
    if (names.size() == kMaxFolderFiles) {
      too_many = true;
      break;
    }
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  if (failure) return core::err(io_error(failure));
  if (too_many) return core::err("当前文件夹的 Markdown 文件过多，请缩小范围");

  std::stable_sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    fs::path p = folder / name;
    // Each path is granted to the host in sorted order; the first refusal fails the whole listing.
    if (auto s = host.allow_file(p); !s) return core::err(s.error());
    out.push_back(p.string());
  }
  return out;
}

}  // namespace markdown
