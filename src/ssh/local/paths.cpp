/*
 * Validates local paths and names for transfers: folders are canonicalized with realpath, upload
 * selections are resolved name by name inside such a folder with lstat, and remote names are
 * screened before they become local file names. Each check returns at the first failure, so one
 * bad name rejects the whole request.
 */
#include "ssh/local/paths.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/text.hpp"
#include "ssh/sftp/paths.hpp"

namespace ssh::local {

namespace fs = std::filesystem;

core::Result<fs::path, LocalFileError> canonical_local_directory(const fs::path& path) {
  char resolved[PATH_MAX];
  // realpath resolves links and dot components; stat then follows any link, so the result must be
  // a real folder.
  if (!::realpath(path.c_str(), resolved)) return core::Err{LocalFileError::Io};
  struct stat st {};
  if (::stat(resolved, &st) != 0) return core::Err{LocalFileError::Io};
  if (!S_ISDIR(st.st_mode)) return core::Err{LocalFileError::NotDirectory};
  return fs::path(resolved);
}

core::Result<void, LocalFileError> validate_local_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return core::Err{LocalFileError::InvalidName};
  // The explicit three-character view keeps NUL in the set of refused characters.
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) {
    return core::Err{LocalFileError::InvalidName};
  }
  if (!core::text::is_valid_utf8(name)) return core::Err{LocalFileError::InvalidName};
  return {};
}

core::Result<std::vector<fs::path>, LocalFileError> resolve_local_selection(const fs::path& directory,
                                                                            const std::vector<std::string>& names) {
  // The count is checked before any disk access; zero names is refused like more than 100.
  if (names.empty() || names.size() > 100) return core::Err{LocalFileError::BatchLimit};
  auto dir = canonical_local_directory(directory);
  if (!dir) return core::Err{dir.error()};
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    if (auto ok = validate_local_name(name); !ok) return core::Err{ok.error()};
    fs::path p = *dir / name;
    struct stat st {};
    // lstat does not follow links, so a named link is refused as not regular.
    if (::lstat(p.c_str(), &st) != 0) return core::Err{LocalFileError::Io};
    // A FIFO, socket or device would block or never end when read as a file.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return core::Err{LocalFileError::NotRegular};
    out.push_back(std::move(p));
  }
  return out;
}

core::Result<void, transfer::TransferError> validate_download_name(std::string_view name) {
  const auto refused = core::Err{transfer::TransferError::of(transfer::TransferError::Kind::InvalidName)};
  if (name.empty() || name.size() > kMaxDownloadName || name == "." || name == "..") return refused;
  if (name.find_first_of("/\\") != std::string_view::npos) return refused;
  if (sftp::has_control_or_bad_utf8(name)) return refused;
  // The stem is the part before the first dot, upper-cased in ASCII only: "con.txt" gives "CON"
  // and "Lpt3.log" gives "LPT3", both refused, while "console" and "COM0" pass.
  std::string stem(name.substr(0, name.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  static constexpr std::array<std::string_view, 4> kDevices{"CON", "PRN", "AUX", "NUL"};
  if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end()) return refused;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
    return refused;
  }
  // Checked whatever the stem, so "name." or "name " is refused.
  if (name.back() == ' ' || name.back() == '.') return refused;
  if (name.find_first_of("<>:\"|?*") != std::string_view::npos) return refused;
  return {};
}

}  // namespace ssh::local
