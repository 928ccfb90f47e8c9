/*
 * Tests host normalization, key observation, fingerprints, lookups and the known-hosts file.
 * normalize_host defines the host text that observe_host_key, lookup_host_key and the file all
 * compare on. observe_host_key checks and fingerprints a key, lookup_host_key compares an offered
 * key with stored entries, and the error mapping turns failures into command codes.
 * load_known_hosts and save_known_hosts handle the JSON file, and KnownHostsStore hands out
 * per-host locks. forget_host removes one host and port.
 */
#include "ssh/known_hosts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "core/encoding.hpp"
#include "records/golden.hpp"
#include "ssh/decisions.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "support/run_task.hpp"

namespace fs = std::filesystem;
using ssh::KnownHostsError;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Turns a refusal into a fixed marker so accepted and refused inputs compare in one EXPECT_EQ.
std::string normalized(const std::string& host) {
  auto r = ssh::normalize_host(host);
  return r ? *r : "<invalid>";
}

// Runs a shell command and gathers its whole standard output, reading until fread returns 0. If
// popen fails the result is empty, and the caller's later checks fail.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A fixed public key blob decoded from base64. value() stops the test at once if the literal is
// not valid base64.
const std::string kEd25519 = core::base64_decode("AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl").value();

// Builds an entry through observe_host_key, the same path real keys take, so stored fingerprints
// and algorithms match what lookups compute.
ssh::HostKeyEntry entry(std::string host, uint16_t port, std::string algorithm, std::string key) {
  return ssh::observe_host_key(host, port, algorithm, key).value();
}

}  // namespace

// Names are lower-cased and brackets are dropped. IPv6 collapses the longest zero run, or the
// first of equal runs, but not a lone zero group. IPv4-mapped stays dotted, while other embedded
// IPv4 turns into hex: 192.0 becomes c000 and 2.1 becomes 201.
TEST(SshHosts, NormalizeLowersNamesAndWritesIpv6InItsCanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"Build.Example.NET", "build.example.net"},
      {"10.0.0.5", "10.0.0.5"},
      {"my_host-1", "my_host-1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"FE80::0001", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},   // the first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"[::FFFF:c000:0201]", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},  // IPv4-compatible: hexadecimal, unlike inet_ntop
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalized(in), out) << in;

  // Refused: empty, over 255 bytes, a leading or trailing dot, whitespace, unbalanced or misplaced
  // brackets, a bracketed name, a port suffix, a zone suffix, a slash and a lone invalid UTF-8
  // byte.
  const std::string refused[] = {
      "", std::string(256, 'a'), ".example", "example.", "a b", "a\tb", "a\xc2\xa0" "b", "[::1", "::1]", "a[b]c",
      "[example.com]", "[]", "1.2.3.4:22", "fe80::1%eth0", "a/b", "\xff",
  };
  for (const auto& in : refused) EXPECT_EQ(normalized(in), "<invalid>") << in;
  EXPECT_EQ(normalized(std::string(255, 'a')), std::string(255, 'a'));
}

// The algorithm must be 1 to 128 bytes with no space, and the key 1 to 65536 bytes. The last row
// is bad in every field and reports InvalidHost, so the host is checked first.
TEST(SshHosts, ObservingChecksEachValue) {
  struct Case {
    std::string host;
    uint16_t port;
    std::string algorithm;
    size_t key_bytes;
    int error;  // -1: accepted
  };
  const Case cases[] = {
      {"h", 22, "ssh-ed25519", 32, -1},
      {"h", 22, "sk-ssh-ed25519@openssh.com", 32, -1},
      {"h", 22, std::string(128, 'a'), 1, -1},
      {"h", 22, std::string(129, 'a'), 1, KnownHostsError::InvalidAlgorithm},
      {"h", 22, "", 1, KnownHostsError::InvalidAlgorithm},
      {"h", 22, "ssh rsa", 1, KnownHostsError::InvalidAlgorithm},
      {"h", 22, "ssh-rsa", 0, KnownHostsError::InvalidKey},
      {"h", 22, "ssh-rsa", 65536, -1},
      {"h", 22, "ssh-rsa", 65537, KnownHostsError::InvalidKey},
      {"h", 0, "ssh-rsa", 1, KnownHostsError::InvalidPort},
      {"h.", 0, "", 0, KnownHostsError::InvalidHost},
  };
  for (const auto& c : cases) {
    auto r = ssh::observe_host_key(c.host, c.port, c.algorithm, std::string(c.key_bytes, 'k'));
    EXPECT_EQ(r ? -1 : r.error().kind, c.error) << c.algorithm << " " << c.key_bytes;
  }
}

// Compares with ssh-keygen's own output for three key types. The second word of "ssh-keygen -lf"
// is the fingerprint. 50 = 7 for "SHA256:" + 43 for 32 bytes in unpadded base64.
TEST(SshHosts, FingerprintsAreThoseOfSshKeygen) {
  testing_support::TempDir dir;
  for (const char* type : {"ed25519", "rsa", "ecdsa"}) {
    fs::path key = dir.path() / type;
    run_command("ssh-keygen -q -t " + std::string(type) + " -N '' -C t -f " + key.string());
    std::istringstream pub(read_file(key.string() + ".pub"));
    std::string algorithm, b64;
    pub >> algorithm >> b64;
    auto blob = core::base64_decode(b64);
    ASSERT_TRUE(blob.has_value()) << type;
    std::istringstream listed(run_command("ssh-keygen -lf " + key.string() + ".pub"));
    std::string bits, expected;
    listed >> bits >> expected;
    auto e = ssh::observe_host_key("h", 22, algorithm, *blob);
    ASSERT_TRUE(e.ok()) << type;
    EXPECT_EQ(e->fingerprint_sha256, expected) << type;
    EXPECT_EQ(e->fingerprint_sha256.size(), 50u);
  }
}

// The offered host is normalized before comparing, so capitals match. Another port or host is
// Absent. Same host and port with another blob or algorithm is Changed, with old and new
// fingerprints. A bad port is an error, not a lookup kind.
TEST(SshHosts, LookupComparesAlgorithmAndBlobForTheSameHostAndPort) {
  std::vector<ssh::HostKeyEntry> stored = {entry("build.example.net", 22, "ssh-ed25519", kEd25519)};
  auto kind = [&](std::string host, uint16_t port, std::string alg, std::string key) {
    return ssh::lookup_host_key(stored, host, port, alg, key)->kind;
  };
  EXPECT_EQ(kind("BUILD.example.net", 22, "ssh-ed25519", kEd25519), ssh::HostKeyLookup::Match);
  EXPECT_EQ(kind("build.example.net", 2222, "ssh-ed25519", kEd25519), ssh::HostKeyLookup::Absent);
  EXPECT_EQ(kind("other", 22, "ssh-ed25519", kEd25519), ssh::HostKeyLookup::Absent);
  EXPECT_EQ(kind("build.example.net", 22, "ssh-ed25519", kEd25519 + "x"), ssh::HostKeyLookup::Changed);
  auto other_type = ssh::lookup_host_key(stored, "build.example.net", 22, "ssh-rsa", "rsa-blob");
  ASSERT_EQ(other_type->kind, ssh::HostKeyLookup::Changed);
  EXPECT_EQ(other_type->old_fingerprint_sha256, stored[0].fingerprint_sha256);
  EXPECT_EQ(other_type->new_fingerprint_sha256, ssh::fingerprint_sha256("rsa-blob"));
  EXPECT_EQ(ssh::lookup_host_key(stored, "h", 0, "ssh-rsa", "k").error().kind, KnownHostsError::InvalidPort);
}

// Any rsa-sha2-* name is stored as ssh-rsa, so the blob alone decides Match or Changed for RSA.
TEST(SshHosts, AnRsaKeyIsTheSameKeyWhateverSignatureHashWasNegotiated) {
  auto saved = entry("h", 22, "rsa-sha2-512", "rsa-blob");
  EXPECT_EQ(saved.algorithm, "ssh-rsa");
  for (const char* alg : {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"}) {
    EXPECT_EQ(ssh::lookup_host_key({saved}, "h", 22, alg, "rsa-blob")->kind, ssh::HostKeyLookup::Match) << alg;
    EXPECT_EQ(ssh::lookup_host_key({saved}, "h", 22, alg, "other-blob")->kind, ssh::HostKeyLookup::Changed) << alg;
  }
}

// Only Changed fills details, with both fingerprints. The other kinds leave details null, and
// several share code "host_trust", differing only in context.
TEST(SshHosts, ErrorsBecomeCommandErrorsWithTheirCodes) {
  auto changed = ssh::known_hosts_error_to_command_error(KnownHostsError::changed("SHA256:old", "SHA256:new"));
  EXPECT_EQ(changed.code, "host_key_changed");
  EXPECT_EQ(changed.context, "已保存的 SSH 主机密钥已变化");
  EXPECT_EQ(changed.details["old_fingerprint_sha256"], "SHA256:old");
  EXPECT_EQ(changed.details["new_fingerprint_sha256"], "SHA256:new");
  const std::tuple<KnownHostsError::Kind, const char*, const char*> kinds[] = {
      {KnownHostsError::Rejected, "host_key_rejected", "主机密钥已拒绝"},
      {KnownHostsError::DecisionTimeout, "host_key_timeout", "主机密钥确认超时"},
      {KnownHostsError::DecisionCanceled, "host_trust", "主机密钥确认已取消"},
      {KnownHostsError::InvalidStore, "host_trust", "已知主机文件格式无效"},
      {KnownHostsError::Storage, "host_trust", "无法读写已知主机文件"},
  };
  for (const auto& [kind, code, text] : kinds) {
    auto e = ssh::known_hosts_error_to_command_error({kind, {}, {}});
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.context, text);
    EXPECT_TRUE(e.details.is_null());
  }
}

class SshHostsFile : public ::testing::Test {
 protected:
  testing_support::TempDir dir;  // first: the path is made from it
  fs::path path = dir.path() / "ssh" / "known-hosts.json";
  void put(const std::string& text) {
    fs::create_directories(path.parent_path());
    write_file(path, text);
  }
  // Joins the parts without escaping, so callers pass only text that needs none.
  std::string host_json(const std::string& host, uint16_t port, const std::string& b64) {
    return R"({"host":")" + host + R"(","port":)" + std::to_string(port) +
           R"(,"algorithm":"ssh-ed25519","key_base64":")" + b64 + R"("})";
  }
};

// A missing file loads as empty. The folder is removed before saving, so the save must recreate it
// and still match the golden text exactly.
TEST_F(SshHostsFile, SavesTheIndentedFormAndLoadsItBack) {
  EXPECT_TRUE(ssh::load_known_hosts(path)->empty());
  put(records_test::golden("known-hosts.json"));
  auto loaded = ssh::load_known_hosts(path);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1].host, "::1");
  fs::remove_all(path.parent_path());
  ASSERT_TRUE(ssh::save_known_hosts(path, *loaded).ok());
  EXPECT_EQ(read_file(path), records_test::golden("known-hosts.json"));
}

// Each bad text fails the whole load as InvalidStore, never as a partial list. Examples: two hosts
// equal after lower-casing, base64 that is not canonical or is empty, 10001 entries, and one byte
// over the size limit. The same host on two ports is fine; a folder at the path is Storage.
TEST_F(SshHostsFile, AnyFaultOfTheContentMakesTheWholeStoreInvalid) {
  const std::string good = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  std::string many = R"({"version":1,"hosts":[)";
  for (int i = 0; i < 10001; ++i) many += (i ? "," : "") + host_json("h" + std::to_string(i), 22, good);
  many += "]}";
  const std::string cases[] = {
      "not json",
      R"({"version":2,"hosts":[]})",
      R"({"version":1,"hosts":[],"x":1})",
      R"({"version":1,"hosts":[)" + host_json("Build", 22, good) + "," + host_json("build", 22, good) + "]}",
      R"({"version":1,"hosts":[)" + host_json("h", 22, "AAB=") + "]}",   // stray bits
      R"({"version":1,"hosts":[)" + host_json("h", 22, "AAA") + "]}",    // padding missing
      R"({"version":1,"hosts":[)" + host_json("h", 22, "") + "]}",       // empty key
      R"({"version":1,"hosts":[)" + host_json("h", 0, good) + "]}",
      R"({"version":1,"hosts":[)" + host_json("a b", 22, good) + "]}",
      many,
      std::string(ssh::kMaxKnownHostsFileBytes + 1, ' '),
  };
  for (const auto& text : cases) {
    put(text);
    auto r = ssh::load_known_hosts(path);
    ASSERT_FALSE(r.ok()) << text.substr(0, 80);
    EXPECT_EQ(r.error().kind, KnownHostsError::InvalidStore) << text.substr(0, 80);
  }
  put(R"({"version":1,"hosts":[)" + host_json("h", 22, good) + "," + host_json("h", 2222, good) + "]}");
  EXPECT_EQ(ssh::load_known_hosts(path)->size(), 2u);

  fs::remove(path);
  fs::create_directories(path);  // a folder in its place cannot be read
  EXPECT_EQ(ssh::load_known_hosts(path).error().kind, KnownHostsError::Storage);
}

// Saving refuses a duplicate as InvalidStore and a bad entry with its own kind, writing nothing. A
// damaged file is kept aside once under the "known-hosts.json.damaged-" prefix, then replaced.
TEST_F(SshHostsFile, SavingChecksEntriesAndKeepsADamagedFileAside) {
  auto e = entry("h", 22, "ssh-ed25519", kEd25519);
  EXPECT_EQ(ssh::save_known_hosts(path, {e, e}).error().kind, KnownHostsError::InvalidStore);
  auto bad = e;
  bad.port = 0;
  EXPECT_EQ(ssh::save_known_hosts(path, {bad}).error().kind, KnownHostsError::InvalidPort);
  EXPECT_FALSE(fs::exists(path));

  put("{ damaged");
  ASSERT_TRUE(ssh::save_known_hosts(path, {e}).ok());
  size_t kept = 0;
  for (const auto& f : fs::directory_iterator(path.parent_path())) {
    if (f.path().filename().string().starts_with("known-hosts.json.damaged-")) {
      ++kept;
      EXPECT_EQ(read_file(f.path()), "{ damaged");
    }
  }
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(ssh::load_known_hosts(path)->size(), 1u);
}

// Asking twice for the same host and port while a pointer is held gives the same lock. The 2222
// lock was a temporary already released, so the count is 1, and it drops to 0 once a is reset: the
// store does not keep locks alive by itself.
TEST_F(SshHostsFile, HostLocksAreSharedWhileHeldAndDroppedAfter) {
  ssh::KnownHostsStore store(path);
  auto a = store.host_lock_for("h", 22);
  EXPECT_EQ(store.host_lock_for("h", 22), a);
  EXPECT_NE(store.host_lock_for("h", 2222), a);
  EXPECT_EQ(store.live_host_locks(), 1u);
  a.reset();
  EXPECT_EQ(store.live_host_locks(), 0u);
}

// forget_host runs to completion through run. It yields true only when an entry was removed; with
// none it is false and no file is written. The host is normalized, so "H" removes "h" on port 22
// and leaves 2222. A bad port or host is an error.
TEST_F(SshHostsFile, ForgetRemovesOnlyThatHostAndPort) {
  auto store = ssh::new_known_hosts_store(path);
  auto forget = [&](std::string host, uint16_t port) {
    return testing_support::run(ssh::forget_host(*store, std::move(host), port));
  };
  auto none = forget("h", 22);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(path));  // nothing removed, nothing written

  ASSERT_TRUE(ssh::save_known_hosts(path, {entry("h", 22, "ssh-ed25519", kEd25519),
                                           entry("h", 2222, "ssh-ed25519", kEd25519)})
                  .ok());
  auto removed = forget("H", 22);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  auto left = ssh::load_known_hosts(path);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].port, 2222);
  EXPECT_EQ(forget("h", 0).error().kind, KnownHostsError::InvalidPort);
  EXPECT_EQ(forget("a b", 22).error().kind, KnownHostsError::InvalidHost);
}
