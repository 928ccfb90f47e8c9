// pelda-pack-assets OUT_DIR ROOT...: packs the built pages under the roots (later roots win) into
// the embedded asset table's blob and index sources.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "shell/pack/asset_pack.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR ROOT...\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> roots(argv + 2, argv + argc);
  auto files = shell::pack::pack_directories(roots, 9);
  if (!files) {
    std::fprintf(stderr, "pelda-pack-assets: %s\n", files.error().c_str());
    return 1;
  }
  std::filesystem::create_directories(argv[1]);
  if (auto s = shell::pack::write_outputs(*files, argv[1]); !s) {
    std::fprintf(stderr, "pelda-pack-assets: %s\n", s.error().c_str());
    return 1;
  }
  return 0;
}
