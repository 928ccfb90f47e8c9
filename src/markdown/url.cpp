#include "markdown/url.hpp"

#include "core/url.hpp"

namespace markdown::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The document's file URL. The bytes the parser would read as syntax ("%", "?", "#" and, in a
// file URL, "\") are escaped, so the URL names exactly this path.
core::Result<core::url::Url> file_url_of(std::string_view path) {
  std::string out = "file://";
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      case '\\': out += "%5C"; break;
      default: out += c;
    }
  }
  return core::url::parse(out);
}

}  // namespace

std::string without_tabs_and_newlines(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::optional<std::string> scheme_of(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') {
      std::string scheme;
      for (char x : s.substr(0, i)) scheme += lower(x);
      return scheme;
    }
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> serialize(std::string_view s) {
  auto parsed = core::url::parse(s);
  if (!parsed) return std::nullopt;
  return parsed->href();
}

std::optional<FileReference> resolve_file_reference(std::string_view href, std::string_view document_path) {
  auto base = file_url_of(document_path);
  if (!base) return std::nullopt;
  auto resolved = core::url::parse(href, &*base);
  // The parser turns "localhost" into the empty host of a file URL.
  if (!resolved || resolved->scheme != "file" || (resolved->host && !resolved->host->text.empty())) {
    return std::nullopt;
  }
  std::string path = core::url::percent_decode(resolved->pathname());
  if (path.find('\0') != std::string::npos) return std::nullopt;  // no file has such a name
  return FileReference{std::move(path), resolved->query.has_value()};
}

bool names_foreign_host(std::string_view href) {
  auto base = core::url::parse("file:///");
  auto resolved = core::url::parse(href, &*base);
  if (resolved) return resolved->host && !resolved->host->text.empty();
  // A host the parser refuses is no local file either.
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  return href.size() >= 2 && slash(href[0]) && slash(href[1]);
}

}  // namespace markdown::url
