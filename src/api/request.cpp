/*
 * Turns the request input into HTTP exchanges and a response record. execute_api_request validates
 * and assembles the method, URL, query, proxy, headers, cookies, authentication and body into a
 * Built, in that order, and returns a user-facing error at the first bad field. It then sends one
 * hop at a time through the shared direct client under one deadline, following redirects itself
 * and adjusting the method, body and credentials between hops. response_of maps the final hop to
 * an ApiResponse. The cancel token is checked after every await.
 */
#include "api/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "api/multipart.hpp"
#include "api/proxy.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace api {

using core::async::Task;
using records::ApiRequestInput;
using records::ApiResponse;
using Clock = std::chrono::steady_clock;

namespace {

// Each read asks for at most 1 MiB, so the size limit is checked between steps, not only at end of
// file.
constexpr size_t kMaxReadStep = 1 << 20;
// A send begins on its caller's thread, which may be a window's: a larger JSON body is checked and
// rewritten on the pool instead.
constexpr size_t kInlineJsonBody = 64u << 10;

// Trims all ASCII whitespace, which is wider than the spaces and tabs trimmed in the proxy module.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII-only mapping that ignores the locale; bytes outside A–Z, including UTF-8, are left
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// A row counts only when it is enabled and its key is not empty; an empty value is still sent.
bool takes_part(const std::string& key, bool enabled) { return enabled && !key.empty(); }

// One key=value pair in application/x-www-form-urlencoded form, "&" before it unless first.
void append_pair(std::string& out, const std::string& key, const std::string& value) {
  // A query the URL already carries also counts as earlier output, so "a=1" plus row b=2 becomes
  // "a=1&b=2".
  if (!out.empty()) out += '&';
  core::url::append_form_urlencoded(out, key);
  out += '=';
  core::url::append_form_urlencoded(out, value);
}

// The name match is exact and case-sensitive. The names built below are stored in lower case, so
// callers pass lower-case names.
bool has_header(const http::Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

void remove_headers(http::Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::find(names.begin(), names.end(), h.first) != names.end();
  });
}

// What the file of one multipart row gave: its bytes, or the message that ends the request.
struct FileRead {
  std::string bytes;
  std::optional<std::string> failure;
};

// Regular files only, opened without blocking on a FIFO or device, at most the upload limit.
FileRead read_upload(const std::string& path) {
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    // errno is saved first because the stat below may overwrite it. stat only picks a clearer
    // message: missing, not a regular file, too large, or else the open error itself.
    int open_errno = errno;
    if (::stat(path.c_str(), &st) != 0) {
      out.failure = "无法读取上传文件：" + path;
    } else if (!S_ISREG(st.st_mode)) {
      out.failure = "上传路径不是文件：" + path;
    } else if (static_cast<uint64_t>(st.st_size) > kUploadLimit) {
      out.failure = "上传文件不能超过 100 MB：" + path;
    } else {
      out.failure = "读取上传文件失败：" + core::text::os_error(open_errno);
    }
    return out;
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Type and size are checked on the open descriptor, so they describe the file that is actually
  // read.
  if (::fstat(fd, &st) != 0) {
    out.failure = "无法读取上传文件：" + path;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.failure = "上传路径不是文件：" + path;
    return out;
  }
  if (static_cast<uint64_t>(st.st_size) > kUploadLimit) {
    out.failure = "上传文件不能超过 100 MB：" + path;
    return out;
  }
  // The reported size only sizes the reserve; the loop still reads until end of file.
  out.bytes.reserve(static_cast<size_t>(st.st_size));
  std::string chunk(kMaxReadStep, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      out.failure = "读取上传文件失败：" + core::text::os_error(errno);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    out.bytes.append(chunk.data(), static_cast<size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (out.bytes.size() > kUploadLimit) {
      out.failure = "上传文件不能超过 100 MB：" + path;
      out.bytes.clear();
      return out;
    }
  }
  return out;
}

// Uses the last path segment as the part's file name. An empty or dot name, or invalid UTF-8,
// falls back to a fixed name: "/tmp/a.png" gives "a.png", while "/tmp/" gives the fallback.
std::string upload_file_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !core::text::is_valid_utf8(last)) return "upload.bin";
  return last;
}

// Compares scheme, host text and port_or_default, and ignores user info and path.
bool same_origin(const core::url::Url& a, const core::url::Url& b) {
  return a.scheme == b.scheme && a.host && b.host && a.host->text == b.host->text &&
         a.port_or_default() == b.port_or_default();
}

// The URL as it goes to the client: no user info, no fragment.
std::string wire_url(core::url::Url url) {
  url.username.clear();
  url.password.clear();
  return url.href(true);
}


// System reads the environment again for each hop. Custom sends every hop through the one proxy
// given in the input.
enum class ProxyMode { System, Custom };

// Built once before sending. The redirect loop then changes its method, body and headers in place,
// so each change carries over to later hops.
struct Built {
  std::string method;
  core::url::Url url;
  http::Headers headers;
  std::shared_ptr<const std::string> body;
  ProxyMode proxy_mode = ProxyMode::System;
  http::Proxy proxy;
  std::chrono::milliseconds timeout{};
};

core::Result<ApiResponse> response_of(http::HopResult& r, Clock::time_point start) {
  ApiResponse out;
  out.status = r.status;
  out.status_text = std::string(records::http_reason_phrase(r.status));
  // head_at belongs to the final hop, so the duration spans every hop from the first send to the
  // last response head. A negative difference is clamped to 0.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(r.head_at - start).count();
  out.duration_ms = elapsed < 0 ? 0 : static_cast<uint64_t>(elapsed);
  out.headers = records::response_header_entries(r.headers);
  std::optional<std::string_view> content_type;
  // The first Content-Type header, matched without regard to case, selects the body encoding.
  for (const auto& [name, value] : r.headers) {
    if (ascii_lower(name) == "content-type") {
      content_type = value;
      break;
    }
  }
  auto encoded = records::encode_response_body(content_type, r.body);
  // Counts the received bytes kept before encoding, so a truncated body reports at most the body
  // limit.
  out.size_bytes = r.body.size();
  out.body = std::move(encoded.body);
  out.body_encoding = encoded.encoding;
  out.truncated = r.truncated;
  return out;
}

std::optional<std::string> location_of(const http::Headers& headers) {
  for (const auto& [name, value] : headers)
    if (ascii_lower(name) == "location") return value;
  return std::nullopt;
}

// Only these statuses are followed; any other status is returned even when it has a Location
// header.
bool is_followed_status(uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// Accepts the RFC 9110 token characters; an empty string is not a token.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Tab is the only control character allowed. Any other byte below 0x20, or DEL, rejects the value,
// while bytes from 0x80 up pass.
bool is_header_value(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

Task<core::Result<ApiResponse>> execute_api_request(core::async::Runtime& rt, ApiRequestInput input,
                                                    std::shared_ptr<CancelToken> token) {
  Built b;
  // 1. Method.
  b.method = ascii_upper(trim(input.method));
  // The method is trimmed and upper-cased first, so " post " is sent as POST, while "GE T" fails.
  if (!is_token(b.method)) co_return core::err("无效的 HTTP 方法");
  // 2. URL.
  auto url = core::url::parse(trim(input.url));
  if (!url) co_return core::err("请输入有效的请求地址");
  if (url->scheme != "http" && url->scheme != "https") co_return core::err("仅支持 HTTP 和 HTTPS 地址");
  b.url = std::move(*url);
  // 3. Query rows: a URL without a query gets an empty one.
  std::string& query = b.url.query ? *b.url.query : b.url.query.emplace();
  // Enabled rows are appended after the URL's own query.
  for (const auto& row : input.query) {
    if (takes_part(row.key, row.enabled)) append_pair(query, row.key, row.value);
  }
  // 4. Client.
  if (input.proxy_mode.empty() || input.proxy_mode == "none") {
    // "none" still means the system proxy from the environment, not a forced direct connection.
    b.proxy_mode = ProxyMode::System;
  } else if (input.proxy_mode == "custom") {
    std::string_view text = trim(input.proxy_url);
    if (text.empty()) co_return core::err("请填写代理地址");
    auto proxy = core::url::parse(text);
    if (!proxy || !proxy->host) co_return core::err("请输入有效的代理地址");
    if (proxy->scheme != "http" && proxy->scheme != "https") co_return core::err("代理地址仅支持 HTTP 和 HTTPS");
    b.proxy_mode = ProxyMode::Custom;
    b.proxy = proxy_from_url(*proxy);
    b.proxy.reuse = false;  // a proxied client lives for one call
  } else {
    co_return core::err("不支持的代理模式");
  }
  // 5. Time limit for the whole exchange.
  b.timeout = std::chrono::seconds(std::clamp<uint64_t>(input.timeout_seconds, 1, 120));
  // Credentials in the URL become Basic authentication, as the client does for any request.
  if (!b.url.username.empty() || !b.url.password.empty()) {
    // User info is percent-decoded before encoding, so user "a%40b" with password "p" becomes
    // Basic of "a@b:p".
    b.headers.emplace_back("authorization", "Basic " + core::base64_encode(core::url::percent_decode(b.url.username) + ":" +
                                                                            core::url::percent_decode(b.url.password)));
  }
  // 6. Header rows.
  const bool multipart = input.body_type == "multipart";
  for (const auto& row : input.headers) {
    if (!takes_part(row.key, row.enabled)) continue;
    // For multipart, a user Content-Type of multipart/form-data is dropped, because only the
    // generated header names the boundary that the body uses.
    if (multipart && ascii_lower(row.key) == "content-type" && ascii_lower(row.value).rfind("multipart/form-data", 0) == 0)
      continue;
    std::string_view name = trim(row.key);
    if (!is_token(name)) co_return core::err("无效的请求头名称：" + row.key);
    if (!is_header_value(row.value)) co_return core::err("请求头 " + row.key + " 的值无效");
    // Names are trimmed and lower-cased; values are sent as typed and are checked but not trimmed.
    b.headers.emplace_back(ascii_lower(name), row.value);
  }
  // 7. Cookie rows, one header.
  std::string cookie;
  // Rows are joined as "k=v; k2=v2" with trimmed keys, and the joined value is checked once.
  for (const auto& row : input.cookies) {
    if (!takes_part(row.key, row.enabled)) continue;
    if (!cookie.empty()) cookie += "; ";
    cookie += std::string(trim(row.key)) + "=" + row.value;
  }
  if (!cookie.empty()) {
    if (!is_header_value(cookie)) co_return core::err("Cookie 值无效");
    b.headers.emplace_back("cookie", std::move(cookie));
  }
  // 8. Authentication. A bearer token that is no header value fails when sending, below.
  bool bad_bearer = false;
  // Basic credentials need no check: the prefix and the base64 text are always valid header
  // values.
  if (input.auth_type == "basic") {
    b.headers.emplace_back("authorization", "Basic " + core::base64_encode(input.auth_username + ":" + input.auth_password));
  } else if (input.auth_type == "bearer") {
    std::string value = "Bearer " + input.auth_token;
    // The failure is reported only after the body is built, so a body error is reported first.
    bad_bearer = !is_header_value(value);
    if (!bad_bearer) b.headers.emplace_back("authorization", std::move(value));
  } else if (!input.auth_type.empty() && input.auth_type != "none") {
    co_return core::err("不支持的鉴权方式");
  }
  // 9. Body.
  const std::string& type = input.body_type;
  if (type.empty() || type == "none") {
  } else if (type == "json") {
    auto rewrite = [&body = input.body]() -> core::Result<std::string> {
      auto value = core::json::parse(body);
      if (!value) return core::err("JSON 正文格式错误：" + value.error());
      return core::json::to_text(*value);
    };
    core::Result<std::string> text = core::err("");
    // Bodies over 64 KiB are parsed and re-serialized on the blocking pool, smaller ones inline.
    // In both cases the JSON is sent as to_text writes it, not as it was typed.
    if (input.body.size() > kInlineJsonBody) {
      text = co_await core::async::blocking(rt, rewrite);
    } else {
      text = rewrite();
    }
    if (!text) co_return core::err(std::move(text.error()));
    // The token is checked after the await, so a cancel made while the pool was working stops the
    // request here.
    if (token->fired()) co_return core::err("请求已取消");
    b.body = std::make_shared<std::string>(std::move(*text));
    // A user Content-Type header takes precedence over this default.
    if (!has_header(b.headers, "content-type")) b.headers.emplace_back("content-type", "application/json");
  } else if (type == "text") {
    // Text bodies get no default content type.
    b.body = std::make_shared<std::string>(input.body);
  } else if (type == "form") {
    std::string form;
    for (const auto& row : input.form) {
      if (takes_part(row.key, row.enabled)) append_pair(form, row.key, row.value);
    }
    b.body = std::make_shared<std::string>(std::move(form));
    if (!has_header(b.headers, "content-type"))
      b.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  } else if (multipart) {
    std::vector<FormPart> parts;
    for (const auto& row : input.form) {
      if (!takes_part(row.key, row.enabled)) continue;
      if (row.value_type.empty() || row.value_type == "text") {
        parts.push_back({row.key, std::nullopt, row.value});
      } else if (row.value_type == "file") {
        std::string path = row.value;
        // Each file is read on the blocking pool, one at a time in row order, and the first
        // failure ends the request.
        FileRead read = co_await core::async::blocking(rt, [&] { return read_upload(path); });
        if (token->fired()) co_return core::err("请求已取消");
        if (read.failure) co_return core::err(std::move(*read.failure));
        parts.push_back({row.key, upload_file_name(row.value), std::move(read.bytes)});
      } else {
        co_return core::err("不支持的 multipart 字段类型");
      }
    }
    // A fresh boundary for each request; the content type added below names it.
    std::string boundary = multipart_boundary();
    b.body = std::make_shared<std::string>(encode_multipart(parts, boundary));
    b.headers.emplace_back("content-type", "multipart/form-data; boundary=" + boundary);
  } else {
    co_return core::err("不支持的正文类型");
  }
  if (bad_bearer) co_return core::err("请求失败：invalid header value for authorization");
  // The client's defaults, only where the request has no header of that name.
  if (!has_header(b.headers, "accept")) b.headers.emplace_back("accept", "*/*");
  // Defaults are added last, so a user row with the same name, already lower-cased, takes
  // precedence.
  if (!has_header(b.headers, "user-agent")) b.headers.emplace_back("user-agent", std::string(kUserAgent));
  for (const auto& h : b.headers)
    if (!is_header_value(h.second)) co_return core::err("请求失败：invalid header value for " + h.first);

  // 10.-12. Send, following redirects ourselves within one time limit.
  const Clock::time_point start = Clock::now();
  // One deadline covers all hops. The input seconds were clamped to 1–120, so 0 gives 1 s and 500
  // gives 120 s.
  const Clock::time_point deadline = start + b.timeout;
  core::url::Url current = b.url;
  for (int redirects = 0;;) {
    // Each hop gets only the time left, so 30 s in total with 12 s already spent gives the next
    // hop 18 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return core::err("请求超时");
    http::Hop hop;
    hop.method = b.method;
    hop.url = wire_url(current);
    hop.headers = b.headers;
    hop.body = b.body;
    hop.timeout = left;
    hop.body_limit = records::kApiBodyLimit;
    if (b.proxy_mode == ProxyMode::Custom) {
      hop.proxy = b.proxy;
    } else {
      // The system proxy is looked up for each hop's own URL, so a redirect to another scheme or
      // to a NO_PROXY host can change it.
      hop.proxy = system_proxy_for(current);
    }
    http::Exchange exchange(http::direct_client(), std::move(hop), token);
    http::HopResult r = co_await exchange;
    using Outcome = http::HopResult::Outcome;
    // A fired token takes precedence over every outcome, even a complete answer.
    if (r.outcome == Outcome::Cancelled || token->fired()) co_return core::err("请求已取消");
    if (r.outcome == Outcome::Timeout) co_return core::err("请求超时");
    if (r.outcome == Outcome::FailedBeforeHead) co_return core::err("请求失败：" + r.error);
    // A followed status without a Location, or with one that does not parse against the current
    // URL, is returned as the response.
    auto location = is_followed_status(r.status) ? location_of(r.headers) : std::nullopt;
    std::optional<core::url::Url> next;
    if (location) {
      auto parsed = core::url::parse(*location, &current);
      if (parsed) next = std::move(*parsed);
    }
    if (!next) {
      // A body failure matters only for the response that is returned; the body of a redirect is
      // discarded.
      if (r.outcome == Outcome::FailedInBody) co_return core::err("读取响应失败：" + r.error);
      co_return response_of(r, start);
    }
    if (next->scheme != "http" && next->scheme != "https")
      co_return core::err("请求失败：redirect to a URL that is neither http nor https: " + wire_url(*next));
    // The counter is raised before the check, so with a limit of N the request fails on redirect
    // N+1.
    if (++redirects > kMaxRedirects) co_return core::err("请求失败：too many redirects (more than 10)");
    // 303 turns everything but GET and HEAD into GET; 301 and 302 turn POST into GET. 307 and
    // 308 keep the method and the body.
    bool to_get = (r.status == 303 && b.method != "GET" && b.method != "HEAD") ||
                  ((r.status == 301 || r.status == 302) && b.method == "POST");
    // The body and its content headers are dropped together, so the GET carries no stale type or
    // length. The method stays GET for later hops.
    if (to_get) {
      b.method = "GET";
      b.body.reset();
      remove_headers(b.headers, {"content-type", "content-length", "content-encoding", "content-language",
                                 "content-location", "transfer-encoding"});
    }
    // Credentials and cookies go only to the origin they were meant for. Once removed, they stay
    // removed for every later hop, even one back to the first origin.
    if (!same_origin(current, *next))
      remove_headers(b.headers, {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"});
    // User info in a Location is cleared, so it is neither sent nor turned into credentials.
    next->username.clear();
    next->password.clear();
    current = std::move(*next);
  }
}

}  // namespace api
