#pragma once
// The front end carried inside the executable: every file of the built pages, compressed with
// brotli at build time, looked up by its path and decompressed per request.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace shell {

// One file: its path ("/index.html") and where its compressed bytes lie in the blob.
struct AssetRecord {
  std::string_view path;
  uint64_t offset;
  uint64_t compressed_size;
  uint64_t size;
};

class EmbeddedAssetTable {
 public:
  // `records` sorted by path (byte order); `blob` holds the compressed contents.
  EmbeddedAssetTable(std::span<const AssetRecord> records, const unsigned char* blob)
      : records_(records), blob_(blob) {}

  // The decompressed content of exactly this path, or none.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  std::span<const AssetRecord> entries() const { return records_; }
  // Hashes for a content-security policy: none, as the pages are served without one.
  std::span<const std::string_view> script_csp_hashes() const { return {}; }
  std::span<const std::string_view> style_csp_hashes() const { return {}; }

 private:
  const AssetRecord* find(std::string_view path) const;
  std::span<const AssetRecord> records_;
  const unsigned char* blob_;
};

// The table built into this executable.
const EmbeddedAssetTable& embedded_assets();

struct ServedAsset {
  std::string path;  // the entry that answered
  std::string body;
  std::string mime;
};

// Serves one request path of the application's page origin: the path without its query, one
// trailing "/" dropped, percent-decoded; an unknown path falls back to "<path>.html",
// "<path>/index.html" and then "/index.html". Fails only when even the page is missing.
core::Result<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view url_path);

// The content type: from the content's signature for pictures and fonts, else from the name.
std::string mime_type(std::string_view path, std::string_view content);

// Percent-decoding; an invalid escape stays as written.
std::string percent_decode(std::string_view s);

}  // namespace shell
