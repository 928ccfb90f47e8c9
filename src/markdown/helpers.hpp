#pragma once
// Small rules the Markdown commands share: which paths are documents, names beside a document,
// the texts of image links and of drafts, and errors as the pages show them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "records/api.hpp"

namespace markdown {

// Longer paths are never documents (4096 bytes is allowed).
inline constexpr size_t kMaxPathBytes = 4096;

// An absolute path of at most 4096 bytes whose file name has the extension md, markdown or mdown
// (ASCII letters in any case).
bool is_markdown_path(std::string_view path);

// The text of a file name's stem (without its last extension), invalid UTF-8 replaced.
std::string stem_text(const std::filesystem::path& path);
// "<stem>.assets": the folder beside a document that holds its images.
std::string asset_folder_name(const std::filesystem::path& document);
std::filesystem::path asset_folder_of(const std::filesystem::path& document);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
std::string_view trim_unicode_space(std::string_view s);

// ASCII letters, digits, "-" and "_" stay, white space becomes "-", anything else "_".
std::string slug_file_stem(std::string_view stem);

// folder + "/" + name, byte for byte.
std::string join_with_slash(std::string folder, std::string_view name);
// The folder joined with the name, as text with every backslash turned into "/".
std::string to_forward_slashes(const std::filesystem::path& folder, std::string name);
// The title of a draft whose title file cannot be read.
std::string untitled_draft_title();
std::string string_or_empty(const core::Result<std::string>& r);
// Stable, by `updated_at` text (bytes), largest first.
void sort_markdown_drafts(std::vector<records::MarkdownDraftEntry>& drafts);

// The system's text for an error number, as every file failure is answered.
std::string io_error(int errnum);

// stat() that follows links: whether an existing regular file is there.
bool is_existing_file(const std::filesystem::path& path);
// Whether anything is there, a dangling link included.
bool exists_no_follow(const std::filesystem::path& path);

// The path with every link resolved (realpath), or the system's text.
core::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Creates a folder and its missing parents.
core::Status create_folders(const std::filesystem::path& path);

// Renames without replacing anything at `to`.
core::Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace markdown
