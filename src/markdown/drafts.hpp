#pragma once
// Drafts: documents without a file of their own, kept as "<id>.md" (body) and "<id>.title" in the
// Markdown drafts folder. The first listing moves drafts an older version kept in the local store.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/store.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "markdown/host.hpp"
#include "records/api.hpp"

namespace markdown {

// 32 ASCII hex digits, either case.
core::Status validate_draft_id(std::string_view id);

// Writes the title, then the body; a new id (lower-case hex of 16 random bytes) without one.
core::Result<std::string> write_draft(const std::filesystem::path& folder, std::optional<std::string> id,
                                      const std::string& title, const std::string& body);

core::Result<std::string> save_markdown_draft(Host& host, std::optional<std::string> id, const std::string& title,
                                              const std::string& body);
core::Status delete_markdown_draft(Host& host, const std::string& id);
// Newest first. `store` is the local store, locked only while old records are moved.
core::Result<std::vector<records::MarkdownDraftEntry>> list_markdown_drafts(Host& host,
                                                                           core::Mutex<account::Store>& store);

}  // namespace markdown
