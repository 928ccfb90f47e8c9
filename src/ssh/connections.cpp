/*
 * Validates, stores and looks up the SSH tool's saved connections, kept as a versioned JSON file
 * under the application folder. Reading bounds the file size, parses it, checks its version and
 * validates every entry. Writing validates a copy, encodes it, sets a damaged file aside and
 * replaces the file. `upsert_connection` merges one edited connection into a list and decides
 * whether its saved-credential flag survives. A process-wide lock serialises the read-modify-write
 * sequences in `load_connection` and `mark_credential_saved`.
 */
#include "ssh/connections.hpp"

#include <set>

#include "ssh/files.hpp"
#include "ssh/text_rules.hpp"

namespace ssh {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPathBytes = 4096;

// 1 to `max` bytes, no white space at either end, no control character.
bool check_text_field(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  auto s = text_rules::scan(text);
  return s.valid_utf8 && !s.white_space_at_ends && !s.any_control;
}

// True for empty text as well, because the loop never runs. Invalid UTF-8 is not blank, so such a
// name goes on to fail the name check.
bool blank(std::string_view text) {
  auto s = text_rules::scan(text);
  if (!s.valid_utf8) return false;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t n = core::text::decode_utf8(text.substr(i), cp);
    if (!text_rules::is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

bool valid_remote_start(const std::string& p) {
  if (p.empty() || p.size() > kMaxPathBytes) return false;
  // Absolute, "~" or "~/…" only: "~user" and "docs" are refused.
  if (!(p[0] == '/' || p == "~" || p.starts_with("~/"))) return false;
  return !records::has_control_char(p);
}

std::string write_failure_text(const files::WriteFailure& f) {
  switch (f.step) {
    case files::WriteFailure::NoParent: return "SSH 连接文件路径无效";
    case files::WriteFailure::CreateFolder: return "无法创建 SSH 数据目录：" + f.os_text;
    case files::WriteFailure::CreateTemp: return "无法创建 SSH 临时文件：" + f.os_text;
    case files::WriteFailure::Write: return "无法写入 SSH 连接文件：" + f.os_text;
    case files::WriteFailure::Sync: return "无法同步 SSH 连接文件：" + f.os_text;
    case files::WriteFailure::Replace: return "无法替换 SSH 连接文件：" + f.os_text;
  }
  // Reached only for a step value outside the listed cases; it then shows the system text alone.
  return f.os_text;
}

}  // namespace

core::CommandError config_error(std::string context) { return core::CommandError::make("config", std::move(context)); }

core::Result<void, core::CommandError> require_ssh_window(std::string_view label) {
  if (label != kSshWindowLabel) return core::Err{config_error("SSH 命令只能从 SSH 工具窗口调用")};
  return {};
}

core::Result<core::Uuid, core::CommandError> parse_connection_id(std::string_view text) {
  auto id = core::Uuid::parse(text);
  if (!id) return core::Err{config_error("无效的连接 ID")};
  return *id;
}

core::CommandError connection_not_found_error() { return config_error("连接不存在"); }

core::Result<fs::path, core::CommandError> connections_file_path(const core::Result<fs::path>& app_folder) {
  if (!app_folder) return core::Err{config_error(app_folder.error())};
  return *app_folder / "ssh" / "connections.json";
}

// Takes the connection by reference because a blank name is filled in, so "  " with user "u" and
// host "h" becomes "u@h".
core::Status validate_connection(SshConnection& c) {
  if (c.id.is_nil()) return core::err("无效的连接 ID");
  // Beyond the common field rules, a host may contain no white space anywhere.
  if (!check_text_field(c.host, 255) || text_rules::scan(c.host).any_white_space) return core::err("无效的 SSH 主机");
  if (!check_text_field(c.username, 128)) return core::err("无效的 SSH 用户名");
  if (blank(c.name)) c.name = c.username + "@" + c.host;
  if (!check_text_field(c.name, 256)) return core::err("无效的 SSH 连接名称");
  if (c.port == 0) return core::err("SSH 端口必须在 1 到 65535 之间");
  if (c.connect_timeout_ms < 1000 || c.connect_timeout_ms > 60000) return core::err("SSH 连接超时必须在 1 到 60 秒之间");
  // PrivateKey requires an absolute key path, and Password must carry none.
  if (c.auth == records::SshAuth::PrivateKey && !c.private_key_path) return core::err("请选择私钥文件");
  if (c.auth == records::SshAuth::Password && c.private_key_path) return core::err("密码认证不能指定私钥路径");
  if (c.auth == records::SshAuth::PrivateKey) {
    const std::string& p = *c.private_key_path;
    if (p.empty() || p[0] != '/' || p.size() > kMaxPathBytes) return core::err("无效的私钥路径");
  }
  if (c.initial_remote_path && !valid_remote_start(*c.initial_remote_path)) return core::err("无效的初始远程目录");
  return {};
}

core::Status validate_connection_list(ConnectionList& list) {
  // The count cap is checked before any entry, and checking stops at the first invalid entry or
  // repeated id.
  if (list.size() > kMaxConnections) return core::err("SSH 连接数量超过 200 个");
  std::set<core::Uuid> seen;
  for (auto& c : list) {
    if (auto s = validate_connection(c); !s) return s;
    if (!seen.insert(c.id).second) return core::err("SSH 连接 ID 重复");
  }
  return {};
}

core::Result<ConnectionList> read_connections_file(const fs::path& path) {
  auto bytes = files::read_bounded(path, kMaxConnectionFileBytes);
  if (!bytes) {
    if (bytes.error().too_large) return core::err("SSH 连接文件超过 2 MiB");
    return core::err("无法读取 SSH 连接文件：" + bytes.error().os_text);
  }
  // When read_bounded yields no content, the result is an empty list rather than an error.
  if (!*bytes) return ConnectionList{};
  auto file = records::parse_connection_file(**bytes);
  if (!file) return core::err("SSH 连接文件格式无效：" + file.error());
  if (file->version != 1) return core::err("不支持的 SSH 连接文件版本");
  if (auto s = validate_connection_list(file->connections); !s) return core::err(s.error());
  return std::move(file->connections);
}

core::Status write_connections_file(const fs::path& path, const ConnectionList& list) {
  // Validation may fill in names, so it runs on a copy and the written text includes those names.
  ConnectionList copy = list;
  if (auto s = validate_connection_list(copy); !s) return s;
  auto text = files::versioned_file_text("connections", copy.size(), [&](std::string& out, size_t i) {
    return records::write_ssh_connection_indented(out, copy[i], 2);
  });
  if (!text) return core::err("无法编码 SSH 连接文件：" + text.error());
  if (text->size() > kMaxConnectionFileBytes) return core::err("SSH 连接文件超过 2 MiB");
  if (path.parent_path().empty()) return core::err("SSH 连接文件路径无效");
  // A current file that fails to read, parse or validate is set aside before it is overwritten.
  if (auto old = read_connections_file(path); !old) files::keep_damaged_aside(path);
  if (auto w = files::replace_file(path, *text); !w) return core::err(write_failure_text(w.error()));
  return {};
}

const SshConnection* find_connection_by_id(const ConnectionList& list, const core::Uuid& id) {
  for (const auto& c : list) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

SshConnection* find_connection_by_id(ConnectionList& list, const core::Uuid& id) {
  // The const overload does the search; casting away const is sound here because `list` itself is
  // not const.
  return const_cast<SshConnection*>(find_connection_by_id(static_cast<const ConnectionList&>(list), id));
}

core::Result<Upserted> upsert_connection(ConnectionList stored, SshConnection c) {
  if (auto s = validate_connection(c); !s) return core::err(s.error());
  SshConnection* old = find_connection_by_id(stored, c.id);
  // The caller's flag is ignored. It stays set only if a stored entry with the same id had the
  // same auth kind and was saved, so switching from Password to PrivateKey clears it.
  c.credential_saved = old && old->auth == c.auth && old->credential_saved;
  if (old) {
    *old = c;
  } else {
    stored.push_back(c);
  }
  // The whole list is validated again, so an added entry is still held to the count cap.
  if (auto s = validate_connection_list(stored); !s) return core::err(s.error());
  return Upserted{std::move(stored), std::move(c)};
}

SshConnection copy_with_new_id(const SshConnection& c) {
  SshConnection copy = c;
  // A fresh id, with the credential flag and last-used time cleared, because neither belongs to
  // the copy.
  copy.id = core::Uuid::new_v4();
  copy.credential_saved = false;
  copy.last_used_at.reset();
  return copy;
}

core::Mutex<ConnectionsFileTag>& ssh_connections_lock() {
  // A function-local static is built once on first use, and that start-up is thread-safe.
  static core::Mutex<ConnectionsFileTag> lock;
  return lock;
}

core::Result<ConnectionsGuard, core::CommandError> lock_connections() {
  auto guard = ssh_connections_lock().lock_unpoisoned();
  if (!guard) return core::Err{config_error("SSH 配置锁不可用")};
  return std::move(*guard);
}

core::Result<SshConnection, core::CommandError> load_connection(const fs::path& path, const core::Uuid& id) {
  auto guard = lock_connections();
  if (!guard) return core::Err{guard.error()};
  auto list = read_connections_file(path);
  if (!list) return core::Err{config_error(list.error())};
  const SshConnection* c = find_connection_by_id(*list, id);
  if (!c) return core::Err{config_error("SSH 连接不存在")};
  return *c;
}

core::Result<void, core::CommandError> mark_credential_saved(const fs::path& path, const core::Uuid& id) {
  auto guard = lock_connections();
  if (!guard) return core::Err{guard.error()};
  auto list = read_connections_file(path);
  if (!list) return core::Err{config_error(list.error())};
  SshConnection* c = find_connection_by_id(*list, id);
  // An unknown id or an already saved flag succeeds without writing the file.
  if (!c || c->credential_saved) return {};
  c->credential_saved = true;
  if (auto s = write_connections_file(path, *list); !s) return core::Err{config_error(s.error())};
  return {};
}

}  // namespace ssh
