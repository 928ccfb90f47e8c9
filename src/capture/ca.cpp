/*
 * Builds, stores and uses the capture's certificate authority with OpenSSL. ensure_capture_ca
 * makes the key and self-signed certificate when either file is missing and then always reads both
 * back from disk, under one process-wide lock. CaptureCa::load parses those PEM texts into a Parts
 * pair and checks that the key matches the certificate. issue_leaf_der then signs per-host leaves
 * with that pair. OpenSSL objects are held by Own pointers whose Free deleter picks the matching
 * free function, and every failure reports the newest entry of OpenSSL's error queue.
 */
#include "capture/ca.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <sys/stat.h>

#include "core/atomic_write.hpp"
#include "core/text.hpp"
#include "core/files.hpp"
#include "platform/folders.hpp"

namespace capture {

namespace fs = std::filesystem;

namespace {

// One overload per OpenSSL type, so Own<T> frees each object with its own free function whichever
// path leaves the scope.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

// The newest error of OpenSSL's queue, and the queue emptied.
std::string ssl_error(const char* fallback) {
  // Only the newest entry is reported and the whole queue is then emptied, so older leftovers
  // cannot show up in a later message.
  unsigned long code = ERR_peek_last_error();
  std::string text = fallback;
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// PEM lines end in CR LF in the files.
std::string crlf(const std::string& pem) {
  std::string out;
  // PEM bodies have 64-character lines, so size/64 estimates the added carriage returns; a
  // 1000-byte PEM reserves 1000 + 15 + 4 bytes.
  out.reserve(pem.size() + pem.size() / 64 + 4);
  for (char c : pem) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // A memory BIO hands back a pointer into its own buffer; the bytes are copied into the string
  // before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n > 0 ? n : 0));
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer certificate is what "hash" and "keyid" values are computed from; for the
  // self-signed authority the certificate is its own issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Own<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool set_time(ASN1_TIME* field, const char* generalized) {
  return ASN1_TIME_set_string_X509(field, generalized) == 1;
}

// A positive random serial number of `bytes` bytes.
bool set_random_serial(X509* cert, size_t bytes) {
  unsigned char data[16];
  if (bytes > sizeof data || RAND_bytes(data, int(bytes)) != 1) return false;
  // Clearing the top bit of the first, most significant byte keeps the serial positive; a request
  // for more than 16 bytes fails.
  data[0] &= 0x7f;
  Own<BIGNUM> serial(BN_bin2bn(data, int(bytes), nullptr));
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert));
}

struct NewCa {
  std::string key_pem;
  std::string cert_pem;
};

core::Result<NewCa> make_ca() {
  // The key PEM is written without a cipher or passphrase, which is why the key file is later
  // written with owner-only permissions.
  Own<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return core::err("无法生成 HTTPS 解密 CA 私钥：" + ssl_error("key generation failed"));
  Own<BIO> key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::err("无法生成 HTTPS 解密 CA 私钥：" + ssl_error("key encoding failed"));
  }

  // Text beginning with a colon in each message is the Chinese caption, and the OpenSSL text
  // follows it.
  auto cert_failure = [](const char* what) { return core::err("无法生成 HTTPS 解密 CA 证书：" + ssl_error(what)); };
  Own<X509> cert(X509_new());
  if (!cert) return cert_failure("out of memory");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The steps are chained with && so the first failing step stops the rest. Issuer equals subject
  // because the certificate is self-signed, the validity range is fixed rather than relative to
  // now, and the subject key identifier is added so leaves can name it in their authority key
  // identifier.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 && set_random_serial(cert.get(), 16) &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(kCaCommonName), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            set_time(X509_getm_notBefore(cert.get()), "19750101000000Z") &&
            set_time(X509_getm_notAfter(cert.get()), "40960101000000Z") &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,digitalSignature") &&
            add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return cert_failure("certificate generation failed");
  Own<BIO> cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return cert_failure("certificate encoding failed");
  // Both texts are converted to CR LF only after encoding, so OpenSSL itself never sees the CR LF
  // form.
  return NewCa{crlf(bio_text(key_bio.get())), crlf(bio_text(cert_bio.get()))};
}

core::Result<std::string> read_utf8(const fs::path& path) {
  // Files are capped at 4 MiB, and LastLink::Refuse is passed to the reader.
  auto text = core::read_regular_file(path, 4 * core::kMiB, core::LastLink::Refuse);
  if (!text) return core::err(text.error());
  if (!core::text::is_valid_utf8(*text)) return core::err("stream did not contain valid UTF-8");
  return text;
}

// The DER encoding of an OpenSSL object; empty when it cannot be encoded.
template <class T>
std::string der_of(int (*encode)(const T*, unsigned char**), const T* object) {
  unsigned char* der = nullptr;
  // With a null output pointer the encoder allocates the buffer itself, and that buffer is
  // released with OPENSSL_free. A negative length becomes an empty string, which callers treat as
  // an encoding failure.
  int n = encode(object, &der);
  std::string out(reinterpret_cast<char*>(der), size_t(n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

std::mutex& creation_lock() {
  // A function-local static is constructed once even when the first calls overlap.
  static std::mutex m;
  return m;
}

}  // namespace

core::Result<CaptureCaFiles> ensure_capture_ca(const fs::path& folder) {
  // The folder is created before the lock is taken; only the check-and-create of the two files is
  // serialised.
  if (auto made = platform::create_private_dir(folder); !made) return core::err(made.error());
  fs::path key_path = folder / kCaKeyName;
  fs::path cert_path = folder / kCaCertName;
  std::lock_guard lock(creation_lock());
  struct stat st {};
  // If either file is missing, both are regenerated, so a lone surviving key or certificate is
  // replaced and the pair on disk always comes from one make_ca call.
  if (::stat(key_path.c_str(), &st) != 0 || ::stat(cert_path.c_str(), &st) != 0) {
    auto made = make_ca();
    if (!made) return core::err(made.error());
    // The key is written first, so a failure in between leaves the certificate missing and the
    // next call regenerates both.
    if (auto w = core::write_owned_file(key_path, made->key_pem, 0600); !w) return core::err(w.error());
    if (auto w = core::write_owned_file(cert_path, made->cert_pem, 0644); !w) return core::err(w.error());
  }
  // The files are read back even when they were just written, so callers always receive what is on
  // disk.
  auto key = read_utf8(key_path);
  if (!key) return core::err(key.error());
  auto cert = read_utf8(cert_path);
  if (!cert) return core::err(cert.error());
  return CaptureCaFiles{cert_path, std::move(*key), std::move(*cert)};
}

struct CaptureCa::Parts {
  Own<EVP_PKEY> key;
  Own<X509> cert;
};

CaptureCa::~CaptureCa() = default;

core::Result<std::shared_ptr<CaptureCa>> CaptureCa::load(const std::string& key_pem, const std::string& cert_pem) {
  // Errors left in the queue by earlier work are dropped, so the messages below describe only this
  // parse.
  ERR_clear_error();
  auto parts = std::make_unique<Parts>();
  Own<BIO> kb(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  parts->key.reset(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!parts->key) return core::err("无法读取 HTTPS 解密 CA 私钥：" + ssl_error("not a PEM private key"));
  Own<BIO> cb(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())));
  parts->cert.reset(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!parts->cert) return core::err("无法读取 HTTPS 解密 CA 证书：" + ssl_error("not a PEM certificate"));
  // A key that does not belong to the certificate would sign leaves no client can verify.
  if (X509_check_private_key(parts->cert.get(), parts->key.get()) != 1) {
    ERR_clear_error();
    return core::err("无法读取 HTTPS 解密 CA 证书：the certificate does not belong to the private key");
  }
  // The constructor is private, so std::make_shared cannot reach it and the object is built with
  // new.
  std::shared_ptr<CaptureCa> ca(new CaptureCa());
  ca->parts_ = std::move(parts);
  return ca;
}

core::Result<std::string> CaptureCa::issue_leaf_der(const std::string& host) const {
  auto failure = [](const char* what) { return core::err("无法生成主机证书：" + ssl_error(what)); };
  Own<X509> cert(X509_new());
  if (!cert) return failure("out of memory");
  X509* issuer = parts_->cert.get();
  X509_NAME* name = X509_get_subject_name(cert.get());
  // An address gets an IP address name: clients match addresses only against those.
  Own<ASN1_OCTET_STRING> ip(a2i_IPADDRESS(host.c_str()));
  std::string san = (ip ? "IP:" : "DNS:") + host;
  // Whatever the address parse left in the queue is discarded, so a failure below reports its own
  // error.
  ERR_clear_error();
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 && set_random_serial(cert.get(), 8) &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()),
                                       -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), 365, -60, nullptr) &&
            X509_set_pubkey(cert.get(), parts_->key.get()) == 1 &&
            add_extension(cert.get(), issuer, NID_subject_alt_name, san.c_str()) &&
            add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") &&
            add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") &&
            add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always") &&
            X509_sign(cert.get(), parts_->key.get(), EVP_sha256()) > 0;
  if (!ok) return failure("certificate generation failed");
  std::string out = der_of(i2d_X509, cert.get());
  if (out.empty()) return failure("certificate encoding failed");
  return out;
}

// Both encoders return an empty string when encoding fails, and callers cannot tell that case
// apart from an empty result.
std::string CaptureCa::cert_der() const { return der_of(i2d_X509, parts_->cert.get()); }

std::string CaptureCa::key_der() const { return der_of(i2d_PrivateKey, parts_->key.get()); }

}  // namespace capture
