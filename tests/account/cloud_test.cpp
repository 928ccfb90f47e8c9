/*
 * Tests the HTTP client for the account service against fake servers. It checks the endpoint
 * table's methods, paths, bearer rules, time limits and redirect flags, and the headers every
 * request carries. It checks how failures map to short texts from cloud_request and to "error
 * sending/decoding" texts from typed requests and perform. It also covers the URL rule that allows
 * https, or plain http only to loopback, and redirects across origins, where another port counts
 * as another origin. Further cases cover certificate checking through a test CA and the limits on
 * reply size, cut-off bodies, total time and stalls.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/cloud.hpp"
#include "account/fake_cloud.hpp"
#include "account/sync.hpp"
#include "support/test_ca.hpp"

using account::ApiSession;
using account::Endpoint;
namespace ep = account::endpoints;
using fake::HttpReply;

namespace {

// Builds a session aimed at the fake's base URL, carrying a token only when one is given.
ApiSession session_for(const fake::FakeCloud& cloud, std::optional<std::string> token) {
  ApiSession s{cloud.base_url(), std::nullopt};
  if (token) s.token.emplace(*token);
  return s;
}

}  // namespace

// Auth endpoints never send a bearer. Account and message endpoints require one, have a 10 s limit
// and do not follow redirects. Sync endpoints always send one, and feedback sends one only if
// present. A timeout of 0 marks an endpoint without a total limit of its own.
TEST(CloudClient, EndpointTableFollowsTheServiceContract) {
  struct Row {
    const Endpoint& e;
    const char* method;
    const char* path;
    account::Bearer bearer;
    int timeout;
    bool follow;
  };
  using B = account::Bearer;
  const Row rows[] = {
      {ep::salt, "POST", "/accounts/salt", B::Never, 0, true},
      {ep::login, "POST", "/accounts/login", B::Never, 0, true},
      {ep::signup, "POST", "/accounts/signup", B::Never, 0, true},
      {ep::review_login, "POST", "/accounts/review-login", B::Never, 15, true},
      {ep::send_code, "POST", "/accounts/send_code", B::Never, 20, true},
      {ep::verify, "POST", "/accounts/verify", B::Never, 15, true},
      {ep::me, "GET", "/accounts/me", B::Required, 10, false},
      {ep::get_config, "GET", "/accounts/config", B::Required, 10, false},
      {ep::put_config, "PUT", "/accounts/config", B::Required, 10, false},
      {ep::logout, "POST", "/accounts/logout", B::Required, 10, false},
      {ep::push, "POST", "/sync/push", B::Always, 0, true},
      {ep::pull, "POST", "/sync/pull", B::Always, 0, true},
      {ep::feedback, "POST", "/feedback", B::IfPresent, 15, true},
      {ep::messages_list, "GET", "/messages?limit=25&offset=", B::Required, 10, false},
      {ep::message_read, "POST", "/messages/", B::Required, 10, false},
      {ep::messages_read_all, "POST", "/messages/read-all", B::Required, 10, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.e.method, r.method) << r.path;
    EXPECT_EQ(r.e.path, r.path);
    EXPECT_EQ(r.e.bearer, r.bearer) << r.path;
    EXPECT_EQ(r.e.timeout.count(), r.timeout) << r.path;
    EXPECT_EQ(r.e.follow_redirects, r.follow) << r.path;
  }
}

TEST(CloudClient, EveryEndpointCarriesTheClientHeadersAndItsAuthorization) {
  fake::FakeCloud cloud;
  const Endpoint* all[] = {&ep::salt, &ep::login,    &ep::signup, &ep::review_login, &ep::send_code,
                           &ep::verify, &ep::me,     &ep::get_config, &ep::put_config, &ep::logout,
                           &ep::push, &ep::pull,     &ep::feedback, &ep::messages_list, &ep::message_read,
                           &ep::messages_read_all};
  for (const Endpoint* e : all) {
    for (bool with_token : {true, false}) {
      cloud.clear_requests();
      auto session = session_for(cloud, with_token ? std::optional<std::string>("tok-1") : std::nullopt);
      // messages_list and message_read end in a path prefix, so the request appends a tail: offset
      // "0", or "5/read" for a message id.
      std::string tail = e == &ep::messages_list ? "0" : e == &ep::message_read ? "5/read" : "";
      std::optional<std::string> body;
      // Every non-GET request gets a JSON body, which must arrive with a JSON content type. GET
      // requests carry neither a body nor a content type.
      if (e->method != "GET") body = R"({"a":1})";
      auto r = account::send_request(*e, session, tail, body);
      ASSERT_TRUE(r.ok()) << e->path << ": " << r.error();
      auto seen = cloud.requests();
      ASSERT_EQ(seen.size(), 1u) << e->path;
      const auto& req = seen[0];
      SCOPED_TRACE(std::string(e->path) + (with_token ? " with a token" : " without a token"));
      EXPECT_EQ(req.method, e->method);
      EXPECT_EQ(req.target, std::string(e->path) + tail);
      EXPECT_EQ(req.header("x-pelda-platform"), "linux");
      EXPECT_EQ(req.header("x-pelda-version"), "0.4.10");
      EXPECT_FALSE(req.has("user-agent"));
      EXPECT_EQ(req.header("content-type"), body ? "application/json" : "");
      EXPECT_EQ(req.body, body.value_or(""));
      std::string expected_auth;
      bool has_auth = false;
      // An Always endpoint sends the header even without a token, as "Bearer" followed by nothing.
      // Required and IfPresent endpoints send it only with a token, and a Never endpoint never
      // sends it. send_request itself still sends a Required request that has no token.
      switch (e->bearer) {
        case account::Bearer::Never: break;
        case account::Bearer::Always: has_auth = true; expected_auth = with_token ? "Bearer tok-1" : "Bearer"; break;
        case account::Bearer::Required:
        case account::Bearer::IfPresent: has_auth = with_token; expected_auth = "Bearer tok-1"; break;
      }
      EXPECT_EQ(req.has("authorization"), has_auth);
      // The wire form of "Bearer " with an empty token loses nothing but the trailing space.
      if (has_auth) {
        EXPECT_EQ(req.header("authorization").substr(0, expected_auth.size()), expected_auth);
      }
    }
  }
}

TEST(CloudClient, GenericRequestFailuresHaveTheirTexts) {
  fake::FakeCloud cloud;
  auto with = session_for(cloud, "tok-1");
  struct Case {
    HttpReply reply;
    std::string expected;
  };
  // cloud_request returns the parsed JSON for a 2xx whose body is exactly one JSON value. An
  // empty, non-JSON or trailing-garbage body gives "invalid response". Any other status becomes
  // its number, and a 302 is not followed. A transport failure gives "network".
  const Case cases[] = {
      {{200, R"({"ok":true})"}, R"({"ok":true})"},
      {{204, ""}, "invalid response"},
      {{200, "not json"}, "invalid response"},
      {{200, "{\"a\":1} x"}, "invalid response"},
      {{302, "", {{"Location", "/accounts/other"}}}, "302"},
      {{401, "{}"}, "401"},
      {{404, "{}"}, "404"},
      {{503, "oops"}, "503"},
      {{200, "", {}, std::chrono::milliseconds(0), true}, "network"},
  };
  for (const auto& c : cases) {
    cloud.script("GET", "/accounts/me", c.reply);
    auto r = account::cloud_request(ep::me, with, "", std::nullopt);
    EXPECT_EQ(r.ok() ? core::json::to_text(*r) : r.error(), c.expected);
  }
  EXPECT_EQ(cloud.count("GET", "/accounts/other"), 0u);  // not followed

  cloud.clear_requests();
  // Without a token, cloud_request fails a Required endpoint as "401" before any request is sent.
  auto none = account::cloud_request(ep::me, session_for(cloud, std::nullopt), "", std::nullopt);
  EXPECT_EQ(none.error(), "401");
  EXPECT_TRUE(cloud.requests().empty());

  // The base URL is used as configured: a trailing slash doubles the one of the path.
  ApiSession slash{cloud.base_url() + "/", core::Secret("tok-1")};
  (void)account::cloud_request(ep::me, slash, "", std::nullopt);
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].target, "//accounts/me");

  // An address that refuses the connection gives "network".
  ApiSession unreachable{"http://127.0.0.1:1", core::Secret("tok-1")};
  EXPECT_EQ(account::cloud_request(ep::me, unreachable, "", std::nullopt).error(), "network");
}

TEST(CloudClient, TypedRequestsFollowRedirectsWithinTheUrlRule) {
  fake::FakeCloud cloud;
  fake::FakeCloud elsewhere;  // another origin: another port
  auto session = session_for(cloud, "tok-1");

  // A 307 to the same origin is followed with the method, the body and the bearer kept.
  cloud.script("POST", "/sync/push", {307, "", {{"Location", cloud.base_url() + "/sync/push2"}}});
  cloud.script("POST", "/sync/push2", {200, "{}"});
  auto same = account::send_request(ep::push, session, "", "{}");
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->status, 200);
  auto hop = cloud.requests_to("POST", "/sync/push2");
  ASSERT_EQ(hop.size(), 1u);
  EXPECT_EQ(hop[0].header("authorization"), "Bearer tok-1");  // same origin keeps it
  EXPECT_EQ(hop[0].body, "{}");                               // 307 keeps the method and body

  // A 302 to another origin is followed as a GET that keeps the client headers but drops the
  // authorization.
  cloud.script("POST", "/sync/push", {302, "", {{"Location", elsewhere.base_url() + "/landing"}}});
  auto moved = account::send_request(ep::push, session, "", "{}");
  ASSERT_TRUE(moved.ok()) << moved.error();
  auto landed = elsewhere.requests_to("GET", "/landing");  // 302 turns a POST into a GET
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].has("authorization")) << landed[0].header("authorization");  // the token never goes to another origin
  EXPECT_EQ(landed[0].header("x-pelda-platform"), "linux");

  // A redirect to plain http on a host that is not loopback fails the whole request with the URL
  // rule's message.
  cloud.script("POST", "/sync/push", {302, "", {{"Location", "http://example.com/steal"}}});
  auto plain = account::send_request(ep::push, session, "", "{}");
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().find("only https"), std::string::npos);

  // Eleven scripted 307s produce 11 requests and then "too many redirects", so at most ten
  // redirects are followed.
  for (int i = 0; i < 11; ++i) cloud.script("POST", "/sync/pull", {307, "", {{"Location", cloud.base_url() + "/sync/pull"}}});
  auto loop = account::send_request(ep::pull, session, "", "{}");
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().find("too many redirects"), std::string::npos);
  EXPECT_EQ(cloud.count("POST", "/sync/pull"), 11u);
}

TEST(CloudClient, StatusLinesUseTheStandardPhrases) {
  // status_failure writes the endpoint's operation name, the code and its standard reason phrase,
  // or "<unknown status code>" for a code like 599 that has none. Salt's operation name is
  // get_salt, not its path.
  EXPECT_EQ(account::status_failure(ep::push, 418), "push failed: 418 I'm a teapot");
  EXPECT_EQ(account::status_failure(ep::push, 599), "push failed: 599 <unknown status code>");
  EXPECT_EQ(account::status_failure(ep::salt, 404), "get_salt failed: 404 Not Found");
  EXPECT_EQ(account::status_failure(ep::feedback, 413), "feedback failed: 413 Payload Too Large");
  EXPECT_EQ(account::status_failure(ep::send_code, 503), "send_code failed: 503 Service Unavailable");
}

TEST(CloudClient, SendFailuresNameTheRequestAndTheLimit) {
  fake::FakeCloud cloud;
  // The server waits 2000 ms while the request allows 200 ms, so perform fails with the sending
  // prefix naming the URL and a timed-out cause.
  cloud.script("POST", "/slow", {200, "{}", {}, std::chrono::milliseconds(2000)});
  account::http::Request req;
  req.method = "POST";
  req.url = cloud.base_url() + "/slow";
  req.timeout = std::chrono::milliseconds(200);
  auto r = account::http::perform(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("error sending request for url (" + req.url + "): ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();

  req.url = "http://127.0.0.1:1/x";
  // A refused connection gets the same prefix with the URL.
  EXPECT_EQ(account::http::perform(req).error().rfind("error sending request for url (http://127.0.0.1:1/x): ", 0), 0u);
}

TEST(CloudClient, OnlyHttpsOrLoopbackHttpAndHeaderSafeTokensAreUsed) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/x", true}, {"http://127.0.0.1:8080/x", true}, {"http://127.1.2.3/x", true},
      {"http://[::1]:80/x", true},         {"http://localhost/x", true},      {"http://example.com/x", false},
      {"http://127.0.0.1.example.com/", false}, {"ftp://127.0.0.1/x", false}, {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::http::url_allowed(c.url), c.allowed) << c.url;

  fake::FakeCloud cloud;
  // Tokens with CR/LF, a space, DEL or non-ASCII bytes are rejected before anything is sent, so
  // the fake records no request. Letters, digits and . - _ ~ + / = are accepted.
  for (std::string bad : {"a\r\nx-injected: 1", "a b", "tok\x7f", "\xe5\xaf\x86"}) {
    EXPECT_FALSE(account::is_header_safe_token(bad));
    auto r = account::send_request(ep::push, session_for(cloud, bad), "", "{}");
    EXPECT_FALSE(r.ok());
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(account::is_header_safe_token("abc.DEF-_~+/="));
}

namespace {

// The fake service over HTTPS, with the client trusting its test CA through PELDA_TEST_CA_FILE
// (honoured only by the tests' build of the client) for as long as the object lives.
struct HttpsCloud {
  // The server presents the presented CA's certificate, or the trusted one by default. The client
  // is pointed at the trusted CA's file, so a stranger certificate is rejected. The member cloud
  // is built before the variable is set.
  explicit HttpsCloud(const testing_support::TestCa& trusted, const testing_support::TestCa* presented = nullptr)
      : cloud(fake::TlsIdentity{(presented ? presented : &trusted)->cert_pem(), (presented ? presented : &trusted)->key_pem()}) {
    const char* old = std::getenv("PELDA_TEST_CA_FILE");
    if (old) previous = old;
    ::setenv("PELDA_TEST_CA_FILE", trusted.ca_file().c_str(), 1);
  }
  // Restores the variable's earlier value, or unsets it, so later tests see it as before.
  ~HttpsCloud() {
    if (previous) {
      ::setenv("PELDA_TEST_CA_FILE", previous->c_str(), 1);
    } else {
      ::unsetenv("PELDA_TEST_CA_FILE");
    }
  }
  fake::FakeCloud cloud;
  // The variable's value before construction, or nullopt when it was unset.
  std::optional<std::string> previous;
};

// A bare GET with none of an endpoint's settings, for calling perform directly.
account::http::Request plain_request(const std::string& url) {
  account::http::Request req;
  req.method = "GET";
  req.url = url;
  return req;
}

}  // namespace

TEST(CloudClient, SpeaksHttpsCheckingTheCertificate) {
  testing_support::TestCa ca, stranger;
  {
    HttpsCloud https(ca);
    ASSERT_EQ(https.cloud.base_url().rfind("https://127.0.0.1:", 0), 0u);
    auto r = account::cloud_request(ep::me, session_for(https.cloud, "tok-1"), "", std::nullopt);
    EXPECT_EQ(r.error(), "401");  // a reply of the service: the TLS session stood
    ASSERT_EQ(https.cloud.count("GET", "/accounts/me"), 1u);
    EXPECT_EQ(https.cloud.requests()[0].header("authorization"), "Bearer tok-1");

    // The certificate names localhost as well as 127.0.0.1.
    std::string port = https.cloud.base_url().substr(https.cloud.base_url().rfind(':') + 1);
    EXPECT_TRUE(account::http::perform(plain_request("https://localhost:" + port + "/accounts/me")).ok());
  }
  {
    // The server presents the stranger's certificate while the client trusts only ca.
    HttpsCloud untrusted(ca, &stranger);  // a certificate of a CA the client does not trust
    auto r = account::send_request(ep::pull, session_for(untrusted.cloud, "tok-1"), "", "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("error sending request for url (" + untrusted.cloud.base_url() + "/sync/pull): ", 0), 0u)
        << r.error();
    // The failed handshake shows as the sending prefix from typed requests and as "network" from
    // cloud_request, and no request reaches the server.
    EXPECT_EQ(account::cloud_request(ep::me, session_for(untrusted.cloud, "tok-1"), "", std::nullopt).error(), "network");
    EXPECT_TRUE(untrusted.cloud.requests().empty());
  }
  // Without the test setting only the system's authorities count.
  fake::FakeCloud bare(fake::TlsIdentity{ca.cert_pem(), ca.key_pem()});
  EXPECT_FALSE(account::http::perform(plain_request(bare.base_url() + "/accounts/me")).ok());
  EXPECT_TRUE(bare.requests().empty());
}

TEST(CloudClient, HttpsRedirectsKeepTheUrlRuleAndTheTokenOrigin) {
  testing_support::TestCa ca;
  HttpsCloud https(ca), other(ca);
  auto session = session_for(https.cloud, "tok-1");

  // A 308 to another https origin keeps the POST and its body but drops the token.
  https.cloud.script("POST", "/sync/push", {308, "", {{"Location", other.cloud.base_url() + "/landing"}}});
  auto moved = account::send_request(ep::push, session, "", "{}");
  ASSERT_TRUE(moved.ok()) << moved.error();
  auto landed = other.cloud.requests_to("POST", "/landing");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].has("authorization"));  // another port is another origin
  EXPECT_EQ(landed[0].body, "{}");

  // From https down to plain http: only to a loopback address, and never with the token.
  fake::FakeCloud plain;
  // Going down from https to plain http on loopback is followed, but without the authorization.
  https.cloud.script("POST", "/sync/push", {307, "", {{"Location", plain.base_url() + "/plain"}}});
  ASSERT_TRUE(account::send_request(ep::push, session, "", "{}").ok());
  ASSERT_EQ(plain.count("POST", "/plain"), 1u);
  EXPECT_FALSE(plain.requests_to("POST", "/plain")[0].has("authorization"));
  https.cloud.script("POST", "/sync/push", {307, "", {{"Location", "http://example.com/plain"}}});
  auto refused = account::send_request(ep::push, session, "", "{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("only https, or plain http to a loopback address"), std::string::npos) << refused.error();
}

TEST(CloudClient, OneTimeLimitCoversTheWholeRequestRedirectsIncluded) {
  fake::FakeCloud cloud;
  using std::chrono::milliseconds;
  // Hops of 250 ms each against a 300 ms total: the limit counts across hops, so the request fails
  // during the second hop, before five requests are recorded.
  for (int i = 0; i < 5; ++i) {
    cloud.script("POST", "/hop", {307, "", {{"Location", cloud.base_url() + "/hop"}}, milliseconds(250)});
  }
  cloud.script("POST", "/hop", {200, "{}"});
  account::http::Request req = plain_request(cloud.base_url() + "/hop");
  req.method = "POST";
  req.json_body = "{}";
  req.timeout = milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto r = account::http::perform(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("error sending request for url (" + req.url + "): ", 0), 0u) << r.error();
  EXPECT_LT(took, milliseconds(1000));  // five hops of 250 ms would take 1.25 s
  EXPECT_LT(cloud.count("POST", "/hop"), 5u);
}

TEST(CloudClient, RepliesCutOffOrTooLargeAreDecodingFailuresNotNetworkOnes) {
  fake::FakeCloud cloud;
  auto session = session_for(cloud, "tok-1");
  // One byte over the cap.
  const std::string big(account::http::kMaxReplyBytes + 1, ' ');
  struct Case {
    const char* name;
    HttpReply reply;
    std::string typed_cause;  // the start of what follows "error decoding response body: "
  };
  // cut_at is the byte count after which the fake closes the connection: 10 stops inside the body,
  // and 0 stops before any body byte.
  HttpReply cut{200, R"({"server_time":"2026-12-01T00:00:00Z","records":[]})"};
  cut.cut_at = 10;
  HttpReply cut_chunked = cut;
  cut_chunked.cut_at = 0;
  const Case cases[] = {
      {"cut off after ten bytes", cut, "transfer closed with"},
      {"cut off before the body", cut_chunked, "transfer closed with"},
      {"larger than the cap", {200, big}, "the reply is larger than 8 MiB"},
  };
  // The same fault shows as "invalid response" from cloud_request, and as a decoding error with
  // its cause from pull_records.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.script("GET", "/accounts/me", c.reply);
    EXPECT_EQ(account::cloud_request(ep::me, session, "", std::nullopt).error(), "invalid response");
    cloud.script("POST", "/sync/pull", c.reply);
    auto pulled = account::pull_records(session, std::nullopt);
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error().rfind("error decoding response body: " + c.typed_cause, 0), 0u) << pulled.error();
  }
  // Outside 200-299 the body is not read, so its fault does not matter.
  HttpReply cut_503 = cut;
  // Only the status changes, so the same cut-off body now yields plain status failures.
  cut_503.status = 503;
  cloud.script("GET", "/accounts/me", cut_503);
  EXPECT_EQ(account::cloud_request(ep::me, session, "", std::nullopt).error(), "503");
  cloud.script("POST", "/sync/pull", cut_503);
  EXPECT_EQ(account::pull_records(session, std::nullopt).error(), "pull failed: 503 Service Unavailable");
}

TEST(CloudClient, RequestsWithoutATimeLimitStillEndWhenTheServiceStalls) {
  // The endpoints without a limit of their own get the connect timeout and the stall limit.
  for (const Endpoint* e : {&ep::salt, &ep::login, &ep::signup, &ep::push, &ep::pull, &ep::me}) {
    // request_for sets a 10 s connect limit, a 60 s stall limit and the reply cap on each listed
    // endpoint. The list also includes me, which has its own 10 s total besides.
    auto req = account::request_for(*e, ApiSession{"https://x", std::nullopt}, "");
    EXPECT_EQ(req.connect_timeout, std::chrono::seconds(10)) << e->path;
    EXPECT_EQ(req.stall_limit, std::chrono::seconds(60)) << e->path;
    EXPECT_EQ(req.max_reply_bytes, account::http::kMaxReplyBytes);
  }

  fake::FakeCloud cloud;
  using std::chrono::milliseconds;
  account::http::Request req = plain_request(cloud.base_url() + "/stall");
  // Under a 1 s stall limit, both replies must end within 3.5 s. The server that stays silent from
  // the start fails as a send error. The one that sent headers and two body bytes returns a reply
  // with body_error set.
  req.stall_limit = std::chrono::seconds(1);
  HttpReply silent{200, "{}", {}, milliseconds(5000)};  // no byte at all
  HttpReply stalled{200, R"({"records":[]})"};          // the headers and two bytes, then nothing
  stalled.cut_at = 2;
  stalled.stall = milliseconds(5000);
  for (const HttpReply* reply : {&silent, &stalled}) {
    cloud.script("GET", "/stall", *reply);
    auto start = std::chrono::steady_clock::now();
    auto r = account::http::perform(req);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, milliseconds(3500));
    if (reply == &silent) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind("error sending request for url (" + req.url + "): ", 0), 0u) << r.error();
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->body_error.has_value());
    }
  }
}
