#pragma once
// One request of the API tool: the input checked field by field, built, sent (redirects followed
// by us), and at most 5 MiB of the reply read into an ApiResponse. Every failure is one message.
#include <memory>
#include <string>

#include "api/http.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "records/api.hpp"

namespace api {

inline constexpr uint64_t kUploadLimit = 104'857'600;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kUserAgent = "Pelda-Trova/0.1";

// Runs the request. The token stops it at its next waiting point (a file read finishes in the
// background and is dropped; a transfer is dropped with its connection); the result then no
// longer matters.
core::async::Task<core::Result<records::ApiResponse>> execute_api_request(core::async::Runtime& rt,
                                                                          records::ApiRequestInput input,
                                                                          std::shared_ptr<CancelToken> token);

// Header rules: a name is one or more token characters; a value holds tabs and bytes from 0x20
// upwards except 0x7F.
bool is_token(std::string_view s);
bool is_header_value(std::string_view s);

}  // namespace api
