// HTTPS requests of the API tool: certificates are always verified; the test CA is trusted only
// through the test build's setting; an https URL goes through a proxy as a CONNECT tunnel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "account/fake_http_server.hpp"
#include "api/request.hpp"
#include "run_request.hpp"
#include "core/async/runtime.hpp"
#include "support/raw_http_server.hpp"
#include "support/test_ca.hpp"

using api_test::get;
using api_test::Outcome;
using api_test::run;

namespace {


// Fixture that serves HTTPS from a fake server whose certificate comes from `ca`; `other` is an
// unrelated CA, used to show that trusting the wrong authority still fails.
class ApiTls : public ::testing::Test {
 protected:
  // Clears the CA override after each test, so a trusted CA never carries into the next test,
  // whose first request relies on the test CA being unknown.
  void TearDown() override { ::unsetenv("PELDA_TEST_CA_FILE"); }
  records::ApiRequestInput get(const std::string& host, const std::string& path = "/s") {
    records::ApiRequestInput in;
    in.method = "GET";
    in.url = "https://" + host + ":" + std::to_string(server.port()) + path;
    in.timeout_seconds = 10;
    return in;
  }
  testing_support::TestCa ca;
  testing_support::TestCa other;
  // Replies 200 with "secure " followed by the request target, so a body of "secure /s?" shows the
  // request reached this server over TLS.
  fake::HttpServer server{[](const fake::HttpRequest& q) {
                            return fake::HttpReply{200, "secure " + q.target, {{"Content-Type", "text/plain"}}};
                          },
                          fake::TlsIdentity{ca.cert_pem(), ca.key_pem()}};
};

}  // namespace

TEST_F(ApiTls, TheTestCaIsTrustedOnlyThroughTheTestSetting) {
  auto untrusted = run(get("127.0.0.1"));
  ASSERT_FALSE(untrusted.ok());
  // The rfind at position 0 checks a prefix: the failed handshake must surface as the tool's
  // request-failure text.
  EXPECT_EQ(untrusted.error().rfind("请求失败：", 0), 0u) << untrusted.error();

  ::setenv("PELDA_TEST_CA_FILE", other.ca_file().c_str(), 1);
  // A CA file that did not sign the server's certificate is not enough.
  EXPECT_FALSE(run(get("localhost")).ok());

  ::setenv("PELDA_TEST_CA_FILE", ca.ca_file().c_str(), 1);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = run(get(host));
    ASSERT_TRUE(r.ok()) << host << ": " << r.error();
    EXPECT_EQ(r->body, "secure /s?");
  }
}

TEST_F(ApiTls, HttpsGoesThroughTheProxyAsATunnel) {
  ::setenv("PELDA_TEST_CA_FILE", ca.ca_file().c_str(), 1);
  testing_support::ForwardProxy proxy;
  auto in = get("127.0.0.1", "/t");
  in.proxy_mode = "custom";
  in.proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Sent to the origin; the check below shows it never reaches the proxy in clear.
  in.headers = {{"Authorization", "Bearer for-the-origin", true}};
  auto r = run(in);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "secure /t?");
  auto seen = proxy.seen();
  // The only request the proxy sees is the CONNECT, since everything else goes through the tunnel.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
  // The origin's headers travel inside the tunnel only.
  for (const auto& h : seen[0].headers) EXPECT_NE(h.first, "authorization");
}
