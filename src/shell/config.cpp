#include "core/version.hpp"
#include "shell/config.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "app/icons.hpp"
#include "core/panic.hpp"
#include "shell/build_overrides.hpp"

// Build settings: the maker's update address and the public half of its update signing key
// (the CMake cache variables of the same names override them).
#ifndef PELDA_UPDATE_ENDPOINT
#define PELDA_UPDATE_ENDPOINT "https://updates.peldatrova.com/updates/latest.json"
#endif
#ifndef PELDA_UPDATE_PUBKEY
#define PELDA_UPDATE_PUBKEY \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMUExRDhCN0Q2MTNFMkZEQgpSV1RiTHo1aGZZc2RHazNnSmlwN1k3d1o2TkdKcUttVU9Xb2d1eHNsNmk0MXdhOG5wYnRzUS91Wgo="
#endif

namespace shell {

namespace {

SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto r = std::from_chars(p, end, *parts[i]);
    if (r.ec != std::errc() || (i < 2 && (r.ptr == end || *r.ptr != '.'))) core::fatal("invalid version " + std::string(text));
    p = r.ptr + (i < 2 ? 1 : 0);
  }
  if (p != end) core::fatal("invalid version " + std::string(text));
  return v;
}

}  // namespace

std::string_view update_endpoint() {
  if (const auto& o = build_overrides().update_endpoint) return *o;
  // Like the cloud address, the manifest address can be moved at run time (the tests point it at
  // a closed loopback port); the key that checks the packages cannot.
  static const std::string from_env = [] {
    const char* v = std::getenv("PELDA_UPDATE_ENDPOINT");
    return std::string(v ? v : "");
  }();
  return from_env.empty() ? std::string_view(PELDA_UPDATE_ENDPOINT) : std::string_view(from_env);
}
std::string_view update_pubkey() {
  const auto& o = build_overrides().update_pubkey;
  return o ? std::string_view(*o) : std::string_view(PELDA_UPDATE_PUBKEY);
}

ApplicationContext build_application_context(const EmbeddedAssetTable& assets) {
  ApplicationContext ctx;
  Config& c = ctx.config;
  c.product_name = "pelda-trova";
  c.version = build_overrides().version.value_or(std::string(core::kAppVersion));
  c.identifier = "com.peldatrova.app";
  c.dev_url = "http://localhost:1420";
  if (c.dev_url.rfind("http://", 0) != 0) core::fatal("invalid development server address " + c.dev_url);
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Pelda Trova";
  main.width = 1024;
  main.height = 768;
  c.windows.push_back(main);
  c.asset_protocol_enabled = true;
  c.asset_protocol_scope = "the run's file-system scope, and images beside Markdown documents in it";
  c.updater_endpoints = {std::string(update_endpoint())};
  c.updater_pubkey = std::string(update_pubkey());

  ctx.assets = &assets;
  ctx.default_icon_rgba = app::icons::default_icon_rgba();
  ctx.package = {"pelda-trova", parse_version(c.version), "", "", "pelda-trova"};
  ctx.authority = program_permissions();
  return ctx;
}

}  // namespace shell
