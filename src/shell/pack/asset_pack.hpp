#pragma once
// Building the embedded asset table from folders of built pages: each file compressed with
// brotli, all of them in one blob, and a small index that the executable is compiled with.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/assets.hpp"

namespace shell::pack {

struct PackedFile {
  std::string path;  // "/index.html"
  std::string compressed;
  uint64_t size = 0;
};

std::string compress(std::string_view bytes, int quality);

// Every regular file under the roots, by its path relative to its root; a later root's file
// replaces an earlier root's file of the same path. Sorted by path.
core::Result<std::vector<PackedFile>> pack_directories(const std::vector<std::filesystem::path>& roots, int quality);

// Writes `<dir>/assets.blob`, the assembler source that includes it and the index source that
// defines shell::embedded_assets().
core::Status write_outputs(const std::vector<PackedFile>& files, const std::filesystem::path& dir);

}  // namespace shell::pack
