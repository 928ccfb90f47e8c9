#include "capture/ca.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_output.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string run(const std::string& cmd) { return testing_support::command_output(cmd); }

TEST(CaptureCa, CreatedOnceWithItsFields) {
  TempDir dir;
  auto folder = dir.path() / "local";
  auto first = capture::ensure_capture_ca(folder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->cert_path, folder / "network-capture-ca.crt");
  EXPECT_EQ(first->key_pem, read_file(folder / "network-capture-ca.key"));
  EXPECT_EQ(first->cert_pem, read_file(first->cert_path));
  EXPECT_EQ(first->key_pem.rfind("-----BEGIN PRIVATE KEY-----\r\n", 0), 0u);
  EXPECT_EQ(first->cert_pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  for (const std::string* pem : {&first->key_pem, &first->cert_pem}) {
    // Every line ends in CR LF and holds at most 64 characters.
    EXPECT_TRUE(std::regex_match(*pem, std::regex("(-----[A-Z ]+-----\r\n)([A-Za-z0-9+/=]{1,64}\r\n)+(-----[A-Z ]+-----\r\n)")));
  }
  struct stat st {};
  ASSERT_EQ(::stat((folder / "network-capture-ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = run("openssl x509 -noout -text -in '" + first->cert_path.string() + "'");
  for (const char* want : {"Subject: CN = Pelda Trova Network Capture CA", "Issuer: CN = Pelda Trova Network Capture CA",
                           "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT",
                           "ASN1 OID: prime256v1", "Signature Algorithm: ecdsa-with-SHA256", "CA:TRUE\n",
                           "Digital Signature, Certificate Sign"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("pathlen"), std::string::npos);
  EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos);
  EXPECT_NE(run("openssl asn1parse -in '" + first->cert_path.string() + "'").find("UTF8STRING        :Pelda Trova"),
            std::string::npos);

  auto second = capture::ensure_capture_ca(folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key_pem, first->key_pem);
  EXPECT_EQ(second->cert_pem, first->cert_pem);
}

TEST(CaptureCa, AHalfPairIsReplacedAndDamageIsReturnedAsRead) {
  TempDir dir;
  auto old = capture::ensure_capture_ca(dir.path()).value();
  std::filesystem::remove(old.cert_path);
  auto fresh = capture::ensure_capture_ca(dir.path()).value();
  EXPECT_NE(fresh.key_pem, old.key_pem);
  EXPECT_TRUE(capture::CaptureCa::load(fresh.key_pem, fresh.cert_pem));

  write_file(fresh.cert_path, "not a certificate");
  auto damaged = capture::ensure_capture_ca(dir.path());
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->cert_pem, "not a certificate");
  EXPECT_EQ(damaged->key_pem, fresh.key_pem);

  write_file(fresh.cert_path, "\xff\xfe");
  EXPECT_FALSE(capture::ensure_capture_ca(dir.path()));
}

TEST(CaptureCa, LoadRefusesWhatCannotSign) {
  TempDir a, b;
  auto one = capture::ensure_capture_ca(a.path()).value();
  auto two = capture::ensure_capture_ca(b.path()).value();
  struct Case {
    std::string key, cert, prefix;
  };
  const Case cases[] = {
      {"junk", one.cert_pem, "无法读取 HTTPS 解密 CA 私钥："},
      {one.key_pem, "junk", "无法读取 HTTPS 解密 CA 证书："},
      {one.key_pem, two.cert_pem, "无法读取 HTTPS 解密 CA 证书：the certificate does not belong to the private key"},
  };
  for (const Case& c : cases) {
    auto r = capture::CaptureCa::load(c.key, c.cert);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
}

TEST(CaptureCa, LeavesVerifyUnderTheAuthority) {
  TempDir dir;
  auto files = capture::ensure_capture_ca(dir.path()).value();
  auto ca = capture::CaptureCa::load(files.key_pem, files.cert_pem).value();
  for (auto [host, san] : {std::pair{"api.example.test", "DNS:api.example.test"},
                           std::pair{"127.0.0.1", "IP Address:127.0.0.1"}, std::pair{"::1", "IP Address:0:0:0:0:0:0:0:1"}}) {
    SCOPED_TRACE(host);
    auto der = ca->issue_leaf_der(host);
    ASSERT_TRUE(der) << der.error();
    auto leaf = dir.path() / "leaf.der";
    write_file(leaf, *der);
    std::string text = run("openssl x509 -inform DER -noout -text -in '" + leaf.string() + "'");
    EXPECT_NE(text.find(std::string("Subject: CN = ") + host), std::string::npos) << text;
    EXPECT_NE(text.find(san), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
    run("openssl x509 -inform DER -in '" + leaf.string() + "' -out '" + dir.path().string() + "/leaf.pem'");
    EXPECT_EQ(run("openssl verify -CAfile '" + files.cert_path.string() + "' '" + dir.path().string() + "/leaf.pem' 2>&1"),
              dir.path().string() + "/leaf.pem: OK\n");
  }
}

TEST(CaptureCa, OverlappingCreationsShareOnePair) {
  TempDir dir;
  std::vector<capture::CaptureCaFiles> got(6);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = capture::ensure_capture_ca(dir.path()).value(); });
  for (auto& t : threads) t.join();
  for (auto& g : got) {
    EXPECT_EQ(g.key_pem, got[0].key_pem);
    EXPECT_EQ(g.cert_pem, got[0].cert_pem);
  }
  EXPECT_TRUE(capture::CaptureCa::load(got[0].key_pem, got[0].cert_pem));
}

}  // namespace
