#pragma once
// The cloud service client: where the service is, the headers every request carries, the bearer
// token, the endpoint table, and how a reply becomes a value or an error text. Requests block;
// callers run them on the runtime's blocking pool.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/version.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace account {

inline constexpr std::string_view kClientPlatform = "linux";
inline constexpr std::string_view kClientVersion = core::kAppVersion;

// The base URL the build was configured with, or PELDA_API_BASE_URL when that is set.
std::string configured_api_base_url();

struct ApiSession {
  std::string api_base_url;
  std::optional<core::Secret> token;
  ApiSession clone() const;
};

// A token is put into a header only when it is visible ASCII (no spaces, no line breaks).
bool is_header_safe_token(std::string_view token);

enum class Bearer {
  Never,      // sign-in requests
  Required,   // the generic request: "401" without a token, no request made
  Always,     // sync: "Bearer " with an empty token when there is none
  IfPresent,  // feedback: no authorization header without a token
};

struct Endpoint {
  std::string_view method;
  std::string_view path;  // the messages paths get their id or offset appended by the caller
  Bearer bearer;
  std::chrono::seconds timeout;  // 0: no limit
  bool follow_redirects;
  std::string_view failure_prefix;  // typed requests: "push failed: "
};

namespace endpoints {
using std::chrono::seconds;
inline constexpr Endpoint salt{"POST", "/accounts/salt", Bearer::Never, seconds(0), true, "get_salt failed: "};
inline constexpr Endpoint login{"POST", "/accounts/login", Bearer::Never, seconds(0), true, "login failed: "};
inline constexpr Endpoint signup{"POST", "/accounts/signup", Bearer::Never, seconds(0), true, "signup failed: "};
inline constexpr Endpoint review_login{"POST", "/accounts/review-login", Bearer::Never, seconds(15), true,
                                       "review login failed: "};
inline constexpr Endpoint send_code{"POST", "/accounts/send_code", Bearer::Never, seconds(20), true,
                                    "send_code failed: "};
inline constexpr Endpoint verify{"POST", "/accounts/verify", Bearer::Never, seconds(15), true, "verify failed: "};
inline constexpr Endpoint me{"GET", "/accounts/me", Bearer::Required, seconds(10), false, ""};
inline constexpr Endpoint get_config{"GET", "/accounts/config", Bearer::Required, seconds(10), false, ""};
inline constexpr Endpoint put_config{"PUT", "/accounts/config", Bearer::Required, seconds(10), false, ""};
inline constexpr Endpoint logout{"POST", "/accounts/logout", Bearer::Required, seconds(10), false, ""};
inline constexpr Endpoint push{"POST", "/sync/push", Bearer::Always, seconds(0), true, "push failed: "};
inline constexpr Endpoint pull{"POST", "/sync/pull", Bearer::Always, seconds(0), true, "pull failed: "};
inline constexpr Endpoint feedback{"POST", "/feedback", Bearer::IfPresent, seconds(15), true, "feedback failed: "};
inline constexpr Endpoint messages_list{"GET", "/messages?limit=25&offset=", Bearer::Required, seconds(10), false, ""};
inline constexpr Endpoint message_read{"POST", "/messages/", Bearer::Required, seconds(10), false, ""};
inline constexpr Endpoint messages_read_all{"POST", "/messages/read-all", Bearer::Required, seconds(10), false, ""};
}  // namespace endpoints

namespace http {

// Limits of every request besides its endpoint's own time limit: a request without one must still
// end when the service stops answering, as it holds the account lock and a blocking-pool thread.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::seconds kStallLimit{60};  // no byte sent or received for this long
// Replies are read whole into memory; a larger one is refused.
inline constexpr size_t kMaxReplyBytes = size_t{8} << 20;

struct Request {
  std::string method;
  std::string url;
  std::optional<std::string> json_body;
  std::optional<std::string> bearer;  // the token; the header is "Bearer " + token
  std::chrono::milliseconds timeout{0};  // the whole request, redirects included; 0: none
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::seconds stall_limit = kStallLimit;  // whole seconds: the client measures no finer
  size_t max_reply_bytes = kMaxReplyBytes;
  bool follow_redirects = true;
  // Bodies may carry a password or an auth key; headers the token.
  ~Request() {
    if (bearer) core::wipe(*bearer);
    if (json_body) core::wipe(*json_body);
  }
};

struct Response {
  long status = 0;
  std::string body;  // may carry a token
  // Set when the status arrived but the body could not be read to its end (cut off, too large,
  // timed out): the body is then unusable, and the failure is one of decoding, not of sending.
  std::optional<std::string> body_error;
  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
  ~Response() { core::wipe(body); }
};

// Sends one request through a client built for it alone. The error is the client's description:
// "error sending request for url (...)" and the cause when the request could not be sent. A reply
// whose body failed comes back as a response with `body_error`.
core::Result<Response> perform(const Request& request);

// https anywhere; plain http only to a loopback address (the local test service).
bool url_allowed(std::string_view url);

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_line(long status);

}  // namespace http

// The request of an endpoint, with its limits and bearer header, before a body is attached.
http::Request request_for(const Endpoint& ep, const ApiSession& session, std::string_view path_tail);

// A typed request of the endpoint table: the reply of any status, or the client's error text.
// `path_tail` follows the endpoint's path (message ids, offsets).
core::Result<http::Response> send_request(const Endpoint& ep, const ApiSession& session, std::string_view path_tail,
                                          std::optional<std::string> json_body);

// The failure of a typed request answered outside 200-299: "push failed: 418 I'm a teapot".
std::string status_failure(const Endpoint& ep, long status);
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// Reads a 2xx body as `T`; the error is the client's decoding text.
template <class T>
core::Result<T> decode_body(const http::Response& reply) {
  if (reply.body_error) return core::err("error decoding response body: " + *reply.body_error);
  auto r = core::json::from_text<T>(reply.body);
  if (!r) return core::err("error decoding response body: " + r.error());
  return std::move(r).value();
}

// Reads a 2xx body as a free JSON value; the error is the client's decoding text.
core::Result<core::json::Value> decode_value(const http::Response& reply);

// The generic authorised request. Errors: "401" (no token, or status 401), "network", the status
// code in decimal, "invalid response".
core::Result<core::json::Value> cloud_request(const Endpoint& ep, const ApiSession& session, std::string_view path_tail,
                                              const std::optional<core::json::Value>& body);

}  // namespace account
