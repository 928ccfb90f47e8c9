/*
 * Sends HTTP requests to the account service with libcurl and turns replies into values or error
 * texts. request_for builds a Request from an Endpoint and the session's token; perform checks the
 * URL and token, then loops over exchange, which makes one transfer with its own handle and header
 * list. perform follows redirects itself, narrowing the time left, dropping the token when the
 * origin changes and turning some redirects into GET. cloud_request folds failures into short
 * codes ("401", "network", a status, "invalid response"), while send_request and decode_value keep
 * the client's longer descriptions. Copies of the token and body are wiped before their memory is
 * released.
 */
#include "account/cloud.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "records/api.hpp"

#ifndef PELDA_DEFAULT_API_BASE_URL
#error "PELDA_DEFAULT_API_BASE_URL is set by the build"
#endif

namespace account {

std::string configured_api_base_url() {
  const char* env = std::getenv("PELDA_API_BASE_URL");
  // An empty value, or one that is not valid UTF-8, is ignored and the build's default is used.
  if (env && *env && core::text::is_valid_utf8(env)) return env;
  return PELDA_DEFAULT_API_BASE_URL;
}

ApiSession ApiSession::clone() const {
  ApiSession out{api_base_url, std::nullopt};
  // The copy gets a new Secret made from the token's view, and the same base URL.
  if (token) out.token.emplace(token->view());
  return out;
}

bool is_header_safe_token(std::string_view token) {
  for (unsigned char c : token) {
    // Only bytes 0x21 to 0x7e pass, so a space, CR, LF or any byte above 0x7e makes the token
    // unusable in a header; an empty token passes.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

namespace http {

namespace {

void global_init() {
  static std::once_flag once;
  // Runs exactly once per process, even when the first requests start on several threads at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts out;
  auto get = [&](CURLUPart part, std::string& into, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK) return false;
    into = v;
    curl_free(v);
    return true;
  };
  if (!get(CURLUPART_SCHEME, out.scheme, 0) || !get(CURLUPART_HOST, out.host, 0)) return std::nullopt;
  get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

struct Sink {
  std::string& body;
  size_t limit;
  bool over = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // Returning fewer bytes than offered makes curl abort the transfer with a write error; over
  // records why, so exchange can report the size limit instead of curl's text.
  if (sink->body.size() + size * n > sink->limit) {
    sink->over = true;
    return 0;  // the client stops reading
  }
  sink->body.append(data, size * n);
  return size * n;
}

// Whole mebibytes rounded down: 8 << 20 bytes gives "8 MiB".
std::string mib(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() {
    // The list may hold the bearer token.
    for (curl_slist* p = list; p; p = p->next) explicit_bzero(p->data, strlen(p->data));
    curl_slist_free_all(list);
  }
  // curl_slist_append copies the line, so the caller may wipe its own string at once; a null
  // return leaves the existing list whole for the destructor.
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

std::string send_error(const std::string& url, const std::string& cause) {
  return "error sending request for url (" + url + "): " + cause;
}

struct Limits {
  std::chrono::milliseconds timeout{0};  // what is left of the whole request's limit; 0: none
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::seconds stall{0};
  size_t max_reply_bytes = 0;
};

// One exchange without following redirects.
core::Result<Response> exchange(const std::string& method, const std::string& url, const std::optional<std::string>& body,
                                const std::optional<std::string>& bearer, const Limits& limits, std::string* location) {
  // A fresh handle for each exchange, so no connection or header state carries from one hop to the
  // next.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::err("builder error: the HTTP client could not be initialised");
  CURL* h = curl.get();
  Headers headers;
  bool ok = headers.add("x-pelda-platform: " + std::string(kClientPlatform)) &&
            headers.add("x-pelda-version: " + std::string(kClientVersion));
  if (bearer) {
    std::string line = "authorization: Bearer " + *bearer;
    ok = ok && headers.add(line);
    explicit_bzero(line.data(), line.size());
  }
  if (body) {
    ok = ok && headers.add("content-type: application/json");
  } else if (method != "GET") {
    ok = ok && headers.add("Content-Type:");  // no form content type on an empty POST
  }
  // A header name with an empty value removes the header curl would add: "Expect:" stops curl's
  // 100-continue wait.
  ok = ok && headers.add("Expect:");
  if (!ok) return core::err("builder error: out of memory");

  char errbuf[CURL_ERROR_SIZE] = {0};
  Response resp;
  Sink sink{resp.body, limits.max_reply_bytes};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which matters when transfers run on pool
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (limits.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  if (limits.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  }
  if (limits.stall.count() > 0) {
    // curl's low-speed check: fewer than 1 byte per second for the stall time ends the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  }
#ifdef PELDA_TEST_TRUST
  // Test builds only: the fake service's certificate authority (see docs/testing.md).
  if (const char* ca = std::getenv("PELDA_TEST_CA_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
#endif
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy the body, which stays alive in perform until the exchange returns;
    // with no body, an empty one of size 0 is sent.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    // PUT and other verbs go out as a POST transfer with the method name replaced, so the body is
    // still sent.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  // The status is read even on failure: 0 means nothing arrived, so the request was never
  // answered.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Once the status has arrived the request was sent: what fails is reading its body.
    if (resp.status == 0) return core::err(send_error(url, cause));
    // A partly read body is wiped and dropped so no half reply is used; sink.over picks the size
    // message, such as "the reply is larger than 8 MiB".
    core::wipe(resp.body);
    resp.body.clear();
    resp.body_error = sink.over ? "the reply is larger than " + mib(limits.max_reply_bytes) : cause;
  }
  if (location) {
    char* next = nullptr;
    // curl reports the absolute target of a 3xx even with following off, resolving a relative
    // Location; no target gives an empty location.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    *location = next ? next : "";
  }
  return resp;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

bool url_allowed(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_host(parts->host);
}

core::Result<Response> perform(const Request& request) {
  global_init();
  // Checked before anything is sent, so a CR or LF in the token can never add header lines.
  if (request.bearer && !is_header_safe_token(*request.bearer)) {
    return core::err("builder error: the bearer token is not a valid header value");
  }
  std::string url = request.url;
  if (!url_allowed(url)) {
    return core::err("builder error for url (" + url + "): only https, or plain http to a loopback address, is allowed");
  }
  const auto origin = parse_url(url);
  std::string method = request.method;
  // Local copies, as redirects may drop the bearer or the body; the Wipe guard clears them on
  // every return path.
  std::optional<std::string> body = request.json_body;
  std::optional<std::string> bearer = request.bearer;
  struct Wipe {
    std::optional<std::string>& a;
    std::optional<std::string>& b;
    ~Wipe() {
      if (a) core::wipe(*a);
      if (b) core::wipe(*b);
    }
  } wipe{bearer, body};
  // One limit for the whole request: every hop gets what is left of it.
  using Clock = std::chrono::steady_clock;
  // With a 10 s limit and a first hop of 7 s, the next hop gets about 3 s, and its connect limit
  // is cut to no more than that.
  const auto deadline = Clock::now() + request.timeout;
  Limits limits{request.timeout, request.connect_timeout, request.stall_limit, request.max_reply_bytes};
  // Redirects are followed here rather than by the library, so every hop passes the same URL
  // rule and the token never leaves the origin it was meant for.
  for (int hops = 0;; ++hops) {
    if (request.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return core::err(send_error(url, "operation timed out after " + std::to_string(request.timeout.count()) +
                                             " milliseconds, redirects included"));
      }
      limits.timeout = left;
      if (limits.connect_timeout.count() <= 0 || limits.connect_timeout > left) limits.connect_timeout = left;
    }
    std::string location;
    auto r = exchange(method, url, body, bearer, limits, &location);
    if (!r) return r;
    if (r->body_error) return r;
    long s = r->status;
    // Only these five codes are followed; 300, 304 and all others return to the caller as they
    // are.
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!request.follow_redirects || !redirect || location.empty()) return r;
    // hops counts redirects already followed, so at most ten are followed and an eleventh fails
    // the request.
    if (hops == 10) return core::err("error following redirect for url (" + url + "): too many redirects");
    if (!url_allowed(location)) {
      return core::err("error following redirect for url (" + url +
                       "): only https, or plain http to a loopback address, is allowed");
    }
    auto next = parse_url(location);
    // A different scheme, host or port, or a target that cannot be parsed, drops the token for
    // this hop and every later one, even if a later hop returns to the origin.
    if (!next || !origin || !same_origin(*origin, *next)) {
      if (bearer) core::wipe(*bearer);
      bearer.reset();
    }
    // A 303 always, and a 301 or 302 after a POST, become a GET without a body; 307 and 308 keep
    // the method and body.
    if (s == 303 || ((s == 301 || s == 302) && method == "POST")) {
      method = "GET";
      if (body) core::wipe(*body);
      body.reset();
    }
    url = location;
  }
}

std::string status_line(long status) {
  // Codes outside the uint16 range skip the table: -1 gives "-1 <unknown status code>".
  std::string_view phrase =
      status >= 0 && status <= 65535 ? records::http_reason_phrase(static_cast<uint16_t>(status)) : "";
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

}  // namespace http

http::Request request_for(const Endpoint& ep, const ApiSession& session, std::string_view path_tail) {
  http::Request req;
  req.method = std::string(ep.method);
  req.url = session.api_base_url + std::string(ep.path) + std::string(path_tail);
  req.timeout = ep.timeout;
  req.follow_redirects = ep.follow_redirects;
  // Required and IfPresent build the same request here; cloud_request adds the no-token refusal
  // for the generic path, while Always sends an empty token as "Bearer ".
  switch (ep.bearer) {
    case Bearer::Never: break;
    case Bearer::Required:
    case Bearer::IfPresent:
      if (session.token) req.bearer = session.token->reveal();
      break;
    case Bearer::Always: req.bearer = session.token ? session.token->reveal() : std::string(); break;
  }
  return req;
}

core::Result<http::Response> send_request(const Endpoint& ep, const ApiSession& session, std::string_view path_tail,
                                          std::optional<std::string> json_body) {
  http::Request req = request_for(ep, session, path_tail);
  req.json_body = std::move(json_body);
  return http::perform(req);
}

std::string status_failure(const Endpoint& ep, long status) {
  return std::string(ep.failure_prefix) + http::status_line(status);
}

core::Result<core::json::Value> cloud_request(const Endpoint& ep, const ApiSession& session, std::string_view path_tail,
                                              const std::optional<core::json::Value>& body) {
  // No request is made without a token, and "401" is returned so callers treat it like an expired
  // session.
  if (!session.token) return core::err("401");
  http::Request req = request_for(ep, session, path_tail);
  if (body) req.json_body = core::json::to_text(*body);
  auto r = http::perform(req);
  // Every transport failure, including a refused URL or token, becomes "network".
  if (!r) return core::err("network");
  // The status is checked before body_error, so a 401 with a cut-off body is still "401".
  if (!is_success(r->status)) return core::err(std::to_string(r->status));
  if (r->body_error) return core::err("invalid response");
  auto v = core::json::parse(r->body);
  if (!v) return core::err("invalid response");
  return std::move(v).value();
}

core::Result<core::json::Value> decode_value(const http::Response& reply) {
  // Unlike cloud_request, the client's own decoding text is kept, with the body failure or parse
  // error appended.
  if (reply.body_error) return core::err("error decoding response body: " + *reply.body_error);
  auto v = core::json::parse(reply.body);
  if (!v) return core::err("error decoding response body: " + v.error());
  return std::move(v).value();
}

}  // namespace account
