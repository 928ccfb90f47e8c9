#pragma once
// An asset table over packed files held in memory, for tests that serve pages without the
// embedded build.
#include <algorithm>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/pack/asset_pack.hpp"

namespace testing_support {

class MemoryTable {
 public:
  explicit MemoryTable(std::vector<shell::pack::PackedFile> files) : files_(std::move(files)), table_({}, nullptr) {
    std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (const auto& f : files_) {
      records_.push_back({f.path, blob_.size(), f.compressed.size(), f.size});
      blob_ += f.compressed;
    }
    table_ = shell::EmbeddedAssetTable(records_, reinterpret_cast<const unsigned char*>(blob_.data()));
  }
  const shell::EmbeddedAssetTable& table() const { return table_; }

 private:
  std::vector<shell::pack::PackedFile> files_;
  std::string blob_;
  std::vector<shell::AssetRecord> records_;
  shell::EmbeddedAssetTable table_;
};

}  // namespace testing_support
