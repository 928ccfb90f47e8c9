#pragma once
// What the Markdown links need of URLs, on the project's URL parser: whether a link is absolute,
// the serialization of web and mail addresses, and a relative reference resolved against a
// document's file URL, as a browser resolves them.
#include <optional>
#include <string>
#include <string_view>

namespace markdown::url {

// ASCII tab and newline are dropped anywhere, as the URL parser does.
std::string without_tabs_and_newlines(std::string_view s);

// The lower-cased scheme when `s` starts with one ("scheme:"), else none (a relative reference).
std::optional<std::string> scheme_of(std::string_view s);

// The normalised serialization of an absolute URL; none when it does not parse.
std::optional<std::string> serialize(std::string_view s);

struct FileReference {
  std::string path;  // absolute, percent-decoded, dot segments removed
  bool has_query = false;
};
// `href` (no scheme) resolved against the folder of the document at `document_path`. A reference
// naming a host other than none or "localhost" fails (checked before anything is looked up).
std::optional<FileReference> resolve_file_reference(std::string_view href, std::string_view document_path);
// Only the host check of resolve_file_reference, for callers that must refuse before any file call.
bool names_foreign_host(std::string_view href);

}  // namespace markdown::url
