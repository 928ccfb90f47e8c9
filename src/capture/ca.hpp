#pragma once
// The capture's certificate authority: one self-signed P-256 certificate and its key, kept as two
// PEM files in the local data folder, made the first time they are needed and reused after.
// It signs the certificates the decrypting proxy shows for each host.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace capture {

inline constexpr const char* kCaKeyName = "network-capture-ca.key";
inline constexpr const char* kCaCertName = "network-capture-ca.crt";
inline constexpr const char* kCaCommonName = "Pelda Trova Network Capture CA";

struct CaptureCaFiles {
  std::filesystem::path cert_path;
  std::string key_pem;
  std::string cert_pem;
};

// Creates the authority when either file is missing (the key private to the user, each file
// replaced whole, the certificate last), then returns both files as they are on disk.
// Creations in one process are serialised, so overlapping callers get one matching pair.
core::Result<CaptureCaFiles> ensure_capture_ca(const std::filesystem::path& folder);

// A parsed authority that issues host certificates. The key must belong to the certificate.
class CaptureCa {
 public:
  ~CaptureCa();
  CaptureCa(const CaptureCa&) = delete;
  CaptureCa& operator=(const CaptureCa&) = delete;

  static core::Result<std::shared_ptr<CaptureCa>> load(const std::string& key_pem, const std::string& cert_pem);

  // A certificate for `host` (a name or an IP address, without port), valid from a minute ago for
  // 365 days, with the authority's own public key. DER bytes.
  core::Result<std::string> issue_leaf_der(const std::string& host) const;
  std::string cert_der() const;
  // The authority's key as PKCS #8 DER, for the TLS server that presents the leaves.
  std::string key_der() const;

 private:
  CaptureCa() = default;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace capture
