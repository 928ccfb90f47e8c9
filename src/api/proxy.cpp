/*
 * Chooses the proxy for a direct request from the environment, and turns a parsed proxy URL into
 * the client's Proxy. system_proxy_for takes the scheme's variable or the catch-all one. NO_PROXY
 * can then veto it through no_proxy_matches, which compares host suffixes for names and uses
 * cidr_contains for IP literals. A valid http or https proxy URL goes to proxy_from_url.
 */
#include "api/proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace api {

namespace {

// The first name that is set and non-empty wins, so an empty upper-case variable falls through to
// the lower-case one.
std::optional<std::string> env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}


std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

// An address, or an address/prefix, that contains `host` (a bare IP without brackets).
bool cidr_contains(const std::string& entry, const std::string& host) {
  std::string addr = entry;
  int prefix = -1;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    addr = entry.substr(0, slash);
    prefix = std::atoi(entry.c_str() + slash + 1);
  }
  unsigned char a[16], h[16];
  // The entry's own form picks the family, so an IPv4 host against an IPv6 entry fails in
  // inet_pton and does not match.
  int family = addr.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(family, addr.c_str(), a) != 1 || inet_pton(family, host.c_str(), h) != 1) return false;
  int bits = family == AF_INET ? 32 : 128;
  if (prefix < 0 || prefix > bits) prefix = bits;
  for (int i = 0; i < prefix; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((h[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool no_proxy_matches(const std::string& list, const core::url::Url& target) {
  if (!target.host) return false;
  std::string host = target.host->text;
  bool ip = target.host->kind == core::url::Host::Kind::Ipv4 || target.host->kind == core::url::Host::Kind::Ipv6;
  // IPv6 host text carries brackets, which inet_pton does not accept.
  if (target.host->kind == core::url::Host::Kind::Ipv6) host = host.substr(1, host.size() - 2);
  size_t start = 0;
  // Using `<=` lets the text after the last comma, or the whole list when it has no comma, be read
  // as an entry.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = trim(std::string_view(list).substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    for (auto& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ip) {
      if (!entry.empty() && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
      if (cidr_contains(entry, host)) return true;
      continue;
    }
    // "*.example.com" and ".example.com" both become "example.com". A host matches it exactly or
    // as a subdomain, so "api.example.com" matches but "badexample.com" does not.
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry || (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                          host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace

http::Proxy proxy_from_url(const core::url::Url& proxy) {
  http::Proxy out;
  // Only scheme, host and port are kept. The host must be present, as both callers check first.
  out.url = proxy.scheme + "://" + proxy.host->text;
  if (proxy.port) out.url += ":" + std::to_string(*proxy.port);
  out.username = core::url::percent_decode(proxy.username);
  out.password = core::url::percent_decode(proxy.password);
  return out;
}

std::optional<http::Proxy> system_proxy_for(const core::url::Url& target) {
  std::optional<std::string> value =
      target.scheme == "https" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (!value) value = env("ALL_PROXY", "all_proxy");
  if (!value) return std::nullopt;
  if (auto list = env("NO_PROXY", "no_proxy"); list && no_proxy_matches(*list, target)) return std::nullopt;
  std::string text = trim(*value);
  // A bare "host:port" value is taken as an http proxy.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = core::url::parse(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->text.empty())
    return std::nullopt;
  return proxy_from_url(*url);
}

}  // namespace api
