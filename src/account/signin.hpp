#pragma once
// Signing in: unlock with a password-derived key, sign-up, e-mail sign-in and phone-code sign-in.
#include <cstdint>
#include <string>
#include <string_view>

#include "account/state.hpp"
#include "core/async/task.hpp"
#include "core/secret.hpp"
#include "records/account.hpp"

namespace account {

// Hex digits of either case to bytes, with the texts the user sees: "Odd number of digits",
// "Invalid character 'x' at position 5".
core::Result<std::string> decode_salt_hex(std::string_view text);

// Derives the keys from the password and the service's salt, logs in, takes the new session and
// sync key into memory only and pulls once. Result true.
core::async::Task<core::Result<bool>> unlock(State& state, std::string email, core::Secret password);
// Registers a fresh salt with the derived auth key; the new session and key live in memory only.
// Result: the new user id.
core::async::Task<core::Result<int64_t>> signup(State& state, std::string email, core::Secret password);
// The service checks the password; the session is stored (token in the credential store).
core::async::Task<core::Result<int64_t>> review_login(State& state, std::string email, core::Secret password);
core::async::Task<core::Result<records::SendCodeResp>> send_code(State& state, std::string phone);
core::async::Task<core::Result<int64_t>> verify_code(State& state, std::string phone, core::Secret code);

}  // namespace account
