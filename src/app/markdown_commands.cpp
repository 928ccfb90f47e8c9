// Wrappers of the Markdown tool's commands: open files, documents, links, drafts and images.
#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/file_scope.hpp"
#include "app/state.hpp"
#include "markdown/documents.hpp"
#include "markdown/drafts.hpp"
#include "markdown/images.hpp"
#include "markdown/links.hpp"
#include "markdown/open_files.hpp"

namespace app::cmd {

namespace {

// The running application as the Markdown commands see it.
class AppHost final : public markdown::Host {
 public:
  // Holds only a reference, so each wrapper builds it on its stack for the length of one
  // synchronous call.
  explicit AppHost(AppHandle& app) : app_(app) {}
  core::Result<std::filesystem::path> app_folder() override { return app_.app_local_data_dir(); }
  // Scope checks and additions go to the app's shared FileScope, so a file the Markdown code
  // allows here also becomes usable by the shell's file commands.
  bool in_scope(const std::filesystem::path& p) override { return app_.fs_scope().is_allowed(p); }
  core::Status allow_file(const std::filesystem::path& p) override { return app_.fs_scope().allow_file(p); }
  core::Status open_uri(std::string_view uri) override { return app_.open_uri(uri); }
  core::Status reveal(const std::filesystem::path& p) override { return app_.reveal_path(p); }

 private:
  AppHandle& app_;
};

// Success carries JSON null; a failure carries the error text as a JSON string.
Reply status_reply(const core::Status& r) { return r ? Reply::null() : Reply::error_text(r.error()); }

// Serializes the result value with the JSON library on success; errors take the same form as in
// status_reply.
template <class T>
Reply json_reply(const core::Result<T>& r) {
  return r ? Reply::success(core::json::to_text(*r)) : Reply::error_text(r.error());
}

}  // namespace

// A missing or null legacyPaths reaches the Markdown code as no list.
Reply list_markdown_open_files(Inputs& in) {
  AppHost host(in.app());
  auto legacy = in.optional_text_list("legacyPaths");
  return json_reply(markdown::list_markdown_open_files(host, legacy));
}

Reply remember_markdown_open_file(Inputs& in) {
  AppHost host(in.app());
  std::string path = in.text("path");
  return status_reply(markdown::remember_markdown_open_file(host, path));
}

Reply forget_markdown_open_file(Inputs& in) {
  AppHost host(in.app());
  std::string path = in.text("path");
  return status_reply(markdown::forget_markdown_open_file(host, path));
}

Reply reveal_markdown_open_file(Inputs& in) {
  AppHost host(in.app());
  std::string path = in.text("path");
  return status_reply(markdown::reveal_markdown_open_file(host, path));
}

Reply markdown_list_folder(Inputs& in) {
  AppHost host(in.app());
  std::string source = in.text("sourcePath");
  return json_reply(markdown::markdown_list_folder(host, source));
}

// expected is optional while body and overwrite are required, so an absent overwrite flag refuses
// the call instead of defaulting.
Reply markdown_write_file(Inputs& in) {
  AppHost host(in.app());
  std::string path = in.text("path");
  auto expected = in.optional_text("expected");
  std::string body = in.text("body");
  bool overwrite = in.flag("overwrite");
  return json_reply(markdown::markdown_write_file(host, path, expected, body, overwrite));
}

Reply markdown_move_file(Inputs& in) {
  AppHost host(in.app());
  std::string source = in.text("sourcePath");
  std::string target = in.text("targetPath");
  // Here expected is a required text, unlike in markdown_write_file.
  std::string expected = in.text("expected");
  return json_reply(markdown::markdown_move_file(host, source, target, expected));
}

// href is required, but sourcePath may be missing or null.
Reply markdown_open_link(Inputs& in) {
  AppHost host(in.app());
  auto source = in.optional_text("sourcePath");
  std::string href = in.text("href");
  return json_reply(markdown::markdown_open_link(host, source, href));
}

// The only Markdown wrapper that needs managed state; without it the call is refused before the
// local store is touched.
Reply list_markdown_drafts(Inputs& in) {
  AppHost host(in.app());
  auto& state = in.state();
  return json_reply(markdown::list_markdown_drafts(host, state.account.local_store));
}

// A missing or null draftId is passed on as none.
Reply save_markdown_draft(Inputs& in) {
  AppHost host(in.app());
  auto id = in.optional_text("draftId");
  std::string title = in.text("title");
  std::string body = in.text("body");
  return json_reply(markdown::save_markdown_draft(host, std::move(id), title, body));
}

Reply delete_markdown_draft(Inputs& in) {
  AppHost host(in.app());
  std::string id = in.text("draftId");
  return status_reply(markdown::delete_markdown_draft(host, id));
}

// The bytes and sourcePath are both optional here; whether one must be given is left to the
// Markdown code.
Reply save_markdown_image(Inputs& in) {
  AppHost host(in.app());
  auto document = in.optional_text("documentPath");
  std::string file_name = in.text("fileName");
  auto bytes = in.optional_byte_list("bytes");
  auto source = in.optional_text("sourcePath");
  return json_reply(markdown::save_markdown_image(host, document, file_name, bytes, source));
}

// hrefs must be a list of strings; any other element type refuses the whole call.
Reply markdown_prepare_images(Inputs& in) {
  AppHost host(in.app());
  auto source = in.optional_text("sourcePath");
  std::string target = in.text("targetPath");
  auto hrefs = in.text_list("hrefs");
  return json_reply(markdown::markdown_prepare_images(host, source, target, hrefs));
}

}  // namespace app::cmd
