#include "shell/scope.hpp"

#include <sys/stat.h>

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

std::string lower_ext(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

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
  dirs_.emplace_back(*canonical, recursive);
  return {};
}

bool FsScope::may_serve(const fs::path& path) const {
  auto canonical = canonical_form(path);
  if (!canonical) return false;
  std::lock_guard lock(mu_);
  if (contains_canonical(*canonical)) return true;
  if (!is_image_name(*canonical)) return false;
  const fs::path folder = canonical->parent_path();
  for (const auto& doc : files_) {
    if (!is_markdown_name(doc)) continue;
    if (doc.parent_path() == folder) return true;
    if (doc.parent_path() / (doc.stem().string() + ".assets") == folder) return true;
  }
  return false;
}

}  // namespace shell
