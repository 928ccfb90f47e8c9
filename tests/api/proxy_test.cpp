// Requests through a loopback forward proxy: the custom proxy of one request, and the system
// proxy from the environment, read again for every request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "api/request.hpp"
#include "run_request.hpp"
#include "core/async/runtime.hpp"
#include "core/encoding.hpp"
#include "support/raw_http_server.hpp"

using records::ApiRequestInput;
using testing_support::ForwardProxy;
using testing_support::http_reply;
using testing_support::RawConnection;
using testing_support::RawHttpServer;
using testing_support::RawRequest;

using api_test::get;
using api_test::Outcome;
using api_test::run;

namespace {



// Both spellings of each proxy variable are listed, because the tests set either form and all of
// them must be cleared.
const char* const kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                       "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

class ApiProxy : public ::testing::Test {
 protected:
  // Clearing the variables before and after each test keeps one test's environment out of the next
  // test and out of the other suites in the process.
  void SetUp() override {
    for (const char* v : kProxyVariables) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }

  // The origin echoes the target it saw, so the body shows whether the request arrived and with
  // which path.
  RawHttpServer origin{[](const RawRequest& q, RawConnection& c) {
    c.write(http_reply(200, "OK", {{"Content-Type", "text/plain"}}, "origin saw " + q.target));
  }};
};

// The userinfo, if any, has to arrive already percent-encoded and ending in "@".
std::string proxy_url(const ForwardProxy& p, const std::string& userinfo = "") {
  return "http://" + userinfo + "127.0.0.1:" + std::to_string(p.port());
}

}  // namespace

TEST_F(ApiProxy, CustomProxyCarriesTheRequestAndItsCredentials) {
  ForwardProxy proxy({{"us er", "p@ss"}});
  auto in = get(origin.url("/a"));
  in.proxy_mode = "custom";
  // The spaces around the URL are trimmed, and the percent-encoded userinfo reaches the proxy
  // decoded as "us er" and "p@ss" inside Basic credentials.
  in.proxy_url = "  " + proxy_url(proxy, "us%20er:p%40ss@") + "  ";
  in.headers = {{"X-Mine", "1", true}};
  auto r = run(in);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "origin saw /a?");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  // A forward proxy receives the absolute URL in the request line, not only the path.
  EXPECT_EQ(seen[0].request_line, "GET " + origin.url("/a?") + " HTTP/1.1");
  auto auth = std::find_if(seen[0].headers.begin(), seen[0].headers.end(),
                           [](const auto& h) { return h.first == "Proxy-Authorization"; });
  ASSERT_NE(auth, seen[0].headers.end());
  EXPECT_EQ(auth->second, "Basic " + core::base64_encode("us er:p@ss"));
  EXPECT_EQ(origin.requests().back().header("x-mine"), "1");
}

TEST_F(ApiProxy, AProxyThatAsksForCredentialsOrRefuses) {
  ForwardProxy proxy({{"u", "p"}});
  auto in = get(origin.url("/a"));
  in.proxy_mode = "custom";
  in.proxy_url = proxy_url(proxy);
  auto asked = run(in);
  ASSERT_TRUE(asked.ok()) << asked.error();
  // Without credentials, the proxy's 407 comes back as an ordinary response, and the origin is
  // never contacted.
  EXPECT_EQ(asked->status, 407);
  EXPECT_EQ(asked->status_text, "Proxy Authentication Required");
  EXPECT_TRUE(origin.requests().empty());

  // CONNECT to an https origin answered with 407 is a sending failure.
  auto tunnel = get("https://127.0.0.1:" + std::to_string(origin.port()) + "/");
  tunnel.proxy_mode = "custom";
  tunnel.proxy_url = proxy_url(proxy);
  auto refused = run(tunnel);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("请求失败：", 0), 0u) << refused.error();
  EXPECT_EQ(proxy.seen().back().request_line, "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1");
}

TEST_F(ApiProxy, SystemProxyComesFromTheEnvironmentOfEachRequest) {
  ForwardProxy proxy;
  // Reports whether this one run went through the proxy by comparing its seen count before and
  // after.
  auto through = [&] {
    size_t before = proxy.seen().size();
    auto r = run(get(origin.url("/e")));
    EXPECT_TRUE(r.ok()) << r.error();
    return proxy.seen().size() > before;
  };
  EXPECT_FALSE(through());
  ::setenv("http_proxy", proxy_url(proxy).c_str(), 1);
  EXPECT_TRUE(through());
  ::setenv("NO_PROXY", "example.com, 127.0.0.0/8", 1);
  EXPECT_FALSE(through());
  ::setenv("NO_PROXY", "*", 1);
  EXPECT_FALSE(through());
  ::unsetenv("NO_PROXY");
  ::unsetenv("http_proxy");
  ::setenv("ALL_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);  // no scheme: http
  EXPECT_TRUE(through());
  ::unsetenv("ALL_PROXY");
  EXPECT_FALSE(through());
  // The custom mode ignores the environment's exceptions.
  ::setenv("NO_PROXY", "*", 1);
  // NO_PROXY is still "*", yet the custom mode sends the request through the proxy.
  auto in = get(origin.url("/c"));
  in.proxy_mode = "custom";
  in.proxy_url = proxy_url(proxy);
  size_t before = proxy.seen().size();
  ASSERT_TRUE(run(in).ok());
  EXPECT_EQ(proxy.seen().size(), before + 1);
}
