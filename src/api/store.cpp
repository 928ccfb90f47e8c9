/*
 * Keeps the API tool's secrets in the platform credential store under kSecretService, and its
 * workspace JSON in a private api-client folder. Each secret operation first checks the key with
 * is_credential_id, then turns a store failure into one message through store_text. Loading reads
 * the file as UTF-8 text and parses it; a missing file gives success with no value rather than an
 * error. Saving serialises the value, enforces the 5 MiB limit, copies a damaged or newer stored
 * file aside as reason_to_keep decides, and then writes atomically with owner-only permissions.
 */
#include "api/store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/atomic_write.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/credentials.hpp"
#include "platform/folders.hpp"

namespace api {

namespace fs = std::filesystem;

namespace {

// The one workspace version this build writes and understands.
constexpr int64_t kWorkspaceVersion = 1;

// An Unavailable error ignores the prefix, so get, set and delete all report a missing store with
// the same message; any other kind puts the operation's prefix before the detail.
std::string store_text(const platform::CredentialError& e, std::string_view prefix) {
  if (e.kind == platform::CredentialError::Unavailable) return "无法访问系统凭据存储：" + e.detail;
  return std::string(prefix) + e.detail;
}

// Reads the whole file as bytes. A failed open or a bad stream gives the OS text for errno.
// Content that is not valid UTF-8 is rejected even when the read itself succeeded, so callers only
// ever parse text.
core::Result<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::err(core::text::os_error(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return core::err(core::text::os_error(errno));
  std::string s = text.str();
  if (!core::text::is_valid_utf8(s)) return core::err("stream did not contain valid UTF-8");
  return s;
}

// Why a stored file must not be replaced unseen: "damaged" (not JSON text), "newer" (a later
// version than ours), or none.
std::optional<std::string> reason_to_keep(const fs::path& path) {
  struct stat st {};
  // A file that stat cannot reach has nothing to keep, so the save goes ahead without a copy.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = read_text_file(path);
  // An unreadable or non-UTF-8 file counts as damaged, the same as text that fails to parse.
  if (!text) return "damaged";
  auto value = core::json::parse(*text);
  if (!value) return "damaged";
  // Only an object with a numeric version above kWorkspaceVersion is "newer". For example, version
  // 2 gives "newer", while version 1, a version given as the string "2", an array, or an object
  // without a version give none and are overwritten.
  if (value->is_object()) {
    auto it = value->find("version");
    if (it != value->end() && it->is_number() && it->get<double>() > kWorkspaceVersion) return "newer";
  }
  return std::nullopt;
}

}  // namespace

bool is_credential_id(std::string_view key) {
  // The chars are compared one by one, so any non-ASCII byte fails. For example, "openai:key_1"
  // passes, while an empty key, a 201-byte key, or a key with a space or '.' fails.
  if (key.empty() || key.size() > 200) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == ':';
    if (!ok) return false;
  }
  return true;
}

core::Result<std::optional<std::string>> get_api_secret(platform::CredentialStore& store, std::string_view key) {
  if (!is_credential_id(key)) return core::err("无效的凭据标识");
  auto r = store.get(kSecretService, key);
  if (!r) return core::err(store_text(r.error(), "无法读取受保护凭据："));
  // No entry in the store is a success with no value, kept apart from a read error.
  if (!*r) return std::optional<std::string>{};
  // Copies the secret out of the store's holder into a plain string for the caller.
  return std::optional<std::string>(std::string((*r)->view()));
}

core::Status set_api_secret(platform::CredentialStore& store, std::string_view key, std::string_view value) {
  if (!is_credential_id(key)) return core::err("无效的凭据标识");
  auto r = store.set(kSecretService, key, value);
  if (!r) return core::err(store_text(r.error(), "无法保存受保护凭据："));
  return {};
}

core::Status delete_api_secret(platform::CredentialStore& store, std::string_view key) {
  if (!is_credential_id(key)) return core::err("无效的凭据标识");
  auto r = store.remove(kSecretService, key);
  if (!r) return core::err(store_text(r.error(), "无法删除受保护凭据："));
  return {};
}

core::Result<fs::path> workspace_file_path(const fs::path& app_folder) {
  fs::path dir = app_folder / "api-client";
  // The private folder is created on every call, so even a load creates it; a failure here ends
  // both the load and the save.
  if (auto s = platform::create_private_dir(dir); !s) return core::err(s.error());
  return dir / "workspace.json";
}

core::Result<std::optional<core::json::Value>> load_api_workspace(const fs::path& app_folder) {
  auto path = workspace_file_path(app_folder);
  if (!path) return core::err(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::optional<core::json::Value>{};
  auto text = read_text_file(*path);
  if (!text) return core::err(text.error());
  auto value = core::json::parse(*text);
  // Unlike a save, where such a file only triggers a copy aside, a file that does not parse is an
  // error here.
  if (!value) return core::err("API 工作区文件已损坏：" + value.error());
  return std::optional<core::json::Value>(std::move(*value));
}

core::Status save_api_workspace(const fs::path& app_folder, const core::json::Value& workspace) {
  std::string text = core::json::to_indented(workspace);
  // The limit applies to the indented text that will be written, not to the size of the input
  // value.
  if (text.size() > kWorkspaceLimit) return core::err("API 工作区超过 5 MiB，无法保存");
  auto path = workspace_file_path(app_folder);
  if (!path) return core::err(path.error());
  if (auto why = reason_to_keep(*path)) {
    // Kept beside it under a name that says why and when, so nothing the user had is lost.
    fs::path aside = *path;
    // The copy is named after the file, for example workspace.json.newer-<unix millis>.
    aside += "." + *why + "-" + std::to_string(core::DateTime::now().unix_millis());
    std::error_code ec;
    fs::copy_file(*path, aside, fs::copy_options::overwrite_existing, ec);
    if (ec) return core::err("无法保留原有的 API 工作区文件：" + ec.message());
    // A failure to narrow the copy's permissions is not checked; the save continues.
    fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  return core::write_file_atomic(*path, text, 0600);
}

}  // namespace api
