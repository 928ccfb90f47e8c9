/*
 * Decides which file-system paths pages may reach, and opens them so that the opened file is
 * checked a second time. canonical_form resolves a path with realpath and still accepts a missing
 * last name under an existing folder. FsScope keeps granted files and folders, each folder with a
 * recursive flag, under mu_. may_serve also admits images beside a granted markdown file or in its
 * ".assets" folder. open_checked makes the path canonical, checks it, opens it without following
 * links, and checks the descriptor's real path again.
 */
#include "shell/scope.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/text.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Returns the extension without its dot, lowercased: "Photo.JPG" gives "jpg", and a name without
// an extension gives "".
std::string lower_ext(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// errno is captured right away, before anything else can change it.
std::optional<fs::path> real_path(const fs::path& p, int& error) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return fs::path(buf);
  error = errno;
  return std::nullopt;
}

// Whether `path` lies inside `dir`, compared component by component.
bool is_within(const fs::path& path, const fs::path& dir, bool recursive) {
  auto p = path.begin(), d = dir.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  if (p == path.end()) return false;  // the folder itself
  return recursive || std::next(p) == path.end();
}

}  // namespace

// Only absolute paths are accepted. If realpath fails with ENOENT but lstat finds the entry, the
// entry is a dangling link and is refused. Otherwise the last name is appended to the resolved
// parent, which must be a folder. For example, a missing /home/u/new.txt under an existing /home/u
// yields /home/u/new.txt. A trailing slash, ".", or ".." as the last name gives ENOENT.
core::Result<fs::path> canonical_form(const fs::path& path) {
  if (!path.is_absolute()) return core::err("path must be absolute: " + path.string());
  int error = 0;
  if (auto real = real_path(path, error)) return *real;
  if (error != ENOENT) return core::err(core::text::os_error(error));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return core::err("the symbolic link leads nowhere: " + path.string());
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return core::err(core::text::os_error(ENOENT));
  error = 0;
  auto parent = real_path(path.parent_path(), error);
  if (!parent) return core::err(core::text::os_error(error));
  struct stat pst {};
  if (::stat(parent->c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) return core::err(core::text::os_error(ENOTDIR));
  return *parent / name;
}

bool is_markdown_name(const fs::path& path) {
  std::string ext = lower_ext(path.filename());
  return ext == "md" || ext == "markdown" || ext == "mdown";
}

bool is_image_name(const fs::path& path) {
  static constexpr std::array<std::string_view, 9> kImages{"avif", "bmp", "gif", "jpg", "jpeg",
                                                           "png", "svg", "webp", "ico"};
  std::string ext = lower_ext(path.filename());
  for (auto e : kImages) {
    if (e == ext) return true;
  }
  return false;
}

// Matches a file grant exactly, or a path under a folder grant.
bool FsScope::contains_canonical(const fs::path& canonical) const {
  if (files_.count(canonical)) return true;
  for (const auto& [dir, recursive] : dirs_) {
    if (is_within(canonical, dir, recursive)) return true;
  }
  return false;
}

bool FsScope::is_allowed(const fs::path& path) const {
  auto canonical = canonical_form(path);
  if (!canonical) return false;
  std::lock_guard lock(mu_);
  return contains_canonical(*canonical);
}

// The file need not exist yet, because canonical_form accepts a missing last name.
core::Status FsScope::allow_file(const fs::path& path) {
  auto canonical = canonical_form(path);
  if (!canonical) return core::err(canonical.error());
  std::lock_guard lock(mu_);
  files_.insert(*canonical);
  return {};
}

core::Status FsScope::allow_directory(const fs::path& path, bool recursive) {
  auto canonical = canonical_form(path);
  if (!canonical) return core::err(canonical.error());
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return core::err("not a folder: " + path.string());
  std::lock_guard lock(mu_);
  // A folder once granted recursively stays recursive; a later non-recursive grant does not narrow
  // it.
  dirs_[*canonical] |= recursive;
  return {};
}

bool FsScope::may_serve(const fs::path& path) const {
  auto canonical = canonical_form(path);
  if (!canonical) return false;
  std::lock_guard lock(mu_);
  return may_serve_canonical(*canonical);
}

// If /notes/a.md is granted, /notes/pic.png and /notes/a.assets/pic.png may be served, but
// /notes/x/pic.png may not. Only granted markdown files count, never granted folders.
bool FsScope::may_serve_canonical(const fs::path& canonical) const {
  if (contains_canonical(canonical)) return true;
  if (!is_image_name(canonical)) return false;
  const fs::path folder = canonical.parent_path();
  for (const auto& doc : files_) {
    if (!is_markdown_name(doc)) continue;
    if (doc.parent_path() == folder) return true;
    if (doc.parent_path() / (doc.stem().string() + ".assets") == folder) return true;
  }
  return false;
}

size_t FsScope::size() const {
  std::lock_guard lock(mu_);
  return files_.size() + dirs_.size();
}

namespace {

// The true flag marks the refusal as leaving the scope rather than as an OS error.
core::Err<ScopeRefusal> forbidden(const fs::path& path) {
  return {ScopeRefusal{true, "forbidden path: " + path.string()}};
}

// A failed open: a link met on the way (swapped in after the path was made canonical) counts as
// leaving the scope.
core::Err<ScopeRefusal> open_failure(const fs::path& path, int error) {
  if (error == ELOOP) return forbidden(path);
  return {ScopeRefusal{false, core::text::os_error(error)}};
}

// Opens a canonical path, which holds no symbolic link: a link found on the way fails the open
// instead of being followed.
int open_without_links(const fs::path& path, int flags) {
  // RESOLVE_NO_SYMLINKS makes a link in any component fail with ELOOP. O_CLOEXEC keeps the
  // descriptor out of child processes.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // Without openat2 only the last component is guarded here; the callers check what was opened.
  return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
}

// O_NONBLOCK keeps opening a FIFO from blocking, and O_NOCTTY keeps a terminal from becoming the
// controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

}  // namespace

// A path that cannot be made canonical counts as forbidden, not as an OS error. mu_ is released
// during the open and taken again to check the path the descriptor really names.
template <class Allowed>
Scoped<core::UniqueFd> FsScope::open_checked(const fs::path& path, int flags, Allowed allowed) const {
  auto canonical = canonical_form(path);
  if (!canonical) return forbidden(path);
  {
    std::lock_guard lock(mu_);
    if (!allowed(*canonical)) return forbidden(path);
  }
  core::UniqueFd fd(open_without_links(*canonical, flags));
  if (!fd) return open_failure(path, errno);
  auto opened = core::path_of_descriptor(fd.get());
  std::lock_guard lock(mu_);
  if (!opened || !allowed(*opened)) return forbidden(path);
  return fd;
}

Scoped<core::UniqueFd> FsScope::open_for_read(const fs::path& path) const {
  return open_checked(path, kReadFlags, [this](const fs::path& p) { return contains_canonical(p); });
}

Scoped<core::UniqueFd> FsScope::open_to_serve(const fs::path& path) const {
  return open_checked(path, kReadFlags, [this](const fs::path& p) { return may_serve_canonical(p); });
}

// Checks the folder as a grant for folder/name, so the target file need not exist. The result
// carries the folder's descriptor, the folder's real path and the bare name.
Scoped<OpenFolder> FsScope::open_folder_for_write(const fs::path& path) const {
  auto canonical = canonical_form(path);
  if (!canonical || !canonical->has_filename()) return forbidden(path);
  std::string name = canonical->filename().string();
  auto in_folder = [this, &name](const fs::path& folder) { return contains_canonical(folder / name); };
  auto dir = open_checked(canonical->parent_path(), O_RDONLY | O_DIRECTORY, in_folder);
  if (!dir) {
    if (dir.error().forbidden) return forbidden(path);
    return core::Err{std::move(dir.error())};
  }
  auto opened = core::path_of_descriptor(dir->get());
  if (!opened) return forbidden(path);
  return OpenFolder{std::move(*dir), std::move(*opened), std::move(name)};
}

}  // namespace shell
