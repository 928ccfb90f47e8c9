/*
 * Builds a throwaway CA for tests: the constructor makes a temporary folder, generates one P-256
 * key for a self-signed CA and another for a server certificate that the CA signs, keeps the CA
 * certificate, server certificate and server key as PEM strings, and writes each one to a file in
 * the folder. The destructor removes the folder and everything in it. The helpers hold OpenSSL
 * handles in unique_ptr so they are freed on every path, and check turns any failed step into an
 * exception thrown out of the constructor.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testing_support {

namespace {

// Gives unique_ptr the matching OpenSSL free function as its deleter, so each handle type is
// released by its own library call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// A failed step throws a runtime_error whose message names it, for example "test CA: signing".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

// Setting the issuer in the context lets "keyid:always" read the signer's key identifier; the
// built extension is added to the certificate and then the local one is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  // The value 2 selects X.509 version 3, which is required for the extensions added below.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 128-bit serial positive, because a DER integer with its high
  // bit set reads as negative.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Valid from one hour in the past, to allow for clock skew, until 2 × 24 × 3600 = 172800 seconds
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate signs itself: its issuer name is its own subject, and it is
  // signed with its own key.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_ext(c.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
    // These names are what let the certificate match "localhost" and 127.0.0.1.
    add_ext(c.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  } else {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  check(X509_sign(c.get(), issuer ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return c;
}

std::string to_pem(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(b.get(), cert) == 1, "PEM");
  char* data = nullptr;
  // The returned pointer points into the BIO's own buffer, so the bytes are copied into the string
  // before the Bio frees it.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  check(out.good(), "writing a PEM file");
}

}  // namespace

TestCa::TestCa() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the XXXXXX in place.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelda-test-ca-XXXXXX";
  check(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
  folder_ = tmpl;

  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Pelda test CA", nullptr, nullptr);
  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "localhost", ca.get(), ca_key.get());
  ca_pem_ = to_pem(ca.get());
  cert_pem_ = to_pem(server.get());
  key_pem_ = to_pem(server_key.get());
  write(ca_file(), ca_pem_);
  write(cert_file(), cert_pem_);
  write(key_file(), key_pem_);
  ::chmod(key_file().c_str(), 0600);
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace testing_support
