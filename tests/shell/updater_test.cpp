// The self-updater: versions, the manifest, minisign signatures made with Debian's `minisign`, and
// check, download and install against a loopback HTTPS server with the tests' CA.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/fake_http_server.hpp"
#include "core/encoding.hpp"
#include "shell/updater.hpp"
#include "support/files.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shell::update;
using testing_support::MinisignSigner;

// The good list covers pre-release and build suffixes. The bad list covers a missing or extra
// component, leading zeros in a number or a numeric pre-release identifier, empty identifiers, an
// empty suffix after "-" or "+", a "v" prefix and surrounding spaces. Each case prints its input
// so a failure names it.
TEST(UpdaterVersions, ParsesSemanticVersionsOnly) {
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0+build.1",
                           "1.0.0-rc.1+build.1"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.x", " 1.2.3", "1.2.3 ", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

// Pairs such as "beta.2" before "beta.11" and "1.1.0" before "1.10.0" show that numeric parts
// compare as numbers, not as text. "1.0.0-alpha" before "1.0.0-alpha.1" shows that a longer
// pre-release with an equal start ranks higher.
TEST(UpdaterVersions, OrdersByPrecedence) {
  // Each strictly below the next; build metadata does not count.
  const std::vector<std::string> order = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                                          "1.0.1", "1.1.0", "1.10.0", "2.0.0", "10.0.0"};
  // Only adjacent pairs are checked, in both directions, so the test proves the ordering is
  // antisymmetric along the list; order across the whole list follows only if compare is
  // transitive.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_LT(compare(*parse_semver(order[i]), *parse_semver(order[i + 1])), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(compare(*parse_semver(order[i + 1]), *parse_semver(order[i])), 0);
  }
  EXPECT_EQ(compare(*parse_semver("1.2.3+a"), *parse_semver("1.2.3+b")), 0);
}

// The arguments are pasted into the JSON text without escaping, so they must not contain quotes or
// backslashes. The document lists only the linux-x86_64 platform.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature) {
  return R"({"version":")" + version + R"(","notes":"fixes","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" +
         url + R"(","signature":")" + signature + R"("}}})";
}

TEST(UpdaterManifest, ReadsTheLinuxEntryAndRefusesDamagedDocuments) {
  // The signature is only a string at this stage: parse_manifest stores it as given and does not
  // check it.
  auto m = parse_manifest(manifest_json("1.2.3", "https://h/p", "c2ln"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.2.3");
  EXPECT_EQ(m->notes, "fixes");
  EXPECT_EQ(m->url, "https://h/p");
  EXPECT_EQ(m->signature, "c2ln");

  struct Case {
    std::string body;
    std::string error_part;
  };
  // Each case needs only the listed fragment in the error. The second body is a valid manifest cut
  // to its first 40 characters, so it breaks off inside the document.
  const Case cases[] = {
      {"", "not valid JSON"},
      {manifest_json("1.2.3", "u", "s").substr(0, 40), "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"platforms":{}})", "no `version`"},
      {manifest_json("1.2", "u", "s"), "not a semantic version"},
      {R"({"version":"1.2.3","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "no entry for linux-x86_64"},
      {R"({"version":"1.2.3"})", "no `platforms`"},
      {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"signature":"s"}}})", "no `url`"},
      {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"u","signature":5}}})", "`signature` is not a string"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.body << " -> " << r.error();
  }
}

class UpdaterSignatures : public ::testing::Test {
 protected:
  // A function-local static holds one key pair for every test of this fixture and of
  // UpdaterServer. It is made on first use, so the key in the settings and the key that signs
  // packages always match.
  static MinisignSigner& signer() {
    static MinisignSigner s;
    return s;
  }
};

TEST_F(UpdaterSignatures, AcceptsBothFormsAndRefusesEveryMismatch) {
  const std::string data = "the new program's bytes\n";
  const std::string key = signer().public_key_file();
  // The trusted comment carries more than the version, so the version check must find the token
  // among other fields. The third argument of sign_bytes set to true, on the next line, selects
  // the legacy form.
  const std::string prehashed = signer().sign_bytes(data, "version:1.2.3 timestamp:1");
  const std::string legacy = signer().sign_bytes(data, "version:1.2.3", true);
  EXPECT_TRUE(verify_minisign(key, prehashed, data, "1.2.3"));
  EXPECT_TRUE(verify_minisign(key, legacy, data, "1.2.3"));

  // A second signer with its own key pair, for the "another key" case.
  MinisignSigner other;
  std::string flipped = data;
  // Flips the lowest bit of the fourth byte: a one-bit change in the signed data.
  flipped[3] ^= 1;
  std::string edited_comment = prehashed;
  // 13 is the length of "version:1.2.3", so the replacement keeps the layout. The version passed
  // in this case is 9.9.9, so the only fault left is the comment's own signature.
  edited_comment.replace(edited_comment.find("version:1.2.3"), 13, "version:9.9.9");
  struct Case {
    const char* name;
    std::string key, signature, data, version, error_part;
  };
  // "version as a prefix" signs for 1.2.30 and checks 1.2.3, so the version must match a whole
  // token. "no trusted comment" keeps the text up to and including the newline before the
  // trusted-comment line.
  const Case cases[] = {
      {"flipped byte", key, prehashed, flipped, "1.2.3", "does not match"},
      {"flipped byte, legacy", key, legacy, flipped, "1.2.3", "does not match"},
      {"another key", other.public_key_file(), prehashed, data, "1.2.3", "another key"},
      {"edited trusted comment", key, edited_comment, data, "9.9.9", "trusted comment does not match"},
      {"another version", key, prehashed, data, "1.2.4", "not for version 1.2.4"},
      {"version as a prefix", key, signer().sign_bytes(data, "version:1.2.30"), data, "1.2.3", "not for version"},
      {"no trusted comment", key, prehashed.substr(0, prehashed.find("\ntrusted comment:") + 1), data, "1.2.3", "no trusted comment"},
      {"not a signature", key, "untrusted comment: x\nAAAA\n", data, "1.2.3", "malformed"},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(c.key, c.signature, c.data, c.version);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

// A loopback HTTPS update server: the manifest at /latest.json, the package at /pkg.
class UpdaterServer : public UpdaterSignatures {
 protected:
  // The unusual mode 0751 lets the install test prove that the replacement keeps the old file's
  // permissions.
  void SetUp() override {
    exe_ = (dir_.path() / "pelda-trova").string();
    testing_support::write_file(exe_, "old program\n");
    ::chmod(exe_.c_str(), 0751);
    settings_.pubkey = signer().public_key_setting();
    settings_.executable = exe_;
    settings_.current_version = "1.0.0";
    settings_.ca_file = ca_.ca_file().string();
    // A one-second stall limit lets the stalled reply, delayed by four seconds, fail quickly.
    settings_.stall = std::chrono::milliseconds(1000);
    settings_.connect_timeout = std::chrono::milliseconds(5000);
    // The handler runs on the server's thread, while serve() runs on the test thread, so both take
    // lock_. A path with no reply gets 404.
    server_ = std::make_unique<fake::HttpServer>(
        [this](const fake::HttpRequest& r) {
          std::lock_guard guard(lock_);
          return replies_.count(r.path()) ? replies_[r.path()] : fake::HttpReply{404, "missing", {}};
        },
        fake::TlsIdentity{ca_.cert_pem(), ca_.key_pem()});
    // The endpoint can be set only after the server exists, because its port is known only then.
    settings_.endpoint = url("/latest.json");
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server_->port()) + path; }
  void serve(const std::string& path, fake::HttpReply reply) {
    std::lock_guard guard(lock_);
    replies_[path] = std::move(reply);
  }
  // Publishes `package` as version `version`, signed over `signed_bytes` (the package itself by default).
  void publish(const std::string& version, const std::string& package, std::optional<std::string> signed_bytes = {}) {
    // Signs signed_bytes, or the package itself when none is given, with the version in the
    // trusted comment. The whole signature text goes base64-encoded into the manifest.
    const std::string sig = signer().sign_bytes(signed_bytes.value_or(package), "version:" + version);
    serve("/latest.json", {200, manifest_json(version, url("/pkg"), core::base64_encode(sig)), {}});
    serve("/pkg", {200, package, {}});
  }
  // Lists the temporary folder so tests can prove that no partial or temporary file is left beside
  // the executable.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    return out;
  }

  // Members are destroyed in reverse order, so server_ is destroyed first and its handler stops
  // before lock_, replies_ and the CA go away.
  testing_support::TempDir dir_;
  testing_support::TestCa ca_;
  std::string exe_;
  Settings settings_;
  std::mutex lock_;
  std::map<std::string, fake::HttpReply> replies_;
  std::unique_ptr<fake::HttpServer> server_;
};

// check returns a result holding an optional: an error means the check failed, an empty optional
// means no update.
TEST_F(UpdaterServer, CheckOffersOnlyStrictlyNewerVersions) {
  publish("1.0.1", "new");
  auto found = check(settings_);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.0.1");

  // "1.0.0-rc.1" ranks below the current 1.0.0, so a pre-release of the running version is not
  // offered.
  for (const char* same_or_older : {"1.0.0", "0.9.9", "1.0.0-rc.1"}) {
    publish(same_or_older, "x");
    auto none = check(settings_);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << same_or_older;
  }
  // A 204 reply with an empty body counts as "no update", not as an error.
  serve("/latest.json", {204, "", {}});
  auto none = check(settings_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST_F(UpdaterServer, CheckFailsOnBadAnswersAndOverPlainHttp) {
  serve("/latest.json", {404, "gone", {}});
  EXPECT_NE(check(settings_).error().find("answered 404"), std::string::npos);

  serve("/latest.json", {200, "{\"version\":", {}});
  EXPECT_NE(check(settings_).error().find("not valid JSON"), std::string::npos);

  // Redirected to plain http, or configured with it: refused before anything is read.
  serve("/latest.json", {302, "", {{"Location", "http://127.0.0.1:9/latest.json"}}});
  // Port 9 on loopback is never contacted for the check to fail: the redirect target's scheme
  // alone must be refused.
  EXPECT_FALSE(check(settings_));
  Settings plain = settings_;
  plain.endpoint = "http://127.0.0.1:" + std::to_string(server_->port()) + "/latest.json";
  EXPECT_FALSE(check(plain));

  // Trusted only through the tests' CA.
  Settings untrusted = settings_;
  // This CA file holds a minisign public key instead of a certificate, so the server's certificate
  // cannot be verified.
  untrusted.ca_file = (dir_.path() / "none.pem").string();
  testing_support::write_file(untrusted.ca_file, MinisignSigner().public_key_file());
  EXPECT_FALSE(check(untrusted));

  fake::HttpReply stalled{200, manifest_json("2.0.0", "u", "s"), {}};
  stalled.delay = std::chrono::milliseconds(4000);
  serve("/latest.json", stalled);
  // The reply arrives after four seconds, past the one-second stall limit in the settings.
  EXPECT_FALSE(check(settings_));
}

TEST_F(UpdaterServer, InstallReplacesTheExecutableKeepingItsMode) {
  const std::string package(300 * 1024, 'n');
  publish("1.1.0", package);
  auto found = check(settings_);
  ASSERT_TRUE(found && *found);

  std::optional<uint64_t> length;
  uint64_t received = 0;
  int finished = 0;
  // The three callbacks receive the announced length, each received byte count, and the end of the
  // download. The sums below check that the counts add up to the package size and that the end
  // fires once.
  DownloadEvents events{[&](std::optional<uint64_t> l) { length = l; }, [&](uint64_t n) { received += n; },
                        [&] { ++finished; }};
  auto downloaded = download(settings_, **found, events);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(length, package.size());
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(testing_support::read_file(exe_), "old program\n") << "nothing replaced before install";

  ASSERT_TRUE(install(settings_, *downloaded));
  EXPECT_EQ(testing_support::read_file(exe_), package);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::mask, static_cast<fs::perms>(0751));
  // After install the folder holds only the executable, so the downloaded file was moved into
  // place or removed.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"pelda-trova"});
}

TEST_F(UpdaterServer, RefusedPackagesLeaveTheExecutableAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::string package(64 * 1024, 'p');
  std::string flipped = package;
  flipped[100] ^= 1;
  // Cases run in order and replies stay registered between them. "flipped byte" serves the changed
  // package but signs the original. "cut short" ends the body after 1000 bytes. "package over
  // http" points the manifest at a plain-http URL.
  const Case cases[] = {
      {"flipped byte", [&] { publish("1.1.0", flipped, package); }},
      {"signed for another version",
       [&] {
         const std::string sig = signer().sign_bytes(package, "version:1.0.9");
         serve("/latest.json", {200, manifest_json("1.1.0", url("/pkg"), core::base64_encode(sig)), {}});
         serve("/pkg", {200, package, {}});
       }},
      {"signed with another key",
       [&] {
         MinisignSigner other;
         const std::string sig = other.sign_bytes(package, "version:1.1.0");
         serve("/latest.json", {200, manifest_json("1.1.0", url("/pkg"), core::base64_encode(sig)), {}});
         serve("/pkg", {200, package, {}});
       }},
      {"cut short",
       [&] {
         publish("1.1.0", package);
         fake::HttpReply cut{200, package, {}};
         cut.cut_at = 1000;
         serve("/pkg", cut);
       }},
      {"package missing", [&] { publish("1.1.0", package); serve("/pkg", {404, "", {}}); }},
      {"package over http",
       [&] {
         const std::string sig = signer().sign_bytes(package, "version:1.1.0");
         serve("/latest.json", {200, manifest_json("1.1.0", "http://127.0.0.1:9/pkg", core::base64_encode(sig)), {}});
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto found = check(settings_);
    ASSERT_TRUE(found && *found) << c.name;
    // An empty DownloadEvents is passed, so download must work with no callbacks set.
    auto downloaded = download(settings_, **found, {});
    EXPECT_FALSE(downloaded) << c.name;
    EXPECT_EQ(testing_support::read_file(exe_), "old program\n") << c.name;
    EXPECT_EQ(folder_names(), std::vector<std::string>{"pelda-trova"}) << c.name << ": no temporary file left";
  }

  // A folder where no file can be made (here: the executable's "folder" is a file).
  publish("1.1.0", package);
  auto found = check(settings_);
  ASSERT_TRUE(found && *found);
  Settings nowhere = settings_;
  // The path lies under a regular file, so no file can be created in its folder.
  nowhere.executable = exe_ + "/pelda-trova";
  auto downloaded = download(nowhere, **found, {});
  ASSERT_FALSE(downloaded);
  EXPECT_NE(downloaded.error().find("cannot create the update file"), std::string::npos) << downloaded.error();
  EXPECT_EQ(testing_support::read_file(exe_), "old program\n");
}

}  // namespace
