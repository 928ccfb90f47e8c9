#pragma once
// Writing a document only when the disk still holds what the page last saw, moving it with its
// asset folder (and undoing exactly what was done), and listing the documents beside it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"
#include "markdown/host.hpp"
#include "markdown/open_files.hpp"

namespace markdown {

// Documents larger than this are not read whole (the expected-content check answers false).
inline constexpr size_t kMaxDocumentBytes = 64 * core::kMiB;
// More Markdown files than this in one folder are not listed.
inline constexpr size_t kMaxFolderFiles = 500;

// A document's text, or the system's text of why it cannot be read as UTF-8.
core::Result<std::string> read_document(const std::filesystem::path& path);

core::Result<bool> markdown_write_file(Host& host, const std::string& path, const std::optional<std::string>& expected,
                                       const std::string& body, bool overwrite);

// What a move did, so that undoing it reverts exactly that.
struct MovedDocument {
  std::filesystem::path source, target;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> assets;  // moved from, to
  std::string original;  // the text before the move
  std::string written;   // the text now at the target
};

// Moves the document (and its asset folder) and rewrites its image links; none when the source
// no longer holds `expected`. Every failure leaves the disk as it was.
core::Result<std::optional<MovedDocument>> move_document(const std::filesystem::path& source,
                                                         const std::filesystem::path& target, const std::string& expected);
// Renames back what the move renamed and writes the original text back at the source.
core::Status undo_move(const MovedDocument& moved);

using SaveList = std::function<core::Status(OpenFiles&)>;

core::Result<std::optional<std::string>> markdown_move_file(Host& host, const std::string& source_path,
                                                            const std::string& target_path, const std::string& expected,
                                                            const SaveList& save = save_open_files);

core::Result<std::vector<std::string>> markdown_list_folder(Host& host, const std::string& source_path);

}  // namespace markdown
