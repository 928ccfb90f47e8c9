/*
 * Path, text and file helpers for the Markdown code: recognising Markdown paths, deriving asset
 * folder names, trimming and slugging UTF-8 text, ordering drafts, and POSIX wrappers that turn
 * errno into error text.
 */
#include "markdown/helpers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/text.hpp"
#include "core/time.hpp"

namespace markdown {

namespace fs = std::filesystem;

namespace {

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only A to Z are folded, so every other byte must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool is_markdown_path(std::string_view path) {
  if (path.size() > kMaxPathBytes || path.empty() || path.front() != '/') return false;
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  // ".", "..", ".md" alone and names without a dot have no extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  std::string_view ext = name.substr(dot + 1);
  if (!core::text::is_valid_utf8(ext)) return false;
  return ascii_equal_ignoring_case(ext, "md") || ascii_equal_ignoring_case(ext, "markdown") ||
         ascii_equal_ignoring_case(ext, "mdown");
}

std::string stem_text(const fs::path& path) { return core::text::utf8_lossy(path.stem().string()); }

std::string asset_folder_name(const fs::path& document) { return stem_text(document) + ".assets"; }

// For example /docs/a.md gives /docs/a.assets.
fs::path asset_folder_of(const fs::path& document) { return document.parent_path() / asset_folder_name(document); }

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  // From the front, one character at a time.
  while (!s.empty()) {
    char32_t cp = 0;
    size_t n = core::text::decode_utf8(s, cp);
    // A byte that does not decode (n is 0) stops trimming, so invalid text at the front stays.
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  // From the back: find the start of the last character.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    char32_t cp = 0;
    size_t n = core::text::decode_utf8(s.substr(start), cp);
    // If the decoded length does not reach the end, the tail is not one whole character and
    // trimming stops.
    if (n != s.size() - start || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string slug_file_stem(std::string_view stem) {
  std::string out;
  while (!stem.empty()) {
    char32_t cp = 0;
    size_t n = core::text::decode_utf8(stem, cp);
    // An undecodable byte is consumed alone and becomes '_' like any other character that is not
    // kept.
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    stem.remove_prefix(n);
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' || cp == '_';
    // For example "My note!" gives "My-note_": white space becomes '-', other characters '_', one
    // per code point.
    out += keep ? static_cast<char>(cp) : is_unicode_space(cp) ? '-' : '_';
  }
  return out;
}

std::string join_with_slash(std::string folder, std::string_view name) {
  folder += '/';
  folder += name;
  return folder;
}

std::string to_forward_slashes(const fs::path& folder, std::string name) {
  std::string joined = core::text::utf8_lossy((folder / name).string());
  std::replace(joined.begin(), joined.end(), '\\', '/');
  return joined;
}

std::string untitled_draft_title() { return "未命名草稿"; }

std::string string_or_empty(const core::Result<std::string>& r) { return r ? *r : std::string(); }

void sort_markdown_drafts(std::vector<records::MarkdownDraftEntry>& drafts) {
  auto text = [](const records::MarkdownDraftEntry& e) {
    return e.updated_at ? core::format_rfc3339(*e.updated_at, core::UtcSuffix::Numeric) : std::string();
  };
  std::vector<std::pair<std::string, records::MarkdownDraftEntry>> keyed;
  keyed.reserve(drafts.size());
  for (auto& d : drafts) keyed.emplace_back(text(d), std::move(d));
  // Keys compare as text, greatest first; a draft without a time has an empty key and comes last,
  // and equal keys keep their listing order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  drafts.clear();
  for (auto& [_, d] : keyed) drafts.push_back(std::move(d));
}

std::string io_error(int errnum) { return core::text::os_error(errnum); }

bool is_existing_file(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts here, while exists_no_follow uses lstat
  // and sees a dangling link.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

core::Result<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  // With a null buffer realpath allocates the result, which is freed once copied into the path.
  if (!resolved) return core::err(io_error(errno));
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

core::Status create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return core::err(io_error(ec.value()));
  return {};
}

core::Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL or ENOSYS means the flag is not supported; then existence is checked and a plain rename
  // is used.
  if (errno != EINVAL && errno != ENOSYS) return core::err(io_error(errno));
  // A file system without the flag: check, then rename.
  if (exists_no_follow(to)) return core::err(io_error(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return core::err(io_error(errno));
  return {};
}

}  // namespace markdown
