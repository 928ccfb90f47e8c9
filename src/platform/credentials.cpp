/*
 * Stores credentials in the desktop's Secret Service through libsecret, as items keyed by service
 * and account attributes under one schema. get, set and remove run synchronously on the calling
 * thread and turn each GLib error into a CredentialError. D-Bus, I/O, locked and missing-object
 * errors become Unavailable. set refuses a secret whose UTF-16 size exceeds kMaxSecretUtf16Bytes
 * before it touches the store.
 */
#include "platform/credentials.hpp"

#include <libsecret/secret.h>


#include "core/text.hpp"

namespace platform {

// Counts UTF-16 code units (one below U+10000, two above) at two bytes each: "a€😀" is 1+1+2 units,
// so 8 bytes.
size_t utf16_length_bytes(std::string_view s) {
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = core::text::decode_utf8(s.substr(i), cp);
    if (n == 0) n = 1;  // not reachable for texts that came through JSON
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units * 2;
}

namespace {

const SecretSchema* schema() {
  // The attribute list ends at the null name; the function-local static is built once and shared
  // by every call.
  static const SecretSchema s = {
      "com.peldatrova.app.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Errors that mean no usable store is there: no session bus, no Secret Service, a locked
// collection that cannot be unlocked without a prompt.
bool means_unavailable(const GError* e) {
  if (!e) return false;
  // Any D-Bus or GIO error counts as unavailable, whatever its code.
  if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) return true;
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
  return false;
}

// Takes ownership of `e` and frees it; a null `e` gives `otherwise` with "unknown error".
CredentialError from_gerror(GError* e, CredentialError::Kind otherwise) {
  CredentialError out{means_unavailable(e) ? CredentialError::Unavailable : otherwise,
                      e && e->message ? e->message : "unknown error"};
  if (e) g_error_free(e);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  core::Result<std::optional<core::Secret>, CredentialError> get(std::string_view service,
                                                                  std::string_view account) override {
    std::string svc(service), acc(account);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", svc.c_str(), "account",
                                               acc.c_str(), nullptr);
    if (error) return core::Err{from_gerror(error, CredentialError::ReadFailed)};
    // No error and no value means no item matched: an empty optional, not an error.
    if (!value) return std::optional<core::Secret>{};
    std::optional<core::Secret> out(core::Secret{value});
    secret_password_free(value);  // wipes the library's copy
    return out;
  }

  core::Result<void, CredentialError> set(std::string_view service, std::string_view account,
                                          std::string_view secret) override {
    if (utf16_length_bytes(secret) > kMaxSecretUtf16Bytes) {
      return core::Err{CredentialError{CredentialError::SaveFailed, "the secret is too long to be stored"}};
    }
    std::string svc(service), acc(account);
    core::Secret copy(secret);
    // The item's label is "<account>.<service>": account "me" and service "mail" give "me.mail".
    std::string label = acc + "." + svc;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), copy.c_str(),
                                             nullptr, &error, "service", svc.c_str(), "account", acc.c_str(),
                                             nullptr);
    // A false result without a GError still fails, with the fallback message.
    if (error || !ok) return core::Err{from_gerror(error, CredentialError::SaveFailed)};
    return {};
  }

  core::Result<void, CredentialError> remove(std::string_view service, std::string_view account) override {
    std::string svc(service), acc(account);
    GError* error = nullptr;
    // Only a GError counts as failure here; clearing when no item matches is answered as success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    if (error) return core::Err{from_gerror(error, CredentialError::DeleteFailed)};
    return {};
  }
};

}  // namespace

// Each call gives a new, caller-owned store, while secret_service_store below answers one shared
// instance made on first use.
std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

CredentialStore& secret_service_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace platform
