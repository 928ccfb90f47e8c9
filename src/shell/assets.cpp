/*
 * Serves the embedded front end. A request path is normalised, tried against a short list of
 * candidate entries, decompressed and given a content type. EmbeddedAssetTable::find
 * binary-searches the path-sorted records, and get decompresses one record from the shared blob.
 * serve_asset chains percent_decode, the table and mime_type. The type comes from the byte
 * signature for non-text names and otherwise from the lower-cased extension.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace shell {

namespace {

bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Only the last path segment counts: "/a.b/c" has no extension, and "/img/Logo.PNG" gives "png". A
// dot at the start of the name, as in ".env", also yields none.
std::string lower_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Checks run in order and the first match wins. The WEBP and AVIF checks read bytes 8 to 11, hence
// the 12-byte minimum, and BMP needs 14 bytes. An empty result means no signature matched.
std::string_view sniff(std::string_view c) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(c, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(c, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(c, "GIF87a"sv) || starts_with_bytes(c, "GIF89a"sv)) return "image/gif";
  if (c.size() >= 12 && starts_with_bytes(c, "RIFF"sv) && c.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (c.size() >= 12 && c.substr(4, 4) == "ftyp"sv && (c.substr(8, 4) == "avif"sv || c.substr(8, 4) == "avis"sv))
    return "image/avif";
  if (starts_with_bytes(c, "BM"sv) && c.size() >= 14) return "image/bmp";
  if (starts_with_bytes(c, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(c, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(c, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(c, "\x00\x01\x00\x00"sv) || starts_with_bytes(c, "true"sv)) return "font/ttf";
  if (starts_with_bytes(c, "OTTO"sv)) return "font/otf";
  if (starts_with_bytes(c, "%PDF-"sv)) return "application/pdf";
  if (starts_with_bytes(c, "\x00" "asm"sv)) return "application/wasm";
  return {};
}

struct ExtensionType {
  std::string_view ext;
  std::string_view mime;
};

constexpr std::array<ExtensionType, 26> kByExtension{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"xml", "application/xml"},
    {"csv", "text/csv"},
    {"wasm", "application/wasm"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
}};

}  // namespace

// lower_bound needs the records sorted by path in byte order, the order string_view comparison
// uses; an unsorted table makes lookups miss.
const AssetRecord* EmbeddedAssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), path,
                             [](const AssetRecord& r, std::string_view p) { return r.path < p; });
  if (it == records_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  const AssetRecord* r = find(path);
  if (!r) return std::nullopt;
  // The buffer is sized from the recorded size. A decoder failure, or a result of any other
  // length, yields none instead of a part-filled string.
  std::string out(r->size, '\0');
  size_t out_size = out.size();
  auto status = BrotliDecoderDecompress(r->compressed_size, blob_ + r->offset, &out_size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != r->size) return std::nullopt;
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the '%', so "%4" at the end, or "%zz", is copied byte
    // for byte. A decoded byte is not decoded again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string mime_type(std::string_view path, std::string_view content) {
  std::string ext = lower_extension(path);
  // Text files by name: a script or a style sheet has no signature to tell it by.
  static constexpr std::array<std::string_view, 13> kText{"html", "htm", "js", "mjs", "css", "json", "map",
                                                          "webmanifest", "svg", "txt", "md", "xml", "csv"};
  bool text_name = std::find(kText.begin(), kText.end(), ext) != kText.end();
  // Outside the text names, the signature beats the extension. A file named photo.png holding JPEG
  // bytes is served as image/jpeg, and a name without extension holding a PDF gets
  // application/pdf.
  if (!text_name) {
    if (auto sniffed = sniff(content); !sniffed.empty()) return std::string(sniffed);
  }
  for (const auto& e : kByExtension) {
    if (e.ext == ext) return std::string(e.mime);
  }
  return "application/octet-stream";
}

core::Result<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view url_path) {
  // The query or fragment is cut before decoding, so an encoded "%3F" stays part of the path. For
  // example, "/docs/?tab=1" becomes "/docs" and is tried as "/docs", "/docs.html",
  // "/docs/index.html" and "/index.html". "/" becomes "index.html" and then "/index.html".
  std::string_view raw = url_path.substr(0, url_path.find_first_of("?#"));
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    // The first entry present answers even if it cannot be decompressed; that is an error, with no
    // fall back to the later candidates.
    if (!table.contains(candidate)) continue;
    auto body = table.get(candidate);
    if (!body) return core::err("asset " + candidate + " cannot be decompressed");
    std::string mime = mime_type(candidate, *body);
    return ServedAsset{candidate, std::move(*body), std::move(mime)};
  }
  return core::err("asset not found: " + path);
}

}  // namespace shell
