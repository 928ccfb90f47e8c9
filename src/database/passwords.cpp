#include "database/passwords.hpp"

#include <algorithm>

#include "platform/credentials.hpp"

namespace database {

namespace {

// The store's "cannot be reached" comes first; other failures take the operation's own prefix.
std::string failure_text(const platform::CredentialError& e, std::string_view prefix) {
  if (e.kind == platform::CredentialError::Unavailable) return "无法访问系统凭据存储：" + e.detail;
  return std::string(prefix) + e.detail;
}

}  // namespace

core::Status validate_credential_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 200 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':';
  });
  if (!ok) return core::err("无效的凭据标识");
  return {};
}

core::Result<std::optional<core::Secret>> get_database_password(platform::CredentialStore& store, std::string_view connection_id) {
  if (auto r = validate_credential_id(connection_id); !r) return core::err(r.error());
  auto got = store.get(kPasswordService, connection_id);
  if (!got) return core::err(failure_text(got.error(), "无法读取受保护凭据："));
  return std::move(*got);
}

core::Status set_database_password(platform::CredentialStore& store, std::string_view connection_id, std::string_view password) {
  if (auto r = validate_credential_id(connection_id); !r) return r;
  auto r = store.set(kPasswordService, connection_id, password);
  if (!r) return core::err(failure_text(r.error(), "无法保存受保护凭据："));
  return {};
}

core::Status delete_database_password(platform::CredentialStore& store, std::string_view connection_id) {
  if (auto r = validate_credential_id(connection_id); !r) return r;
  auto r = store.remove(kPasswordService, connection_id);
  if (!r) return core::err(failure_text(r.error(), "无法删除受保护凭据："));
  return {};
}

}  // namespace database
