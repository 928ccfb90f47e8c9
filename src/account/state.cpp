#include "account/state.hpp"

#include "platform/credentials.hpp"

namespace account {

State::State(Store store, std::string api_base_url, core::Mutex<bool>& signed_in_flag,
             platform::CredentialStore& credential_store)
    : local_store(std::move(store)),
      signed_in(signed_in_flag),
      credentials(credential_store),
      configured_api_base_url(std::move(api_base_url)) {
  ApiSession session{configured_api_base_url, std::nullopt};
  // A token that cannot be read leaves the session signed out; nothing is reported.
  auto token = load_session_token(*local_store.lock(), credentials);
  if (token && *token) session.token = std::move(**token);
  *cloud_session.lock() = std::move(session);
}

core::Result<std::optional<core::Secret>> load_session_token(Store& store, platform::CredentialStore& credentials) {
  auto row = get_meta(store, kTokenAccount);
  if (!row) return core::err(row.error());
  std::optional<core::Secret> token;
  if (row->has_value()) {
    core::Secret legacy = core::Secret::take(**row);
    // The row goes only once the credential store holds the token; otherwise the move is tried
    // again at the next start.
    if (credentials.set(kTokenService, kTokenAccount, legacy.view())) (void)delete_meta(store, kTokenAccount);
    token = std::move(legacy);
  } else {
    auto entry = credentials.get(kTokenService, kTokenAccount);
    if (!entry) return core::err(entry.error().detail);
    if (*entry) token = std::move(**entry);
  }
  if (token && !is_header_safe_token(token->view())) return std::optional<core::Secret>{};
  return token;
}

}  // namespace account
