/*
 * Keeps the trusted SSH host keys: hosts, ports, algorithms and keys are checked and put into one
 * canonical form, keys are fingerprinted with SHA-256, and the list is loaded from and saved to a
 * bounded, versioned JSON file in which each host and port appears at most once. A lookup compares
 * an observed key with the list and reports a match, a changed key with both fingerprints, or no
 * entry. The store hands out one async lock per host and port, and forget_host holds that lock and
 * then the store's file lock around its read, change and rewrite of the file.
 */
#include "ssh/known_hosts.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstdio>
#include <set>

#include "core/encoding.hpp"
#include "records/ssh.hpp"
#include "ssh/decisions.hpp"
#include "ssh/files.hpp"
#include "ssh/text_rules.hpp"

namespace ssh {

namespace fs = std::filesystem;
using Kind = KnownHostsError::Kind;

namespace {

struct KindInfo {
  std::string_view text;
  std::string_view code;
};

// Indexed by the Kind value, so the order must follow KnownHostsError::Kind; the static_assert
// only checks that the table reaches Storage, the last kind.
constexpr KindInfo kKinds[] = {
    {"无效的 SSH 主机名", "host_trust"},
    {"无效的 SSH 端口", "host_trust"},
    {"无效的 SSH 主机密钥算法", "host_trust"},
    {"无效的 SSH 主机公钥", "host_trust"},
    {"已保存的 SSH 主机密钥已变化", "host_key_changed"},
    {"主机密钥已拒绝", "host_key_rejected"},
    {"主机密钥确认超时", "host_key_timeout"},
    {"主机密钥确认已取消", "host_trust"},
    {"该窗口无权决定此主机密钥", "host_trust"},
    {"主机密钥确认不存在或已处理", "host_trust"},
    {"主机密钥确认窗口已关闭", "host_trust"},
    {"已知主机文件格式无效", "host_trust"},
    {"无法读写已知主机文件", "host_trust"},
};
static_assert(std::size(kKinds) == Kind::Storage + 1);

// Failures built here carry empty fingerprints; only lookup_host_key fills them in.
core::Err<KnownHostsError> fail(Kind k) { return core::Err{KnownHostsError{k, {}, {}}}; }

// Accepts 1 to 128 ASCII letters, digits and "+-._@"; "ssh-ed25519" passes, while a space or any
// non-ASCII byte fails.
bool valid_algorithm(std::string_view a) {
  if (a.empty() || a.size() > 128) return false;
  for (unsigned char c : a) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '_' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// Parsing and rewriting gives every spelling of one address the same text, so "0:0::1" and "::1"
// both become "::1".
std::optional<std::string> ipv6_canonical(const std::string& text) {
  uint8_t addr[16];
  if (::inet_pton(AF_INET6, text.c_str(), addr) != 1) return std::nullopt;
  return ipv6_text(addr);
}

}  // namespace

std::string_view known_hosts_error_text(Kind kind) { return kKinds[kind].text; }
std::string_view known_hosts_error_code(Kind kind) { return kKinds[kind].code; }

core::CommandError known_hosts_error_to_command_error(const KnownHostsError& e) {
  // Code and text come from the same table row as the two lookups above.
  auto out = core::CommandError::make(std::string(kKinds[e.kind].code), std::string(kKinds[e.kind].text));
  // Only a changed key carries details: the stored and the observed fingerprints.
  if (e.kind == Kind::Changed) {
    auto details = core::json::Value::object();
    details["old_fingerprint_sha256"] = e.old_fingerprint_sha256;
    details["new_fingerprint_sha256"] = e.new_fingerprint_sha256;
    out.details = std::move(details);
  }
  return out;
}

std::string ipv6_text(const uint8_t (&a)[16]) {
  uint16_t g[8];
  // The 16 bytes are read as eight big-endian 16-bit groups.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  char buf[64];
  // ::ffff:0:0/96, the only form written with a dotted quad.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return buf;
  }
  // Finds the longest run of zero groups; strict ">" keeps the first of equal runs, so
  // 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", never as "::".
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop increment then moves past it, and the next group sees
      // the trailing ':' and adds no second colon, so all zeros give "::" and 1 followed by seven
      // zeros gives "1::".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // Groups are written in lowercase hexadecimal without leading zeros.
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

// Host text is accepted only when it is 1 to 255 bytes of valid UTF-8 with no control or
// white-space characters.
core::Result<std::string, KnownHostsError> normalize_host(std::string_view h) {
  if (h.empty() || h.size() > 255) return fail(Kind::InvalidHost);
  auto scan = text_rules::scan(h);
  if (!scan.valid_utf8 || scan.any_control || scan.any_white_space) return fail(Kind::InvalidHost);
  // A bracketed host must hold an IPv6 address and is returned without its brackets; "[]" fails
  // because the empty text does not parse.
  if (h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return fail(Kind::InvalidHost);
    auto v6 = ipv6_canonical(std::string(h.substr(1, h.size() - 2)));
    if (!v6) return fail(Kind::InvalidHost);
    return *v6;
  }
  if (h.back() == ']') return fail(Kind::InvalidHost);
  // Any colon outside brackets means an IPv6 address, so "host:22" is rejected rather than read as
  // a port.
  if (h.find(':') != std::string_view::npos) {
    auto v6 = ipv6_canonical(std::string(h));
    if (!v6) return fail(Kind::InvalidHost);
    return *v6;
  }
  // Names, and IPv4 literals with them, take this path: no leading or trailing dot, then only
  // ASCII letters are lowercased, so "Example.COM" becomes "example.com".
  if (h.front() == '.' || h.back() == '.' || records::host_has_invalid_char(h)) return fail(Kind::InvalidHost);
  std::string out(h);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string fingerprint_sha256(std::string_view blob) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  // The result is "SHA256:" followed by the base64 text of the 32-byte digest of the key blob.
  return "SHA256:" + core::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), false);
}

core::Result<HostKeyEntry, KnownHostsError> observe_host_key(std::string_view host, uint16_t port,
                                                             std::string_view algorithm, std::string_view key) {
  auto h = normalize_host(host);
  if (!h) return core::Err{h.error()};
  if (port == 0) return fail(Kind::InvalidPort);
  if (!valid_algorithm(algorithm)) return fail(Kind::InvalidAlgorithm);
  if (key.empty() || key.size() > kMaxHostKeyBlobBytes) return fail(Kind::InvalidKey);
  // An RSA key is one key whichever signature hash was negotiated, so it is kept and compared
  // under its key type.
  if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") algorithm = "ssh-rsa";
  return HostKeyEntry{std::move(*h), port, std::string(algorithm), std::string(key), fingerprint_sha256(key)};
}

core::Result<std::vector<HostKeyEntry>, KnownHostsError> load_known_hosts(const fs::path& path) {
  auto bytes = files::read_bounded(path, kMaxKnownHostsFileBytes);
  // A file above the size limit counts as a damaged store; any other read failure, a link at the
  // path among them, is a storage failure.
  if (!bytes) return fail(bytes.error().too_large ? Kind::InvalidStore : Kind::Storage);
  std::vector<HostKeyEntry> out;
  // A missing file is an empty list, not an error.
  if (!*bytes) return out;
  auto file = records::parse_known_hosts_file(**bytes);
  if (!file || file->version != 1 || file->hosts.size() > kMaxKnownHosts) return fail(Kind::InvalidStore);
  std::set<std::pair<std::string, uint16_t>> seen;
  for (const auto& h : file->hosts) {
    auto key = core::base64_decode(h.key_base64);
    if (!key) return fail(Kind::InvalidStore);
    // Every stored entry goes through the same checks as an observed key, and any bad entry, bad
    // base64 or repeated host and port fails the whole file as InvalidStore.
    auto entry = observe_host_key(h.host, h.port, h.algorithm, *key);
    if (!entry || !seen.emplace(entry->host, entry->port).second) return fail(Kind::InvalidStore);
    out.push_back(std::move(*entry));
  }
  return out;
}

core::Result<void, KnownHostsError> save_known_hosts(const fs::path& path, const std::vector<HostKeyEntry>& entries) {
  if (entries.size() > kMaxKnownHosts) return fail(Kind::InvalidStore);
  std::vector<records::StoredHost> hosts;
  std::set<std::pair<std::string, uint16_t>> seen;
  for (const auto& e : entries) {
    // Unlike loading, a bad entry here keeps its own kind; only a repeated host and port, after
    // normalization, is InvalidStore.
    auto checked = observe_host_key(e.host, e.port, e.algorithm, e.key);
    if (!checked) return core::Err{checked.error()};
    if (!seen.emplace(checked->host, checked->port).second) return fail(Kind::InvalidStore);
    hosts.push_back({checked->host, checked->port, checked->algorithm, core::base64_encode(checked->key)});
  }
  auto text = files::versioned_file_text("hosts", hosts.size(), [&](std::string& out, size_t i) {
    records::write_stored_host_indented(out, hosts[i], 2);
    return core::Status{};
  });
  if (!text) return fail(Kind::Storage);
  // The size cap applies to the finished text, so a list that would not load back is never
  // written.
  if (text->size() > kMaxKnownHostsFileBytes) return fail(Kind::InvalidStore);
  // The current file is read again first; only when it is damaged or oversized is a copy kept
  // aside before the write replaces it, while a plain storage failure keeps nothing.
  if (auto old = load_known_hosts(path); !old && old.error().kind == Kind::InvalidStore) {
    files::keep_damaged_aside(path);
  }
  if (!files::replace_file(path, *text)) return fail(Kind::Storage);
  return {};
}

core::Result<HostKeyLookup, KnownHostsError> lookup_host_key(const std::vector<HostKeyEntry>& entries,
                                                             std::string_view host, uint16_t port,
                                                             std::string_view algorithm, std::string_view key) {
  // The observed key is checked and normalized first, so an rsa-sha2 algorithm matches a stored
  // "ssh-rsa" entry.
  auto seen = observe_host_key(host, port, algorithm, key);
  if (!seen) return core::Err{seen.error()};
  for (const auto& e : entries) {
    if (e.host != seen->host || e.port != seen->port) continue;
    if (e.algorithm == seen->algorithm && e.key == seen->key) return HostKeyLookup{HostKeyLookup::Match, {}, {}};
    // The first entry for this host and port decides, and a different algorithm counts as a
    // changed key just as a different blob does.
    return HostKeyLookup{HostKeyLookup::Changed, e.fingerprint_sha256, seen->fingerprint_sha256};
  }
  return HostKeyLookup{};
}

KnownHostsStore::KnownHostsStore(fs::path path)
    : path_(std::move(path)), decisions_(std::make_unique<PendingDecisions>()) {
  // libsodium must be initialised before fingerprints are hashed; a failure is only printed and
  // construction continues.
  if (sodium_init() < 0) std::fprintf(stderr, "libsodium could not be initialised\n");
}

KnownHostsStore::~KnownHostsStore() = default;

// Locks are held weakly: expired slots are purged on every call, a host and port whose lock is
// still held by someone get that same lock back, and otherwise a new one is made.
std::shared_ptr<core::async::AsyncMutex> KnownHostsStore::host_lock_for(const std::string& host, uint16_t port) {
  std::lock_guard g(host_locks_mu_);
  std::erase_if(host_locks_, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = host_locks_[{host, port}];
  if (auto live = slot.lock()) return live;
  auto fresh = std::make_shared<core::async::AsyncMutex>();
  slot = fresh;
  return fresh;
}

// Counts only the locks somebody still holds, after the same purge.
size_t KnownHostsStore::live_host_locks() {
  std::lock_guard g(host_locks_mu_);
  std::erase_if(host_locks_, [](const auto& kv) { return kv.second.expired(); });
  return host_locks_.size();
}

std::shared_ptr<KnownHostsStore> new_known_hosts_store(fs::path path) {
  return std::make_shared<KnownHostsStore>(std::move(path));
}

fs::path known_hosts_file_path(const fs::path& app_folder) { return app_folder / "ssh" / "known-hosts.json"; }

core::async::Task<core::Result<bool, KnownHostsError>> forget_host(KnownHostsStore& store, std::string host,
                                                                   uint16_t port) {
  auto h = normalize_host(host);
  if (!h) co_return core::Err{h.error()};
  if (port == 0) co_return fail(Kind::InvalidPort);
  // The host is normalized before the lock is looked up, so every spelling of an address shares
  // one lock.
  auto host_lock = store.host_lock_for(*h, port);
  auto held = co_await host_lock->lock();
  // The file lock is taken after the host lock and both stay held through the read and the
  // rewrite, so no other holder of the file lock can change the file in between.
  auto file = co_await store.file_lock().lock();
  auto entries = load_known_hosts(store.path());
  // A damaged or unreadable file is reported, not rewritten.
  if (!entries) co_return core::Err{entries.error()};
  size_t before = entries->size();
  std::erase_if(*entries, [&](const HostKeyEntry& e) { return e.host == *h && e.port == port; });
  // False means no entry matched and the file was not written.
  if (entries->size() == before) co_return false;
  if (auto s = save_known_hosts(store.path(), *entries); !s) co_return core::Err{s.error()};
  co_return true;
}

}  // namespace ssh
