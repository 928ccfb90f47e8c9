#pragma once
// A throwaway certificate authority and one server certificate it signed, for "localhost" and
// 127.0.0.1, made fresh for each object and written as PEM files into a temporary folder that is
// removed with it. Servers of the tests load the certificate and key; clients trust `ca_file()`.
#include <filesystem>
#include <string>

namespace testing_support {

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& cert_pem() const { return cert_pem_; }  // the server certificate
  const std::string& key_pem() const { return key_pem_; }    // the server's private key

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
  std::filesystem::path cert_file() const { return folder_ / "server.pem"; }
  std::filesystem::path key_file() const { return folder_ / "server.key"; }

 private:
  std::filesystem::path folder_;
  std::string ca_pem_, cert_pem_, key_pem_;
};

}  // namespace testing_support
