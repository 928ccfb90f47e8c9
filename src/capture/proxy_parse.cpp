// The text side of the plain proxy: request targets, response status lines and URLs.
#include <cctype>
#include <charconv>
#include <vector>

#include "capture/proxy.hpp"
#include "core/text.hpp"

namespace capture {

namespace {

// Lowers ASCII letters only; the cast to unsigned char keeps bytes above 0x7F from reaching
// std::tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Treats the space and the control characters tab through carriage return (9 to 13) as whitespace,
// so a trailing '\r' never sticks to a token.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits on runs of whitespace and drops empty pieces: " GET  /a HTTP/1.1\r" gives "GET", "/a" and
// "HTTP/1.1", and an empty or all-space line gives none.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

template <class N>
std::optional<N> decimal(std::string_view s) {
  // One leading '+' is accepted and removed, so "+8" reads as 8, while "+" alone becomes empty and
  // fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  N v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed and fit in N; "80x", "-1" for unsigned N and 70000 for
  // uint16_t all give nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Any scheme not named here, including "http" and "ws", falls back to 80.
uint16_t default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 80;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl u;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The last '@' ends the userinfo, so "a@b@host" keeps "a@b" as userinfo and "host" as the
  // authority.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = lower(authority.substr(1, close - 1));
    u.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    // Without brackets the last ':' separates the port: "h:8080" gives host "h", and "h:" leaves
    // the port text empty so no port is set.
    size_t pc = authority.rfind(':');
    u.host = lower(authority.substr(0, pc));
    if (pc != std::string_view::npos) port_text = authority.substr(pc + 1);
  }
  for (char c : u.host) {
    if (is_space(c) || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|' || c == '%' || c == '"') {
      return std::nullopt;
    }
  }
  if (!port_text.empty()) {
    auto p = decimal<uint32_t>(port_text);
    // The '+' check is needed because decimal would accept it; 65536 and above are rejected as
    // well.
    if (!p || port_text.front() == '+' || *p > 65535) return std::nullopt;
    if (*p != default_port(u.scheme)) u.port = uint16_t(*p);
  }
  // The fragment is cut off before the query is searched, so a '?' after '#' stays in the
  // fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  if (u.path.empty()) u.path = "/";
  if (u.host.empty()) return std::nullopt;
  return u;
}

std::string ParsedUrl::text() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += ipv6 ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (!query.empty()) out += "?" + query;
  if (fragment) out += "#" + *fragment;
  return out;
}

uint16_t ParsedUrl::effective_port() const { return port ? *port : default_port(scheme); }

RequestTarget parse_request_target(std::string_view request_line, std::string_view head_text) {
  auto t = tokens(request_line);
  RequestTarget out;
  // A missing method or target falls back to "GET" and "/".
  out.method = t.empty() ? "GET" : std::string(t[0]);
  std::string target = t.size() > 1 ? std::string(t[1]) : "/";
  // An absolute-form target is normalised and carries its own port; the Host header is not
  // consulted.
  if (auto url = parse_url(target)) {
    out.url = url->text();
    out.port = url->effective_port();
    return out;
  }
  out.url = target;
  size_t start = 0;
  while (start < head_text.size()) {
    size_t end = head_text.find('\n', start);
    std::string_view line = head_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    // Only a line whose name is exactly "host" (any case) right before the colon matches; the
    // first such line ends the search, and an empty value leaves the bare target as the URL.
    if (colon == 4 && lower(line.substr(0, 4)) == "host") {
      std::string_view value = trim(line.substr(colon + 1));
      if (!value.empty()) out.url = "http://" + std::string(value) + target;
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The port the Host line names is where the request goes.
  if (auto url = parse_url(out.url)) out.port = url->effective_port();
  return out;
}

std::optional<uint16_t> parse_response_status(std::string_view response) {
  // Only the first line is read; "HTTP/1.1 200 OK" gives 200, while a line with one token or a
  // code above 65535 gives nullopt.
  std::string first = core::text::utf8_lossy(response.substr(0, response.find('\n')));
  auto t = tokens(first);
  if (t.size() < 2) return std::nullopt;
  return decimal<uint16_t>(t[1]);
}

}  // namespace capture
