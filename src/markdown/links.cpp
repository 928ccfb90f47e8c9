/*
 * Turns a clicked link into a hand-off to the desktop or into the path of a Markdown file under
 * the source's folder. markdown_open_link trims the link, strips tabs and newlines, and sends
 * http, https and mailto links to the host's opener. For links without a scheme it needs a saved
 * source that is in the open-files list. Then resolve_document_link resolves the link against the
 * canonical source path and checks the result, which the host is asked to allow.
 */
#include "markdown/links.hpp"


#include <cerrno>
#include <filesystem>

#include "markdown/helpers.hpp"
#include "markdown/open_files.hpp"
#include "markdown/url.hpp"

namespace markdown {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOnlyThisFolder = "只支持当前目录中的 Markdown 文档链接";

// Component by component, as a path prefix.
bool is_inside(const fs::path& path, const fs::path& folder) {
  // Compared per component: folder /a/b contains /a/b/c.md and /a/b/s/c.md but not /a/bc.md.
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

core::Result<std::string> resolve_document_link(const std::string& source_path, const std::string& href) {
  auto document = canonical_path(source_path);
  if (!document) return core::err(document.error());
  fs::path folder = document->parent_path();
  if (folder.empty() || folder == *document) return core::err("无法确定当前文档目录");
  // The link is resolved against the canonical path, so ".." segments count from the real folder,
  // not from a link to it.
  auto ref = url::resolve_file_reference(href, document->string());
  if (!ref) return core::err(kInvalidLink);
  if (ref->has_query) return core::err(kOnlyThisFolder);
  // Canonicalising the target resolves links, so a link inside the folder that points outside
  // fails is_inside.
  auto target = canonical_path(ref->path);
  if (!target) return core::err("链接指向的文档不存在");
  if (!is_inside(*target, folder) || !is_markdown_path(target->string()) || !is_existing_file(*target)) {
    return core::err(kOnlyThisFolder);
  }
  return target->string();
}

core::Result<std::optional<std::string>> markdown_open_link(Host& host, const std::optional<std::string>& source_path,
                                                            const std::string& raw_href) {
  std::string_view trimmed = trim_unicode_space(raw_href);
  // The length limit applies to the trimmed text, before tabs and newlines are removed.
  if (trimmed.empty() || trimmed.size() > kMaxPathBytes) return core::err(kInvalidLink);
  std::string href = url::without_tabs_and_newlines(trimmed);
  // Only a leading letter followed by "letters, digits, +, - or ." and then ":" counts as a
  // scheme; "notes.md" and "./a:b.md" have none and take the file route.
  if (auto scheme = url::scheme_of(href)) {
    if (*scheme != "http" && *scheme != "https" && *scheme != "mailto") return core::err("不支持此链接类型");
    auto serialized = url::serialize(href);
    if (!serialized) return core::err(kInvalidLink);
    if (auto s = host.open_uri(*serialized); !s) return core::err(s.error());
    return std::optional<std::string>();
  }
  // A file URL naming another machine is refused before anything is looked up.
  if (url::names_foreign_host(href)) return core::err(kInvalidLink);
  if (!source_path) return core::err("请先保存文档，再打开相对文档链接");
  auto file = open_files_path(host);
  if (!file) return core::err(file.error());
  auto list = load_open_files(*file);
  if (!list) return core::err(list.error());
  if (!contains(*list, *source_path)) return core::err("请先通过 Markdown 工具打开源文档");
  auto resolved = resolve_document_link(*source_path, href);
  if (!resolved) return core::err(resolved.error());
  if (auto s = host.allow_file(*resolved); !s) return core::err(s.error());
  return std::optional<std::string>(std::move(*resolved));
}

}  // namespace markdown
