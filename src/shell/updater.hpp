#pragma once
// The shell's self-updater: the release manifest fetched over HTTPS, the package downloaded beside
// the executable, checked against the compiled-in minisign key, and renamed over the executable.
// Everything here blocks; the plugin runs it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace shell::update {

// The platform entry of the manifest this build installs.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
};
// "1.2.3", "1.2.3-rc.1", "1.2.3+build.5" (build metadata is ignored); none for anything else.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence of semantic versions: <0, 0 or >0.
int compare(const SemVer& a, const SemVer& b);

struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // of the package for kPlatform
  std::string signature;  // base64 of the package's minisign signature file
};
core::Result<Manifest> parse_manifest(std::string_view body);

// Checks `data` (the package) against a minisign signature file (`signature_file`, its text) and a
// public key file (`public_key_file`, its text): the key ids, the signature ("ED": over the
// BLAKE2b-512 of the data, "Ed": over the data), the global signature over the trusted comment,
// and that the trusted comment names `version` as "version:<version>".
core::Status verify_minisign(std::string_view public_key_file, std::string_view signature_file, std::string_view data,
                             std::string_view version);
// The base64 texts of the configuration and the manifest, decoded; errors for bad base64.
core::Result<std::string> decode_base64_text(std::string_view base64, std::string_view what);

struct Settings {
  std::string endpoint;    // the manifest address, https only
  std::string pubkey;      // base64 of the minisign public key file
  std::string executable;  // the file an install replaces
  std::string current_version;
  std::string ca_file;     // test builds only: the one authority trusted; empty for the system's
  std::chrono::milliseconds stall{30000};  // a transfer without a byte for this long fails
  std::chrono::milliseconds connect_timeout{30000};
};

// What `check` found: an update strictly newer than the running version, or none.
core::Result<std::optional<Manifest>> check(const Settings& settings);

struct DownloadEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// A package downloaded and verified, waiting in a temporary file beside the executable; the file
// is removed with the object unless it was installed.
class Package {
 public:
  Package() = default;
  explicit Package(std::string path) : path_(std::move(path)) {}
  Package(Package&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Package& operator=(Package&& other) noexcept;
  ~Package();
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

core::Result<Package> download(const Settings& settings, const Manifest& manifest, const DownloadEvents& events);
// Gives the package the executable's mode, syncs it and renames it over the executable.
core::Status install(const Settings& settings, Package& package);

}  // namespace shell::update
