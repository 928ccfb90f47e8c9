#pragma once
// Following a link clicked in a document: web and mail addresses go to the desktop's handler, a
// relative link to another Markdown document in the document's folder answers that document's path.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "markdown/host.hpp"

namespace markdown {

inline constexpr const char* kInvalidLink = "文档链接无效";

// None when the link went to the desktop's handler, else the linked document's path.
core::Result<std::optional<std::string>> markdown_open_link(Host& host, const std::optional<std::string>& source_path,
                                                            const std::string& href);
core::Result<std::string> resolve_document_link(const std::string& source_path, const std::string& href);

}  // namespace markdown
