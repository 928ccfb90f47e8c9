#pragma once
// The trusted host keys in ssh/known-hosts.json and the one shared store through which every
// session reaches them: the host rule, fingerprints, loading and saving, the comparison of a
// presented key, and the per-host and per-file locks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/command_error.hpp"
#include "core/result.hpp"

namespace core::async {
class Runtime;
}

namespace ssh {

inline constexpr size_t kMaxKnownHostsFileBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxKnownHosts = 10000;
inline constexpr size_t kMaxHostKeyBlobBytes = 65536;

struct KnownHostsError {
  enum Kind {
    InvalidHost,
    InvalidPort,
    InvalidAlgorithm,
    InvalidKey,
    Changed,
    Rejected,
    DecisionTimeout,
    DecisionCanceled,
    WrongOwner,
    UnknownChallenge,
    PublisherClosed,
    InvalidStore,
    Storage,
  };
  Kind kind;
  // Only for Changed: the stored key's and the presented key's fingerprints.
  std::string old_fingerprint_sha256;
  std::string new_fingerprint_sha256;

  static KnownHostsError changed(std::string old_fp, std::string new_fp) {
    return {Changed, std::move(old_fp), std::move(new_fp)};
  }
};

// The kind's Chinese text.
std::string_view known_hosts_error_text(KnownHostsError::Kind kind);
// The kind's command error code: host_trust, host_key_changed, host_key_rejected or host_key_timeout.
std::string_view known_hosts_error_code(KnownHostsError::Kind kind);
// Code and text as above; details {old_fingerprint_sha256, new_fingerprint_sha256} for Changed.
core::CommandError known_hosts_error_to_command_error(const KnownHostsError& e);

// The canonical host: ASCII names in lower case, IPv6 (bracketed or not) in RFC 5952 form
// without brackets, IPv4 unchanged; anything else is InvalidHost.
core::Result<std::string, KnownHostsError> normalize_host(std::string_view host);
// RFC 5952 text of 16 address bytes (lower-case hex, longest zero run of two or more as "::",
// IPv4-mapped addresses as ::ffff:a.b.c.d).
std::string ipv6_text(const uint8_t (&addr)[16]);

// "SHA256:" and the unpadded standard Base64 of the blob's SHA-256 digest (50 characters).
std::string fingerprint_sha256(std::string_view key_blob);

// One trusted or presented key. Keys are compared by algorithm (the key type name, so an RSA
// key is "ssh-rsa" whatever signature hash was negotiated) and blob.
struct HostKeyEntry {
  std::string host;  // normalized
  uint16_t port = 0;
  std::string algorithm;
  std::string key;  // the SSH wire blob
  std::string fingerprint_sha256;
};

// Checks the four values (InvalidHost, InvalidPort, InvalidAlgorithm, InvalidKey) and computes
// the fingerprint. "rsa-sha2-256" and "rsa-sha2-512" are taken as the key type "ssh-rsa".
core::Result<HostKeyEntry, KnownHostsError> observe_host_key(std::string_view host, uint16_t port,
                                                             std::string_view algorithm, std::string_view key);

// The entries in file order; a missing file is empty. Storage when it cannot be read,
// InvalidStore for any fault of its content.
core::Result<std::vector<HostKeyEntry>, KnownHostsError> load_known_hosts(const std::filesystem::path& path);
// Checks every entry again and replaces the file (temporary file, sync, rename). A file that
// could not be read is first kept aside as known-hosts.json.damaged-<time>.
core::Result<void, KnownHostsError> save_known_hosts(const std::filesystem::path& path,
                                                     const std::vector<HostKeyEntry>& entries);

struct HostKeyLookup {
  enum Kind { Match, Absent, Changed };
  Kind kind = Absent;
  std::string old_fingerprint_sha256;  // Changed only
  std::string new_fingerprint_sha256;  // Changed only
};
// Compares the presented key with the entry of the same normalized host and port.
core::Result<HostKeyLookup, KnownHostsError> lookup_host_key(const std::vector<HostKeyEntry>& entries,
                                                             std::string_view host, uint16_t port,
                                                             std::string_view algorithm, std::string_view key);

class PendingDecisions;  // decisions.hpp

// The one store of the process (the `known_hosts` part of the application state).
class KnownHostsStore {
 public:
  explicit KnownHostsStore(std::filesystem::path path);
  ~KnownHostsStore();
  KnownHostsStore(const KnownHostsStore&) = delete;
  KnownHostsStore& operator=(const KnownHostsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The open host-key questions.
  PendingDecisions& decisions() { return *decisions_; }
  // Held around every read-modify-write of the file, after the host lock.
  core::async::AsyncMutex& file_lock() { return file_lock_; }
  // The shared lock of one (normalized host, port): the same object for all current holders and
  // waiters; held by a host-key check for its whole length.
  std::shared_ptr<core::async::AsyncMutex> host_lock_for(const std::string& host, uint16_t port);
  size_t live_host_locks();

  // How long a question waits for its answer (60 s; tests shorten it) and where its timer runs.
  std::chrono::nanoseconds decision_timeout = std::chrono::seconds(60);
  core::async::Runtime* timer_runtime = nullptr;  // nullptr: the shared runtime

 private:
  std::filesystem::path path_;
  std::unique_ptr<PendingDecisions> decisions_;
  core::async::AsyncMutex file_lock_;
  std::mutex host_locks_mu_;
  std::map<std::pair<std::string, uint16_t>, std::weak_ptr<core::async::AsyncMutex>> host_locks_;
};

// The store for `path` (app folder / ssh / known-hosts.json); nothing is read here.
std::shared_ptr<KnownHostsStore> new_known_hosts_store(std::filesystem::path path);
std::filesystem::path known_hosts_file_path(const std::filesystem::path& app_folder);

// ssh_forget_host's body: under the host lock, then the file lock, removes the entry of that host
// and port; true when one was removed (the file is written only then).
core::async::Task<core::Result<bool, KnownHostsError>> forget_host(KnownHostsStore& store, std::string host,
                                                                   uint16_t port);

}  // namespace ssh
