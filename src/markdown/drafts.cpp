/*
 * Keeps Markdown drafts as two owner-only files per id in the host's drafts folder. Listing first
 * moves draft records left in the local store into such files, then reads every "<id>.md" with a
 * valid id, pairs it with its title file and the body's modification time, and sorts the result.
 * Saving writes the title before the body; deleting removes whichever of the two files exist.
 */
#include "markdown/drafts.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/atomic_write.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "markdown/helpers.hpp"
#include "markdown/open_files.hpp"

namespace markdown {

namespace fs = std::filesystem;

namespace {

constexpr const char* kToolId = "markdown";
// A draft is a document the user typed: read whole up to this size.
constexpr size_t kMaxDraftBytes = 64 * core::kMiB;
// Drafts are the application's own files: private, and a link at their place is never followed.
constexpr mode_t kDraftMode = 0600;

core::Result<std::string> read_text(const fs::path& path) {
  auto text = core::read_regular_file(path, kMaxDraftBytes, core::LastLink::Refuse);
  if (!text) return text;
  if (!core::text::is_valid_utf8(*text)) return core::err("stream did not contain valid UTF-8");
  return text;
}

fs::path draft_file(const fs::path& folder, const std::string& id, const char* ext) {
  return folder / (id + "." + ext);
}

// Moves the store's old draft records into draft files; the records go only once all went through.
core::Status migrate_store_drafts(const fs::path& folder, core::Mutex<account::Store>& store) {
  // The store stays locked for the whole migration, so its records cannot change between copying
  // and deleting them.
  auto guard = store.lock();
  auto rows = account::records_of_tool(*guard, kToolId);
  if (!rows) return core::err(rows.error());
  for (const auto& row : *rows) {
    // Records marked deleted are not copied into files.
    if (row.deleted) continue;
    auto data = core::json::from_text<records::MarkdownDraftData>(row.data_json);
    if (!data) return core::err(data.error());
    // The record id becomes a file name, so it must pass the same 32-hex-digit check as any draft
    // id.
    if (auto s = validate_draft_id(row.record_id); !s) return s;
    fs::path body = draft_file(folder, row.record_id, "md");
    // With no body file yet, the record is written as a new draft under its own id.
    if (!exists_no_follow(body)) {
      if (auto w = write_draft(folder, row.record_id, data->title, data->body); !w) return core::err(w.error());
      continue;
    }
    auto existing = read_text(body);
    if (!existing) return core::err(existing.error());
    // A differing body stops the migration with both copies kept; matching content only gets its
    // title file rewritten.
    if (*existing != data->body) return core::err("旧文档与同名草稿内容不同，已保留两份数据");
    if (auto s = core::write_owned_file(draft_file(folder, row.record_id, "title"), data->title, kDraftMode); !s) {
      return s;
    }
  }
  // Reached only after every record went through; any earlier return leaves the records in the
  // store.
  return account::delete_tool_records(*guard, kToolId);
}

}  // namespace

core::Status validate_draft_id(std::string_view id) {
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](char c) { return core::hex_digit_value(c) >= 0; })) {
    return core::err("invalid markdown draft id");
  }
  return {};
}

core::Result<std::string> write_draft(const fs::path& folder, std::optional<std::string> id, const std::string& title,
                                      const std::string& body) {
  std::string draft_id = id ? std::move(*id) : core::random_hex(16);
  // A given id is checked before any folder or file is created.
  if (auto s = validate_draft_id(draft_id); !s) return core::err(s.error());
  if (auto s = create_folders(folder); !s) return core::err(s.error());
  if (auto s = core::write_owned_file(draft_file(folder, draft_id, "title"), title, kDraftMode); !s) {
    return core::err(s.error());
  }
  if (auto s = core::write_owned_file(draft_file(folder, draft_id, "md"), body, kDraftMode); !s) {
    return core::err(s.error());
  }
  return draft_id;
}

core::Result<std::string> save_markdown_draft(Host& host, std::optional<std::string> id, const std::string& title,
                                              const std::string& body) {
  auto folder = markdown_drafts_dir(host);
  if (!folder) return core::err(folder.error());
  return write_draft(*folder, std::move(id), title, body);
}

core::Status delete_markdown_draft(Host& host, const std::string& id) {
  auto folder = markdown_drafts_dir(host);
  if (!folder) return core::err(folder.error());
  if (auto s = validate_draft_id(id); !s) return s;
  for (const char* ext : {"md", "title"}) {
    fs::path p = draft_file(*folder, id, ext);
    if (!exists_no_follow(p)) continue;
    // ENOENT is tolerated because the file may vanish between the check and the unlink.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return core::err(io_error(errno));
  }
  return {};
}

core::Result<std::vector<records::MarkdownDraftEntry>> list_markdown_drafts(Host& host,
                                                                           core::Mutex<account::Store>& store) {
  auto folder = markdown_drafts_dir(host);
  if (!folder) return core::err(folder.error());
  if (auto s = migrate_store_drafts(*folder, store); !s) return core::err(s.error());

  folder = markdown_drafts_dir(host);
  if (!folder) return core::err(folder.error());
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) return core::err(io_error(errno));
  std::vector<records::MarkdownDraftEntry> drafts;
  std::optional<std::string> failure;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      // errno set after a null readdir is a read error; zero is the normal end of the folder.
      if (errno) failure = io_error(errno);
      break;
    }
    std::string name = entry->d_name;
    if (!name.ends_with(".md")) continue;
    std::string id = name.substr(0, name.size() - 3);
    // Names without 32 hex digits before ".md" are skipped, not treated as errors.
    if (!validate_draft_id(id)) continue;
    fs::path body_path = *folder / name;
    auto body = read_text(body_path);
    // An unreadable body ends the whole listing with its error, while a missing or unreadable
    // title falls back to the untitled title.
    if (!body) {
      failure = body.error();
      break;
    }
    auto title = read_text(draft_file(*folder, id, "title"));
    records::MarkdownDraftEntry draft{id, {title ? *title : untitled_draft_title(), std::move(*body)}, std::nullopt};
    struct stat st {};
    // lstat gives the body file's own time; if it fails the draft has no time and sorts last.
    if (::lstat(body_path.c_str(), &st) == 0) {
      draft.updated_at = core::DateTime{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    }
    drafts.push_back(std::move(draft));
  }
  ::closedir(dir);
  if (failure) return core::err(*failure);
  sort_markdown_drafts(drafts);
  return drafts;
}

}  // namespace markdown
