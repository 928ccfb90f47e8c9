// The test CA's server certificate chains to its CA and names the loopback host and address.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "support/files.hpp"
#include "support/test_ca.hpp"

namespace {

// Returns nullptr when the PEM does not parse; the caller owns the result and must X509_free it.
X509* read_cert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

// The store trusts only the given CA, and the check is for the TLS server purpose, so this returns
// true only when the certificate chains to that CA and allows server use.
bool verifies(const std::string& ca_pem, const std::string& cert_pem) {
  X509* ca = read_cert(ca_pem);
  X509* cert = read_cert(cert_pem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(cert);
  X509_free(ca);
  return ok;
}

}  // namespace

TEST(TestCa, ServerCertificateChainsToItsOwnCaOnlyAndNamesLoopback) {
  testing_support::TestCa ca, other;
  EXPECT_TRUE(verifies(ca.ca_pem(), ca.cert_pem()));
  // Each TestCa has its own random CA key, so another instance's CA cannot verify this
  // certificate.
  EXPECT_FALSE(verifies(other.ca_pem(), ca.cert_pem()));

  X509* cert = read_cert(ca.cert_pem());
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  // A host that is absent from the subject alternative names must not match.
  EXPECT_NE(X509_check_host(cert, "example.com", 0, 0, nullptr), 1);
  X509_free(cert);

  EXPECT_EQ(testing_support::read_file(ca.ca_file()), ca.ca_pem());
  EXPECT_EQ(testing_support::read_file(ca.cert_file()), ca.cert_pem());
  EXPECT_EQ(testing_support::read_file(ca.key_file()), ca.key_pem());
  EXPECT_NE(ca.key_pem().find("PRIVATE KEY"), std::string::npos);
  auto folder = ca.folder();
  {
    testing_support::TestCa gone;
    // The folder is taken from an object destroyed at the end of this block, so its removal can be
    // checked afterwards.
    folder = gone.folder();
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}
