/*
 * Keeps the documents opened through the tool in a JSON array file in the drafts folder. Each
 * command loads the list, changes it in memory and saves it whole; only the file lasts between
 * calls. load_open_files answers an empty list for a missing or non-regular file, marking a
 * non-regular one to be renamed aside by the next save_open_files. It fails on content that is
 * unreadable, not UTF-8 or malformed. list_markdown_open_files takes over the page's copy only
 * while the file was never written, and lets the host allow each listed file that exists.
 */
#include "markdown/open_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/atomic_write.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "markdown/helpers.hpp"

namespace markdown {

namespace fs = std::filesystem;

namespace {

// The list is small; anything larger is not one.
constexpr size_t kMaxListBytes = 4 * core::kMiB;

void remove_all_equal(std::vector<std::string>& paths, const std::string& path) {
  paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
}

// Renames what stands at the list's place to "<name>.damaged-<UTC time>", so the save loses nothing.
core::Status keep_aside(const fs::path& file) {
  // Colons of the RFC 3339 time become "-" in the aside name.
  std::string stamp = core::format_rfc3339(core::DateTime::now(), core::UtcSuffix::Z);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  fs::path aside = file;
  aside += ".damaged-" + stamp;
  // Suffixes -1 to -999 are tried while a name is taken; if all are taken, the rename below fails
  // and nothing is replaced.
  for (int n = 1; exists_no_follow(aside) && n < 1000; ++n) {
    aside = file;
    aside += ".damaged-" + stamp + "-" + std::to_string(n);
  }
  if (auto s = rename_no_replace(file, aside); !s) {
    return core::err("无法保留无法读取的文件列表：" + s.error());
  }
  return {};
}

}  // namespace

core::Result<fs::path> markdown_drafts_dir(Host& host) {
  auto folder = host.app_folder();
  if (!folder) return core::err(folder.error());
  fs::path dir = *folder / "markdown-drafts";
  if (auto s = create_folders(dir); !s) return core::err(s.error());
  return dir;
}

core::Result<fs::path> open_files_path(Host& host) {
  auto dir = markdown_drafts_dir(host);
  if (!dir) return core::err(dir.error());
  return *dir / "open-files.json";
}

core::Result<OpenFiles> load_open_files(const fs::path& file) {
  OpenFiles list{file, {}, false, false};
  struct stat st {};
  // lstat does not follow links, so a link at the list's place is not regular and is kept aside;
  // any stat failure other than ENOENT is kept aside too.
  if (::lstat(file.c_str(), &st) != 0) {
    list.keep_aside = errno != ENOENT;
    return list;
  }
  if (!S_ISREG(st.st_mode)) {
    list.keep_aside = true;
    return list;
  }
  // Set before the read, so an existing file counts as written even if the load then fails.
  list.written = true;
  auto text = core::read_regular_file(file, kMaxListBytes, core::LastLink::Refuse);
  if (!text) return core::err(text.error());
  if (!core::text::is_valid_utf8(*text)) return core::err("stream did not contain valid UTF-8");
  auto paths = core::json::from_text<std::vector<std::string>>(*text);
  if (!paths) return core::err("打开的 Markdown 文件列表已损坏：" + paths.error());
  // Too many entries, or any entry that is not a Markdown path, rejects the whole file; it is not
  // trimmed.
  if (paths->size() > kMaxOpenFiles ||
      !std::all_of(paths->begin(), paths->end(), [](const std::string& p) { return is_markdown_path(p); })) {
    return core::err("打开的 Markdown 文件列表格式无效");
  }
  list.paths = std::move(*paths);
  return list;
}

core::Status save_open_files(OpenFiles& list) {
  // The rename aside comes first, so the unreadable thing is kept; if it fails, nothing is
  // written.
  if (list.keep_aside) {
    if (auto s = keep_aside(list.file); !s) return s;
    list.keep_aside = false;
  }
  // The application's own file: a link planted at its place is replaced, never followed.
  if (auto s = core::write_owned_file(list.file, core::json::to_text(list.paths), 0600); !s) return s;
  list.written = true;
  return {};
}

bool contains(const OpenFiles& list, const std::string& path) {
  return std::find(list.paths.begin(), list.paths.end(), path) != list.paths.end();
}

core::Result<std::vector<std::string>> list_markdown_open_files(Host& host,
                                                                 const std::optional<std::vector<std::string>>& legacy) {
  auto file = open_files_path(host);
  if (!file) return core::err(file.error());
  auto list = load_open_files(*file);
  if (!list) return core::err(list.error());
  if (!list->written) {
    // Only while the list was never written: the page's older copy is taken over.
    if (legacy) {
      // Only the first kMaxOpenFiles legacy entries are looked at; duplicates and non-Markdown
      // paths are dropped, and first-seen order is kept.
      size_t considered = std::min(legacy->size(), kMaxOpenFiles);
      for (size_t i = 0; i < considered; ++i) {
        const std::string& p = (*legacy)[i];
        if (is_markdown_path(p) && !contains(*list, p)) list->paths.push_back(p);
      }
    }
    // An empty list is not saved, so the file stays unwritten and a later call can still take over
    // the page's copy.
    if (!list->paths.empty()) {
      if (auto s = save_open_files(*list); !s) return core::err(s.error());
    }
  }
  for (const auto& p : list->paths) {
    // Missing files stay in the answer but are not allowed; the first allow failure ends the call.
    if (!is_existing_file(p)) continue;
    if (auto s = host.allow_file(p); !s) return core::err(s.error());
  }
  return std::move(list->paths);
}

core::Status remember_markdown_open_file(Host& host, const std::string& path) {
  if (!is_markdown_path(path) || !is_existing_file(path) || !host.in_scope(path)) return core::err(kPickWithDialog);
  auto file = open_files_path(host);
  if (!file) return core::err(file.error());
  auto list = load_open_files(*file);
  if (!list) return core::err(list.error());
  // Removing and then inserting at the front moves an existing entry to the newest place, so [b,
  // a] plus a gives [a, b]; anything past kMaxOpenFiles is dropped.
  remove_all_equal(list->paths, path);
  list->paths.insert(list->paths.begin(), path);
  if (list->paths.size() > kMaxOpenFiles) list->paths.resize(kMaxOpenFiles);
  return save_open_files(*list);
}

core::Status forget_markdown_open_file(Host& host, const std::string& path) {
  auto file = open_files_path(host);
  if (!file) return core::err(file.error());
  auto list = load_open_files(*file);
  if (!list) return core::err(list.error());
  // A path not in the list still leads to a save, which writes the file and keeps aside a damaged
  // one.
  remove_all_equal(list->paths, path);
  return save_open_files(*list);
}

core::Status reveal_markdown_open_file(Host& host, const std::string& path) {
  // The path must be in scope, then in the list, then still a file on disk.
  if (!is_markdown_path(path) || !host.in_scope(path)) return core::err(kPickWithDialog);
  auto file = open_files_path(host);
  if (!file) return core::err(file.error());
  auto list = load_open_files(*file);
  if (!list) return core::err(list.error());
  if (!contains(*list, path)) return core::err(kPickWithDialog);
  if (!is_existing_file(path)) return core::err("Markdown 文件不存在或无法访问");
  return host.reveal(path);
}

}  // namespace markdown
