#pragma once
// Images pasted, dropped or picked into a document: stored in the document's asset folder (or, for
// a draft, in the drafts image folder) under a name that never replaces another image, and copied
// into a new document's asset folder when the document is saved elsewhere.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"
#include "markdown/host.hpp"
#include "records/api.hpp"

namespace markdown {

// More image links than this are not prepared in one call.
inline constexpr size_t kMaxImageHrefs = 200;
// Image files read from a path are read whole up to this size.
inline constexpr size_t kMaxImageFileBytes = 100 * core::kMiB;

// slug + "-" + milliseconds (+ "-" + n when `n` > 0) + "." + extension.
std::string image_file_name(const std::string& file_name, int64_t millis, unsigned n = 0);

// Writes `bytes` under a fresh name built from `file_name` in `folder`; answers the name used.
core::Result<std::string> store_image(const std::filesystem::path& folder, const std::string& file_name,
                                      std::string_view bytes, int64_t millis);

core::Result<std::string> save_markdown_image(Host& host, const std::optional<std::string>& document_path,
                                              const std::string& file_name, const std::optional<std::string>& bytes,
                                              const std::optional<std::string>& source_path);

core::Result<std::vector<records::PathPair>> copy_referenced_images(const std::filesystem::path& drafts_images,
                                                                    const std::optional<std::filesystem::path>& source,
                                                                    const std::filesystem::path& target,
                                                                    const std::vector<std::string>& hrefs);

core::Result<std::vector<records::PathPair>> markdown_prepare_images(Host& host,
                                                                     const std::optional<std::string>& source_path,
                                                                     const std::string& target_path,
                                                                     const std::vector<std::string>& hrefs);

}  // namespace markdown
