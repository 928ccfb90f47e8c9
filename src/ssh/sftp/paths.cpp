/*
 * Enforces the rules for remote names and paths without asking the server. A name is one non-empty
 * component of bounded length, with no "/", no "." or "..", no control characters and valid UTF-8.
 * A path is absolute and bounded and is normalized by text alone. Joining and splitting build on
 * those checks.
 */
#include "ssh/sftp/paths.hpp"

#include <vector>

#include "core/text.hpp"

namespace ssh::sftp {

bool has_control_or_bad_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = core::text::decode_utf8(s.substr(i), cp);
    // decode_utf8 returns zero for an invalid sequence, and that counts as bad text.
    if (n == 0) return true;
    // This rejects the C0 controls, DEL, and the C1 controls.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
    i += n;
  }
  return false;
}

core::Result<void, SftpError> validate_remote_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxRemoteName || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || has_control_or_bad_utf8(name)) {
    return core::Err{SftpError::InvalidName};
  }
  return {};
}

core::Result<std::string, SftpError> normalize_remote_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRemotePath || path[0] != '/' || has_control_or_bad_utf8(path)) {
    return core::Err{SftpError::InvalidPath};
  }
  std::vector<std::string_view> kept;
  size_t i = 0;
  // The <= lets the piece after the last slash be handled. For example, "/a//./b/../c" gives the
  // pieces "", "a", "", ".", "b", "..", "c", which keep a and c and produce "/a/c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (piece == "..") {
      // A ".." at the root is dropped, so "/../a" becomes "/a". Symlinks are not taken into
      // account.
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    i = j + 1;
  }
  std::string out;
  for (auto k : kept) {
    out += '/';
    out += k;
  }
  if (out.empty()) out = "/";
  return out;
}

core::Result<std::string, SftpError> join_remote_path(std::string_view parent, std::string_view name) {
  if (auto ok = validate_remote_name(name); !ok) return core::Err{ok.error()};
  auto base = normalize_remote_path(parent);
  if (!base) return core::Err{base.error()};
  // The root case avoids producing "//name".
  if (*base == "/") return "/" + std::string(name);
  return *base + "/" + std::string(name);
}

core::Result<RemoteSplit, SftpError> split_remote_path(std::string_view path) {
  size_t slash = path.rfind('/');
  // A path with no slash or with a trailing slash, including "/" itself, yields InvalidName. The
  // input is not normalized here.
  if (slash == std::string_view::npos || slash + 1 == path.size()) return core::Err{SftpError::InvalidName};
  RemoteSplit s{slash == 0 ? std::string("/") : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
  return s;
}

}  // namespace ssh::sftp
