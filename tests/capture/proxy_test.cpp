// The plain proxy between curl and a loopback server of the tests.
#include "capture/proxy.hpp"

#include <cstdio>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "account/fake_http_server.hpp"
#include "capture/ca.hpp"
#include "support/echo_peer.hpp"
#include "support/env.hpp"
#include "support/test_ca.hpp"
#include "support/command_output.hpp"
#include "support/files.hpp"
#include "support/loopback_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output as text.
std::string run(const std::string& cmd) { return testing_support::command_output(cmd); }

// Deterministic letters: i*7 alone would repeat every 26 bytes, and the i/4099 term shifts the
// sequence after each 4099 bytes. A chunk relayed out of place or twice therefore changes the
// content.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 4099) % 26);
  return s;
}

// Starts a plain proxy on a fresh loopback listener, writing into a shared store. Passing a
// capture authority makes it decrypt, and destroying the proxy member stops it, as the stop tests
// do.
struct Proxied {
  std::shared_ptr<capture::CaptureStore> store = std::make_shared<capture::CaptureStore>();
  std::unique_ptr<capture::PlainProxy> proxy;
  uint16_t port = 0;
  explicit Proxied(std::shared_ptr<const capture::CaptureCa> ca = nullptr) {
    auto l = capture::bind_loopback_listener();
    // The port is read before the listener is moved into the proxy.
    port = l->port;
    proxy = std::move(capture::start_plain_proxy(std::move(*l), store, nullptr, std::move(ca)).value());
  }
  std::string curl(const std::string& args) {
    return run("curl -s --max-time 60 -x http://127.0.0.1:" + std::to_string(port) + " " + args);
  }
  // Polls the store up to 200 times at 20 ms until at least want entries exist. It then returns
  // whatever is there, so the caller's size assertion reports any shortfall.
  std::vector<records::CaptureEntry> entries(size_t want) {
    for (int i = 0; i < 200; ++i) {
      auto all = store->read().value();
      if (all.size() >= want) return all;
      std::this_thread::sleep_for(20ms);
    }
    return store->read().value();
  }
};

fake::HttpServer echo_server() {
  // The reply body reports what the server actually received: method, target, the host, connection
  // and proxy-connection headers, and the body's length and hash. Set-Cookie is there to check
  // masking in recorded response headers.
  return fake::HttpServer([](const fake::HttpRequest& r) {
    fake::HttpReply out;
    out.headers = {{"Content-Type", "text/plain"}, {"Set-Cookie", "s=1"}};
    out.body = r.method + " " + r.target + " host=" + r.header("host") + " conn=" + r.header("connection") +
               " pc=" + r.header("proxy-connection") + " len=" + std::to_string(r.body.size()) +
               " sum=" + std::to_string(std::hash<std::string>{}(r.body));
    return out;
  });
}

TEST(PlainProxy, AbsoluteFormIsRewrittenAndRecorded) {
  auto server = echo_server();
  Proxied p;
  std::string s = std::to_string(server.port());
  std::string body = p.curl("-H 'Authorization: Bearer secret' -H 'Proxy-Connection: keep-alive' 'http://127.0.0.1:" + s +
                            "/a/b?q=1#frag'");
  // Only the part before " len=" is compared. It shows the absolute URL rewritten to origin form
  // without its fragment, Connection forced to close, and the Proxy-Connection header removed (pc=
  // is empty).
  EXPECT_EQ(body.substr(0, body.find(" len=")), "GET /a/b?q=1 host=127.0.0.1:" + s + " conn=close pc=");
  auto e = p.entries(1).at(0);
  EXPECT_EQ(e.kind, records::CaptureKind::Http);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.url, "http://127.0.0.1:" + s + "/a/b?q=1");
  EXPECT_EQ(e.status, 200);
  // A plain HTTP exchange counts as decrypted, since its contents were readable.
  EXPECT_TRUE(e.decrypted);
  ASSERT_TRUE(e.request_headers);
  EXPECT_NE(e.request_headers->find("GET /a/b?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + s), std::string::npos);
  // The stored head masks the Authorization value, and the secret text appears nowhere in it.
  EXPECT_NE(e.request_headers->find("Authorization: [已遮罩]"), std::string::npos);
  EXPECT_EQ(e.request_headers->find("secret"), std::string::npos);
  EXPECT_NE(e.request_headers->find("Connection: close"), std::string::npos);
  EXPECT_NE(e.response_headers->find("Set-Cookie: [已遮罩]"), std::string::npos);
  // The body is small, so the response preview is the whole body curl received.
  EXPECT_EQ(e.response_body_preview, body);
}

TEST(PlainProxy, OriginFormGoesToThePortOfItsHost) {
  auto server = echo_server();
  Proxied p;
  std::string s = std::to_string(server.port());
  testing_support::Client c(p.port);
  // Origin form carries no host in its target, so the proxy must take the host and port from the
  // Host header.
  c.write_all("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + s + "\r\n\r\n");
  std::string reply;
  // Reads until the echo's last field arrives, at most 50 reads of up to two seconds each.
  for (int i = 0; i < 50 && reply.find("sum=") == std::string::npos; ++i) reply += c.read_some(65536, 2000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("GET /x host=127.0.0.1:" + s), std::string::npos);
  EXPECT_EQ(p.entries(1).at(0).url, "http://127.0.0.1:" + s + "/x");
}

TEST(PlainProxy, TunnelsAreRecordedWithTheirCounts) {
  auto server = echo_server();
  Proxied p;
  std::string s = std::to_string(server.port());
  // -p makes curl open a CONNECT tunnel, so the proxy only relays bytes and records the tunnel.
  std::string body = p.curl("-p 'http://127.0.0.1:" + s + "/t'");
  EXPECT_EQ(body.rfind("GET /t ", 0), 0u) << body;
  std::vector<records::CaptureEntry> all;
  for (int i = 0; i < 100; ++i) {
    all = p.entries(1);
    // Waits until the tunnel entry is no longer active, so its byte counts are final.
    if (!all.empty() && !all[0].active) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, records::CaptureKind::Connect);
  EXPECT_EQ(all[0].url, "https://127.0.0.1:" + s);
  EXPECT_EQ(all[0].status, 200);
  EXPECT_FALSE(all[0].decrypted);
  EXPECT_GT(all[0].request_bytes, 0u);
  // The response count includes the server's status line and headers as well as the body, so it
  // exceeds the body size.
  EXPECT_GT(all[0].response_bytes, body.size());
  EXPECT_EQ(all[0].request_headers, std::nullopt);
}

// Both directions are relayed whole and byte-exact; only the entry's copy is capped.
TEST(PlainProxy, LargeBodiesArriveWhole) {
  // 50u << 20 is 50 MiB, far above the 65536-byte preview cap.
  const std::string big = pattern(50u << 20);
  fake::HttpServer server([&](const fake::HttpRequest& r) {
    fake::HttpReply out;
    out.body = r.method == "GET" ? big : "len=" + std::to_string(r.body.size()) + " same=" + (r.body == big ? "1" : "0");
    return out;
  });
  Proxied p;
  testing_support::TempDir dir;
  auto file = dir.path() / "big";
  testing_support::write_file(file, big);
  std::string url = "'http://127.0.0.1:" + std::to_string(server.port()) + "/big'";
  p.curl("-o '" + (dir.path() / "down").string() + "' " + url);
  EXPECT_TRUE(testing_support::read_file(dir.path() / "down") == big);
  // A chunked upload of the same 50 MiB. The server answers with the length it received and
  // whether the bytes were equal.
  std::string up = p.curl("-H 'Transfer-Encoding: chunked' -T '" + file.string() + "' " + url);
  EXPECT_EQ(up, "len=" + std::to_string(big.size()) + " same=1");

  auto all = p.entries(2);
  ASSERT_EQ(all.size(), 2u);
  // Counts cover the whole transfer, head included, while the preview holds exactly the first
  // 65536 bytes and is flagged as truncated.
  EXPECT_GT(all[0].response_bytes, big.size());
  EXPECT_TRUE(all[0].response_body_truncated);
  EXPECT_EQ(all[0].response_body_preview->size(), 65536u);
  EXPECT_EQ(*all[0].response_body_preview, big.substr(0, 65536));
  EXPECT_GT(all[1].request_bytes, big.size());
  EXPECT_TRUE(all[1].request_body_truncated);
  EXPECT_EQ(all[1].status, 200);
}

TEST(PlainProxy, FailuresAnswerAsTheyShould) {
  Proxied p;
  uint16_t closed;
  {
    auto l = capture::bind_loopback_listener();
    closed = l->port;
  }
  std::string dead = "127.0.0.1:" + std::to_string(closed);
  // Unreachable server: no reply for a forwarded request, 502 for a tunnel.
  EXPECT_EQ(p.curl("-o /dev/null -w '%{http_code}' http://" + dead + "/"), "000");
  EXPECT_EQ(p.curl("-o /dev/null -w '%{http_connect}' -p http://" + dead + "/"), "502");
  // The proxy itself: refused, never looped.
  EXPECT_EQ(p.curl("-o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(p.port) + "/"), "502");
  auto all = p.entries(3);
  ASSERT_EQ(all.size(), 3u);
  // Each failure is recorded with status 502, and the middle one is the tunnel.
  for (auto& e : all) EXPECT_EQ(e.status, 502);
  EXPECT_EQ(all[1].kind, records::CaptureKind::Connect);

  // A bare CONNECT and a head that never ends: closed without an entry.
  testing_support::Client bare(p.port);
  // A CONNECT without a target gets the connection closed with nothing written. The store still
  // holds only the three earlier entries.
  bare.write_all("CONNECT\r\n\r\n");
  EXPECT_EQ(bare.read_some(100, 3000), "");
  EXPECT_EQ(p.store->read().value().size(), 3u);
}

TEST(PlainProxy, StopEndsOpenTunnels) {
  auto server = echo_server();
  Proxied p;
  testing_support::Client c(p.port);
  // The tunnel is open once the 200 line arrives, so the stop below has a live relay to end.
  c.write_all("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_some(100, 3000), "HTTP/1.1 200 Connection Established\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  // Destroying the proxy must return within two seconds and close the tunnel; the client then
  // reads end of stream.
  p.proxy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(c.read_some(100, 3000), "");
}

// HTTP/1.1 inside a CONNECT tunnel, decrypted with a certificate of the capture authority.
TEST(DecryptingProxy, RecordsEachExchangeOfTheTunnel) {
  testing_support::TestCa upstream_ca;
  // The upstream server's certificate comes from the tests' own CA, not the capture authority. The
  // proxy must trust it separately through the environment variable set in the block below.
  fake::HttpServer server(
      [](const fake::HttpRequest& r) {
        fake::HttpReply out;
        out.headers = {{"Content-Type", "text/plain"}};
        out.body = r.method + " " + r.target + " " + r.body;
        return out;
      },
      fake::TlsIdentity{upstream_ca.cert_pem(), upstream_ca.key_pem()});
  testing_support::TempDir dir;
  auto files = capture::ensure_capture_ca(dir.path()).value();
  auto ca = capture::CaptureCa::load(files.key_pem, files.cert_pem).value();
  std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  // curl trusts only the capture authority's certificate, so each request succeeds only if the
  // proxy presents a leaf issued by it.
  std::string curl_tls = "--http1.1 --cacert '" + files.cert_path.string() + "' ";
  {
    testing_support::ScopedEnv trust("PELDA_TEST_CA_FILE", upstream_ca.ca_file().string());
    Proxied p(ca);
    // Two POSTs on one tunnel are recorded as one CONNECT entry plus one HTTPS entry per exchange.
    std::string out = p.curl(curl_tls + "-H 'Authorization: Bearer zz' -d hello " + origin + "/a " + origin + "/b");
    EXPECT_EQ(out, "POST /a helloPOST /b hello");
    auto all = p.entries(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].method, "CONNECT");
    // The CONNECT entry's url is the bare authority with no scheme, and it stays active while the
    // tunnel is recorded.
    EXPECT_EQ(all[0].url, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(all[0].active);
    for (size_t i : {1u, 2u}) {
      EXPECT_EQ(all[i].kind, records::CaptureKind::Https);
      EXPECT_EQ(all[i].url, origin + (i == 1 ? "/a" : "/b"));
      EXPECT_EQ(all[i].status, 200);
      EXPECT_FALSE(all[i].active);
      EXPECT_TRUE(all[i].decrypted);
      EXPECT_EQ(all[i].request_body_preview, "hello");
      // Header names in decrypted entries are lowercase, unlike the plain proxy's heads above.
      EXPECT_NE(all[i].request_headers->find("authorization: [已遮罩]"), std::string::npos) << *all[i].request_headers;
      EXPECT_EQ(all[i].response_body_preview, std::string("POST ") + (i == 1 ? "/a" : "/b") + " hello");
    }
    // The leaf the client saw: issued by the capture authority, with the address as an IP name.
    std::string leaf = run("echo | openssl s_client -proxy 127.0.0.1:" + std::to_string(p.port) +
                           " -connect 127.0.0.1:" + std::to_string(server.port()) +
                           " 2>/dev/null | openssl x509 -noout -text");
    EXPECT_NE(leaf.find("Issuer: CN = Pelda Trova Network Capture CA"), std::string::npos) << leaf;
    EXPECT_NE(leaf.find("IP Address:127.0.0.1"), std::string::npos);
  }
  // Without the tests' CA the server is not trusted: 502, the entry stays open.
  Proxied p(ca);
  EXPECT_EQ(p.curl(curl_tls + "-o /dev/null -w '%{http_code}' " + origin + "/c"), "502");
  auto all = p.entries(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].active);
  EXPECT_EQ(all[1].status, std::nullopt);
}

// The capture authority, the tests' own CA for the servers, and an echo server behind TLS.
struct DecryptingSetup {
  testing_support::TestCa upstream_ca;
  testing_support::EchoPeer server{testing_support::EchoPeer::Tls{upstream_ca.cert_pem(), upstream_ca.key_pem()}};
  testing_support::TempDir dir;
  capture::CaptureCaFiles files = capture::ensure_capture_ca(dir.path()).value();
  std::shared_ptr<capture::CaptureCa> ca = capture::CaptureCa::load(files.key_pem, files.cert_pem).value();
  std::string authority = "127.0.0.1:" + std::to_string(server.port());
  std::string origin = "https://" + authority;
  std::string cacert = "--cacert '" + files.cert_path.string() + "' ";
};

// Returns the first entry with this url. If none exists, it adds a non-fatal failure unless
// required is false, and returns a default entry.
records::CaptureEntry find_url(const std::vector<records::CaptureEntry>& all, const std::string& url,
                               bool required = true) {
  for (const auto& e : all) {
    if (e.url == url) return e;
  }
  if (required) ADD_FAILURE() << "no entry for " << url;
  return {};
}

// Three streams on one HTTP/2 connection, answered out of order: each entry holds its own answer.
TEST(DecryptingProxy, Http2StreamsAreEachRecordedOnTheirOwnRequest) {
  DecryptingSetup s;
  testing_support::ScopedEnv trust("PELDA_TEST_CA_FILE", s.upstream_ca.ca_file().string());
  Proxied p(s.ca);
  // Delays of 700, 0 and 300 ms make the server answer in the order fast, mid, slow, which differs
  // from the order the requests are sent.
  const std::string paths[] = {"/slow?delay=700", "/fast", "/mid?delay=300"};
  std::string args = "--http2 " + s.cacert + "-Z --no-progress-meter -w '%{http_version} ' -H 'Cookie: k=v' ";
  for (const auto& path : paths) {
    // -Z runs the three transfers in parallel. Each output file is named by characters 1 to 3 of
    // its path: slo, fas, mid.
    args += "-o '" + (s.dir.path() / path.substr(1, 3)).string() + "' '" + s.origin + path + "' ";
  }
  // The http_version written for each transfer shows that all three went over HTTP/2.
  EXPECT_EQ(p.curl(args), "2 2 2 ");
  for (const auto& path : paths) {
    EXPECT_EQ(testing_support::read_file(s.dir.path() / path.substr(1, 3)), "GET " + path + " ");
  }
  auto all = p.entries(4);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].method, "CONNECT");
  for (const auto& path : paths) {
    auto e = find_url(all, s.origin + path);
    EXPECT_EQ(e.kind, records::CaptureKind::Https);
    EXPECT_EQ(e.status, 200);
    EXPECT_FALSE(e.active);
    EXPECT_EQ(e.response_body_preview, "GET " + path + " ");
    ASSERT_TRUE(e.response_headers);
    // The echo server adds x-protocol to its answer, so this confirms the upstream side also spoke
    // HTTP/2.
    EXPECT_NE(e.response_headers->find("x-protocol: h2"), std::string::npos) << *e.response_headers;
    EXPECT_NE(e.request_headers->find("cookie: [已遮罩]"), std::string::npos) << *e.request_headers;
  }
  // The slow stream was delayed 700 ms, so its duration must cover at least most of that delay.
  EXPECT_GE(find_url(all, s.origin + paths[0]).duration_ms, 600u);

  // An upload over HTTP/2 reaches the server whole.
  std::string big(200'000, 'x');
  testing_support::write_file(s.dir.path() / "up", big);
  std::string out = p.curl("--http2 " + s.cacert + "--data-binary @'" + (s.dir.path() / "up").string() + "' '" +
                           s.origin + "/up'");
  EXPECT_TRUE(out == "POST /up " + big) << out.size();
  auto up = find_url(p.entries(5), s.origin + "/up");
  // Over HTTP/2 the request count equals the body's 200000 bytes exactly, and the preview is
  // flagged as truncated since 200000 exceeds 65536.
  EXPECT_EQ(up.request_bytes, big.size());
  EXPECT_TRUE(up.request_body_truncated);
}

// Stopping while a request waits on its server calls that request off at once.
TEST(DecryptingProxy, StopCallsOffRequestsUnderWay) {
  DecryptingSetup s;
  testing_support::ScopedEnv trust("PELDA_TEST_CA_FILE", s.upstream_ca.ca_file().string());
  Proxied p(s.ca);
  std::string out;
  // The server holds this request for 8000 ms, far longer than the stop's three-second limit.
  std::thread client([&] { out = p.curl("--http2 " + s.cacert + "-w ' %{http_code}' '" + s.origin + "/w?delay=8000'"); });
  // Waits until both the CONNECT and the request entry exist. The extra 100 ms lets the request
  // reach its server.
  for (int i = 0; i < 200 && p.store->read().value().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  p.proxy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  client.join();
  // Output without "200" shows the request was ended, not answered.
  EXPECT_EQ(out.find("200"), std::string::npos) << out;
}

// A server the public roots do not vouch for gets no request; the client gets an empty 502.
TEST(DecryptingProxy, UntrustedServerAnswers502OverEitherProtocol) {
  DecryptingSetup s;
  // No trust setting here, so the upstream's certificate is not accepted.
  Proxied p(s.ca);
  for (const char* version : {"--http1.1 ", "--http2 "}) {
    std::string out = p.curl(version + s.cacert + "-w ' %{http_code}' '" + s.origin + "/x'");
    EXPECT_EQ(out, " 502") << version;
  }
  auto all = p.entries(4);
  ASSERT_EQ(all.size(), 4u);
  // Entries alternate CONNECT and request, so 1 and 3 are the two requests. They stay active with
  // no status because no request was sent upstream.
  for (size_t i : {1u, 3u}) {
    EXPECT_TRUE(all[i].active);
    EXPECT_EQ(all[i].status, std::nullopt);
  }
}

// What a tunnel carries when it is not TLS: plain HTTP is read and recorded, anything else is
// passed on untouched with only its CONNECT in the list.
TEST(DecryptingProxy, TunnelsWithoutTls) {
  testing_support::EchoPeer server;
  testing_support::TempDir dir;
  auto files = capture::ensure_capture_ca(dir.path()).value();
  Proxied p(capture::CaptureCa::load(files.key_pem, files.cert_pem).value());
  std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string request;
    std::string answer;  // what the body of the answer holds
    // How many entries the list must hold, the CONNECT included.
    size_t entries;
  };
  const Case cases[] = {
      {"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n", "GET /plain ", 2},
      {"PUT /raw HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "PUT /raw hi", 1},
  };
  for (const Case& c : cases) {
    (void)p.store->clear();
    testing_support::Client client(p.port);
    client.write_all("CONNECT " + authority + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_some(100, 3000), "HTTP/1.1 200 Connection Established\r\n\r\n");
    // Sent in two pieces: the first alone does not tell the two apart.
    client.write_all(c.request.substr(0, 2));
    std::this_thread::sleep_for(50ms);
    client.write_all(c.request.substr(2));
    std::string reply;
    for (int i = 0; i < 50 && reply.find(c.answer) == std::string::npos; ++i) reply += client.read_some(65536, 2000);
    EXPECT_NE(reply.find(c.answer), std::string::npos) << reply;
    auto all = p.entries(c.entries);
    ASSERT_EQ(all.size(), c.entries) << c.request;
    EXPECT_EQ(all[0].method, "CONNECT");
    if (c.entries == 2) {
      EXPECT_EQ(all[1].url, "http://" + authority + "/plain");
      EXPECT_EQ(all[1].status, 200);
    }
  }
}

// Plain HTTP sent straight to the decrypting proxy is recorded like a decrypted request.
TEST(DecryptingProxy, PlainRequestsTakeTheDecryptedRoad) {
  testing_support::EchoPeer server;
  testing_support::TempDir dir;
  auto files = capture::ensure_capture_ca(dir.path()).value();
  Proxied p(capture::CaptureCa::load(files.key_pem, files.cert_pem).value());
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  // A plain request sent directly to the decrypting proxy is recorded as HTTPS and decrypted.
  EXPECT_EQ(p.curl("-d abc '" + origin + "/p?q=1'"), "POST /p?q=1 abc");
  // A request aimed at the proxy's own port answers 502, as with the plain proxy.
  EXPECT_EQ(p.curl("-o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(p.port) + "/"), "502");
  auto all = p.entries(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, records::CaptureKind::Https);
  EXPECT_EQ(all[0].url, origin + "/p?q=1");
  EXPECT_TRUE(all[0].decrypted);
  EXPECT_EQ(all[0].status, 200);
  EXPECT_EQ(all[0].request_body_preview, "abc");
  EXPECT_TRUE(all[1].active) << "the proxy itself is never asked";
}

// One conversation, three roads: forwarded by the plain proxy, through its tunnel, and decrypted.
TEST(WebSocketRelay, MessagesPassBothWaysAndTheUpgradeIsRecorded) {
  DecryptingSetup s;
  testing_support::EchoPeer plain_server;
  std::string plain = "127.0.0.1:" + std::to_string(plain_server.port());
  auto talk = [](testing_support::WebSocketClient& ws) {
    EXPECT_EQ(ws.status(), 101);
    // 70000 bytes exceeds 65535, so that message needs the WebSocket frame form with the 64-bit
    // length. The last message checks that markup passes unchanged.
    for (const std::string& m : {std::string("hello"), std::string(70000, 'w'), std::string("<img src=x>")}) {
      ASSERT_TRUE(ws.send_text(m));
      EXPECT_EQ(ws.receive(), m);
    }
    ws.close();
  };
  {
    Proxied p;
    for (bool tunnel : {false, true}) {
      testing_support::WebSocketClient ws({.proxy_port = p.port, .authority = plain, .tunnel = tunnel});
      talk(ws);
    }
    // The forwarded exchange is recorded when it ends, the tunnel when it opens: either may come first.
    records::CaptureEntry tunnel;
    // Waits until both entries exist and the tunnel has closed, so its byte counts are final.
    for (int i = 0; i < 100; ++i) {
      auto all = p.entries(2);
      tunnel = find_url(all, "https://" + plain, false);
      if (all.size() == 2 && !tunnel.active) break;
      std::this_thread::sleep_for(20ms);
    }
    auto forwarded = find_url(p.entries(2), "http://" + plain + "/ws");
    EXPECT_EQ(forwarded.kind, records::CaptureKind::Http);
    EXPECT_EQ(forwarded.status, 101);
    EXPECT_EQ(tunnel.kind, records::CaptureKind::Connect);
    // The tunnel carried the echoed 70000-byte message, so its response count is above that.
    EXPECT_GT(tunnel.response_bytes, 70'000u);
  }
  testing_support::ScopedEnv trust("PELDA_TEST_CA_FILE", s.upstream_ca.ca_file().string());
  Proxied p(s.ca);
  testing_support::WebSocketClient decrypted(
      {.proxy_port = p.port, .authority = s.authority, .tunnel = true, .ca_file = s.files.cert_path.string()});
  talk(decrypted);
  auto all = p.entries(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].kind, records::CaptureKind::Https);
  EXPECT_EQ(all[1].url, s.origin + "/ws");
  // The upgraded exchange is still listed as active, and its request head shows the websocket
  // upgrade.
  EXPECT_TRUE(all[1].active);
  EXPECT_NE(all[1].request_headers->find("upgrade: websocket"), std::string::npos);
}

TEST(PlainProxyText, Targets) {
  struct Case {
    std::string line, head, method, url;
    uint16_t port;
  };
  const Case cases[] = {
      {"GET http://H:8080/p?q#f HTTP/1.1", "", "GET", "http://h:8080/p?q#f", 8080},
      {"GET https://h/ HTTP/1.1", "", "GET", "https://h/", 443},
      {"POST /x HTTP/1.1", "POST /x HTTP/1.1\r\nhOsT:  h:8080 \r\n", "POST", "http://h:8080/x", 8080},
      {"GET /x HTTP/1.1", "GET /x HTTP/1.1\r\nX-Host: a\r\n", "GET", "/x", 80},
      {"", "", "GET", "/", 80},
  };
  for (const Case& c : cases) {
    auto t = capture::parse_request_target(c.line, c.head);
    EXPECT_EQ(t.method, c.method) << c.line;
    EXPECT_EQ(t.url, c.url) << c.line;
    EXPECT_EQ(t.port, c.port) << c.line;
  }
  EXPECT_EQ(capture::parse_response_status("HTTP/1.1 204 No\r\n"), 204);
  // A status that is missing, or signed and out of range, yields no status.
  EXPECT_EQ(capture::parse_response_status("HTTP/1.1 OK\r\n"), std::nullopt);
  EXPECT_EQ(capture::parse_response_status("HTTP/1.1 +99999\r\n"), std::nullopt);
}

}  // namespace
