// Requests of the API tool against a raw loopback server: what goes out on the wire, what comes
// back, and the failures in the order the checks run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "api/request.hpp"
#include "run_request.hpp"
#include "core/async/runtime.hpp"
#include "core/encoding.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/raw_http_server.hpp"

using records::ApiEntry;
using records::ApiFormEntry;
using records::ApiRequestInput;
using testing_support::http_reply;
using testing_support::RawConnection;
using testing_support::RawHttpServer;
using testing_support::RawRequest;

using api_test::get;
using api_test::Outcome;
using api_test::run;

namespace {



// Turns an outcome into its error text, or "<ok status>" on success, so a check on the error also
// reveals an unexpected success.
std::string error_of(const Outcome& r) { return r.ok() ? "<ok " + std::to_string(r->status) + ">" : r.error(); }

// Replies 200 with the given body to every request.
RawHttpServer::Script fixed(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The body and headers are copied into the script, so it outlives this call.
  return [body, headers](const RawRequest&, RawConnection& c) { c.write(http_reply(200, "OK", headers, body)); };
}

}  // namespace

// Each case changes one field of a valid GET and expects the error to start with its text; the
// case that has both a bad method and a bad URL shows that the method is checked first.
TEST(ApiRequest, ChecksRunInOrderWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(ApiRequestInput&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"empty method", [](auto& in) { in.method = ""; }, "无效的 HTTP 方法"},
      {"method with a space", [](auto& in) { in.method = "GE T"; }, "无效的 HTTP 方法"},
      {"method with a slash", [](auto& in) { in.method = "GET/"; }, "无效的 HTTP 方法"},
      {"bad url before bad method? no: method first", [](auto& in) { in.method = ""; in.url = "::"; }, "无效的 HTTP 方法"},
      {"unparseable url", [](auto& in) { in.url = "http://exa mple/"; }, "请输入有效的请求地址"},
      {"relative url", [](auto& in) { in.url = "/a"; }, "请输入有效的请求地址"},
      {"ftp", [](auto& in) { in.url = "ftp://h/"; }, "仅支持 HTTP 和 HTTPS 地址"},
      {"custom proxy empty", [](auto& in) { in.proxy_mode = "custom"; in.proxy_url = "  "; }, "请填写代理地址"},
      {"custom proxy bad", [](auto& in) { in.proxy_mode = "custom"; in.proxy_url = "http://a b"; }, "请输入有效的代理地址"},
      {"custom proxy socks", [](auto& in) { in.proxy_mode = "custom"; in.proxy_url = "socks5://h:1"; },
       "代理地址仅支持 HTTP 和 HTTPS"},
      {"unknown proxy mode", [](auto& in) { in.proxy_mode = "system"; }, "不支持的代理模式"},
      {"header name of one space", [](auto& in) { in.headers = {{" ", "v", true}}; }, "无效的请求头名称： "},
      {"header name with colon", [](auto& in) { in.headers = {{"a:b", "v", true}}; }, "无效的请求头名称：a:b"},
      {"header value with LF", [](auto& in) { in.headers = {{"X-A", "1\n2", true}}; }, "请求头 X-A 的值无效"},
      {"header value with CR", [](auto& in) { in.headers = {{"X-A", "1\r", true}}; }, "请求头 X-A 的值无效"},
      {"header value with DEL", [](auto& in) { in.headers = {{"X-A", "\x7f", true}}; }, "请求头 X-A 的值无效"},
      {"cookie with LF", [](auto& in) { in.cookies = {{"a", "1\n", true}}; }, "Cookie 值无效"},
      {"unknown auth", [](auto& in) { in.auth_type = "digest"; }, "不支持的鉴权方式"},
      {"json empty", [](auto& in) { in.body_type = "json"; }, "JSON 正文格式错误："},
      {"json broken", [](auto& in) { in.body_type = "json"; in.body = "{"; }, "JSON 正文格式错误："},
      {"unknown multipart type",
       [](auto& in) {
         // "blob" is neither the empty type nor "file", the two field types the other tests send.
         in.body_type = "multipart";
         in.form = {{"f", "x", true, "blob"}};
       },
       "不支持的 multipart 字段类型"},
      {"unknown body", [](auto& in) { in.body_type = "xml"; }, "不支持的正文类型"},
      {"bearer with CRLF",
       [](auto& in) {
         in.auth_type = "bearer";
         // None of the input checks above catches this token; it fails only as a sending error.
         in.auth_token = "t\r\nX-Injected: 1";
       },
       "请求失败："},
  };
  for (const auto& c : cases) {
    auto in = get("http://127.0.0.1:9/");
    c.change(in);
    auto r = run(in);
    ASSERT_FALSE(r.ok()) << c.what;
    // rfind(…, 0) == 0 means the error begins with the expected text, since the texts that end in
    // a colon are followed by a detail.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
    // The injected header name must appear in no error text.
    EXPECT_EQ(r.error().find("X-Injected"), std::string::npos) << c.what;
  }
}

TEST(ApiRequest, SendsTheRequestExactlyAsBuilt) {
  RawHttpServer server(fixed("ok"));
  // The spaces around the URL are trimmed, and the existing query x=1 is kept ahead of the added
  // rows.
  auto in = get("  " + server.url("/a?x=1") + "  ");
  // The method is trimmed and upper-cased, so " post " goes out as POST.
  in.method = " post ";
  // Spaces are encoded as '+', the disabled row is dropped, and the row with an empty key does not
  // appear in the line either.
  in.query = {{"q", "a b", true}, {"off", "1", false}, {"", "empty key", true}};
  // Header names are trimmed and lower-cased on the wire, values keep their spaces, and both x-rep
  // rows are sent in order.
  in.headers = {{" X-Trace ", " 1 ", true}, {"X-Empty", "", true}, {"x-rep", "1", true},
                {"X-Rep", "2", true},        {"Authorization", "Custom k", true}};
  // The enabled cookies are joined into one "a=1; b=2" header with trimmed names; the disabled one
  // is left out.
  in.cookies = {{" a ", "1", true}, {"b", "2", true}, {"c", "3", false}};
  in.auth_type = "basic";
  in.auth_username = "user";
  in.body_type = "json";
  // The JSON body is parsed and written back compact with sorted keys, and the repeated key keeps
  // its last value, so b goes out once as 3.
  in.body = R"({"b":1,"a":[1,2],"b":3})";
  auto r = run(in);
  ASSERT_TRUE(r.ok()) << r.error();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.request_line, "POST /a?x=1&q=a+b HTTP/1.1");
  EXPECT_EQ(q.body, R"({"a":[1,2],"b":3})");
  // The user's headers come first, in their own order, and then cookie, basic auth, content type,
  // accept and user agent; the user's Authorization row does not stop the basic one.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"x-trace", " 1 "},
      {"x-empty", ""},
      {"x-rep", "1"},
      {"x-rep", "2"},
      {"authorization", "Custom k"},
      {"cookie", "a=1; b=2"},
      {"authorization", "Basic " + core::base64_encode("user:")},
      {"content-type", "application/json"},
      {"accept", "*/*"},
      {"user-agent", "Pelda-Trova/0.1"},
  };
  // Host and Content-Length are the client's; nothing else is added (no Expect, no encoding).
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& h : q.headers)
    if (h.first != "Host" && h.first != "Content-Length") sent.push_back(h);
  EXPECT_EQ(sent, expected);
  // Content-Length counts the rewritten body, not the input text.
  EXPECT_EQ(q.header("content-length"), std::to_string(q.body.size()));
}

TEST(ApiRequest, QueryAndBodyForms) {
  RawHttpServer server(fixed(""));
  struct Case {
    std::function<void(ApiRequestInput&)> change;
    std::string line, body, content_type;
  };
  std::string spaced_json = "[", compact_json = "[";
  // With 40000 numbers, the spaced form is 1 + 2 + 39999 × 4 + 2 = 160001 bytes and the compact
  // form is 1 + 2 + 39999 × 3 + 1 = 120001, so the rewrite visibly shrinks the body.
  for (int i = 0; i < 40000; ++i) {
    spaced_json += i ? ", 12" : "12";
    compact_json += i ? ",12" : "12";
  }
  spaced_json += " ]";
  compact_json += "]";
  const Case cases[] = {
      {[](auto& in) { in.url += "a"; }, "GET /a? HTTP/1.1", "", ""},
      {[](auto& in) { in.url += "a#frag"; }, "GET /a? HTTP/1.1", "", ""},
      {[](auto& in) { in.method = "PROPFIND"; in.url += "p"; }, "PROPFIND /p? HTTP/1.1", "", ""},
      {[](auto& in) {
         in.method = "PUT";
         in.body_type = "text";
         // A text body is sent unchanged, and no Content-Type is added for it.
         in.body = "plain é";
       },
       "PUT /? HTTP/1.1", "plain é", ""},
      {[](auto& in) {
         in.method = "POST";
         in.body_type = "form";
         // A "file" row in a url-encoded form is sent as its path text, not as the file's
         // contents; '&' becomes %26 and '/' becomes %2F.
         in.form = {{"a b", "1&2", true}, {"f", "/etc/passwd", true, "file"}, {"x", "y", false}};
       },
       "POST /? HTTP/1.1", "a+b=1%262&f=%2Fetc%2Fpasswd", "application/x-www-form-urlencoded"},
      {[](auto& in) {
         in.method = "POST";
         in.body_type = "json";
         in.body = "[1]";
         // The user's Content-Type replaces the JSON default.
         in.headers = {{"Content-Type", "application/vnd.api+json", true}};
       },
       "POST /? HTTP/1.1", "[1]", "application/vnd.api+json"},
      // Large enough to be rewritten away from the sending thread.
      {[&](auto& in) {
         in.method = "POST";
         in.body_type = "json";
         in.body = spaced_json;
       },
       "POST /? HTTP/1.1", compact_json, "application/json"},
  };
  for (const auto& c : cases) {
    auto in = get(server.url("/"));
    c.change(in);
    auto r = run(in);
    ASSERT_TRUE(r.ok()) << r.error();
    // Each run adds exactly one request, so back() is the request of this case.
    auto q = server.requests().back();
    EXPECT_EQ(q.request_line, c.line);
    EXPECT_EQ(q.body, c.body);
    EXPECT_EQ(q.header("content-type").value_or(""), c.content_type) << c.line;
    // No body type makes the client add an Expect header.
    EXPECT_FALSE(q.header("expect")) << c.line;
  }
}

TEST(ApiRequest, HeadSendsNoBodyAndWaitsForNone) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    // The response promises 1000 bytes and sends none; a HEAD reply must not wait for them.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/plain\r\n\r\n");
  });
  auto in = get(server.url("/"));
  // The lower-case method is sent as HEAD, and the text body is dropped.
  in.method = "head";
  in.body_type = "text";
  in.body = "ignored";
  auto r = run(in);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size_bytes, 0u);
  EXPECT_EQ(server.requests()[0].request_line, "HEAD /? HTTP/1.1");
  EXPECT_EQ(server.requests()[0].body, "");
}

TEST(ApiRequest, MultipartBodyIsOurs) {
  testing_support::TempDir dir;
  auto file = dir.path() / "data.bin";
  testing_support::write_file(file, std::string("\0\x01\x02", 3));
  RawHttpServer server(fixed(""));
  auto in = get(server.url("/up"));
  in.method = "POST";
  in.body_type = "multipart";
  in.headers = {{"Content-Type", "multipart/form-data; boundary=abc", true}, {"content-type", "text/plain", true}};
  // The quote in a field name is sent as %22, the file row takes its filename from the path's last
  // component, and the disabled file row is skipped.
  in.form = {{"na\"me", "v", true, ""}, {"file", file.string(), true, "file"}, {"skip", "x", false, "file"}};
  auto r = run(in);
  ASSERT_TRUE(r.ok()) << r.error();
  auto q = server.requests()[0];
  // Two content-type headers go out: the user's text/plain row and the multipart type carrying the
  // boundary; the user's multipart row is not among them.
  ASSERT_EQ(q.count("content-type"), 2u);
  EXPECT_EQ(q.headers[1].second, "text/plain");  // the user's row, then the form's own
  std::string type;
  for (const auto& h : q.headers)
    if (h.first == "content-type" && h.second != "text/plain") type = h.second;
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u);
  // The boundary is everything after the first '=' in the multipart type.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(q.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"na%22me\"\r\n\r\nv\r\n--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.bin\"\r\n\r\n" +
                        std::string("\0\x01\x02", 3) + "\r\n--" + boundary + "--\r\n");
}

TEST(ApiRequest, UploadFilesMustBeSmallRegularFiles) {
  testing_support::TempDir dir;
  auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto exact = dir.path() / "exact";
  auto over = dir.path() / "over";
  // truncate makes a file of exactly kUploadLimit bytes and one a byte larger without writing any
  // data.
  for (auto [path, size] : {std::pair{exact, api::kUploadLimit}, std::pair{over, api::kUploadLimit + 1}}) {
    testing_support::write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }
  RawHttpServer server(fixed(""));
  struct Case {
    std::string path;
    std::string error;  // empty: sent
  };
  const Case cases[] = {
      {(dir.path() / "missing").string(), "无法读取上传文件：" + (dir.path() / "missing").string()},
      {dir.path().string(), "上传路径不是文件：" + dir.path().string()},
      {fifo.string(), "上传路径不是文件：" + fifo.string()},
      {over.string(), "上传文件不能超过 100 MB：" + over.string()},
      {exact.string(), ""},
  };
  for (const auto& c : cases) {
    auto in = get(server.url("/"));
    in.method = "POST";
    in.body_type = "multipart";
    in.form = {{"f", c.path, true, "file"}};
    in.timeout_seconds = 120;  // 100 MiB over loopback, also under the sanitizers
    auto r = run(in);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.path;
  }
  ASSERT_EQ(server.requests().size(), 1u);
  // The single request is the exact-size upload, whose body exceeds the limit because the
  // multipart framing adds bytes around the file.
  EXPECT_GT(server.requests()[0].body.size(), api::kUploadLimit);
}

TEST(ApiRequest, ResponsesAreShapedFromTheWire) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17);
  const std::string gbk("\xc4\xe3\xba\xc3", 4);  // two characters in GBK, not UTF-8
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00", 21);
  RawHttpServer server([&](const RawRequest& q, RawConnection& c) {
    if (q.target == "/png?") c.write(http_reply(200, "Fine", {{"Content-Type", "image/png"}}, png));
    if (q.target == "/gbk?") c.write(http_reply(200, "OK", {{"Content-Type", "application/problem+json; charset=gbk"}}, gbk));
    if (q.target == "/csv?") c.write(http_reply(404, "Nope", {{"content-type", "TEXT/CSV"}}, gbk));
    if (q.target == "/plain?") c.write(http_reply(599, "Odd", {}, "ascii"));
    // The gzip body is returned as raw bytes in Base64, not decompressed.
    if (q.target == "/gzip?")
      c.write(http_reply(200, "OK", {{"Content-Encoding", "gzip"}, {"Content-Type", "application/octet-stream"}}, gzip));
    if (q.target == "/cookies?")
      c.write(http_reply(200, "OK", {{"Set-Cookie", "a=1"}, {"X-B", "b"}, {"set-cookie", "b=2"}}, ""));
    if (q.target == "/chunked?")
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    if (q.target == "/late?") {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      c.write(http_reply(200, "OK", {}, ""));
    }
    // The 103 interim response is skipped, and the final 201 is the one returned.
    if (q.target == "/interim?")
      c.write("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
  });
  struct Case {
    std::string path;
    uint16_t status;
    std::string status_text, body;
    records::BodyEncoding encoding;
  };
  const Case cases[] = {
      {"/png", 200, "OK", core::base64_encode(png), records::BodyEncoding::Base64},
      {"/gbk", 200, "OK", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", records::BodyEncoding::Text},
      {"/csv", 404, "Not Found", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", records::BodyEncoding::Text},
      {"/plain", 599, "", "ascii", records::BodyEncoding::Text},
      {"/gzip", 200, "OK", core::base64_encode(gzip), records::BodyEncoding::Base64},
      {"/chunked", 200, "OK", "abcde", records::BodyEncoding::Text},
      {"/interim", 201, "Created", "ok", records::BodyEncoding::Text},
  };
  for (const auto& c : cases) {
    auto r = run(get(server.url(c.path)));
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->status_text, c.status_text) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_EQ(r->body_encoding, c.encoding) << c.path;
    EXPECT_FALSE(r->truncated);
  }
  // The time runs to the arrival of the head.
  auto late = run(get(server.url("/late")));
  ASSERT_TRUE(late.ok());
  EXPECT_GE(late->duration_ms, 150u);
  EXPECT_LT(late->duration_ms, 2000u);
  // No request offers Accept-Encoding, which matches the gzip body coming back untouched.
  for (const auto& q : server.requests()) EXPECT_FALSE(q.header("accept-encoding"));
  auto cookies = run(get(server.url("/cookies")));
  ASSERT_TRUE(cookies.ok());
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : cookies->headers) entries.emplace_back(e.key, e.value);
  // Response header names come back lower-cased, and headers that share a name are gathered
  // together at the place of the first one.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-b", "b"}, {"content-length", "0"}}));
  // No cookie engine: what a server set is not sent back.
  ASSERT_TRUE(run(get(server.url("/plain"))).ok());
  EXPECT_FALSE(server.requests().back().header("cookie"));
}

// A body of exactly kApiBodyLimit bytes is complete; one byte more is cut to the limit and flagged
// truncated, but the request still succeeds.
TEST(ApiRequest, BodyCapIsATruncatedSuccess) {
  const size_t cap = records::kApiBodyLimit;
  RawHttpServer server([&](const RawRequest& q, RawConnection& c) {
    size_t n = q.target == "/exact?" ? cap : cap + 1;
    c.write(http_reply(200, "OK", {{"Content-Type", "application/octet-stream"}}, std::string(n, 'a')));
  });
  auto exact = run(get(server.url("/exact")));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->size_bytes, cap);
  EXPECT_FALSE(exact->truncated);
  auto over = run(get(server.url("/over")));
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_EQ(over->size_bytes, cap);
  EXPECT_EQ(over->body.size(), cap);
  EXPECT_TRUE(over->truncated);
}

TEST(ApiRequest, RedirectsAreFollowedByTheirRules) {
  std::unique_ptr<RawHttpServer> other;
  RawHttpServer server([&](const RawRequest& q, RawConnection& c) {
    std::string t = q.target;
    if (t.rfind("/hop/", 0) == 0) {
      // /hop/N redirects to /hop/N-1 and /hop/0 to /done, so /hop/9 takes ten redirects (9 down to
      // 0) and /hop/10 takes eleven.
      int n = std::stoi(t.substr(5));
      std::string next = n == 0 ? "/done" : "/hop/" + std::to_string(n - 1);
      c.write(http_reply(302, "Found", {{"Location", next}}, "moved"));
    } else if (t == "/303?") {
      c.write(http_reply(303, "See Other", {{"Location", "/done"}}, ""));
    } else if (t == "/307?") {
      c.write(http_reply(307, "Temporary Redirect", {{"Location", "/done"}}, ""));
    } else if (t == "/away?") {
      c.write(http_reply(301, "Moved", {{"Location", other->url("/done")}}, ""));
    } else if (t == "/ftp?") {
      c.write(http_reply(302, "Found", {{"Location", "ftp://127.0.0.1/x"}}, ""));
    } else if (t == "/300?") {
      c.write(http_reply(300, "Multiple", {{"Location", "/done"}}, "choices"));
    } else {
      c.write(http_reply(200, "OK", {}, "done"));
    }
  });
  // The /away handler reads `other` by reference, so it has to exist before the first request, not
  // when the server is built.
  other = std::make_unique<RawHttpServer>(fixed("elsewhere"));

  // Ten redirects are followed, the eleventh is refused.
  auto ten = run(get(server.url("/hop/9")));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->body, "done");
  auto eleven = run(get(server.url("/hop/10")));
  EXPECT_EQ(error_of(eleven).rfind("请求失败：", 0), 0u) << error_of(eleven);

  // A POST with a body, a content type, an Authorization header and a cookie, to see which of them
  // survive each kind of redirect.
  auto post = [&](std::string path) {
    auto in = get(server.url(path));
    in.method = "POST";
    in.body_type = "text";
    in.body = "payload";
    in.headers = {{"Content-Type", "text/plain", true}, {"Authorization", "secret", true}};
    in.cookies = {{"s", "1", true}};
    return in;
  };
  ASSERT_TRUE(run(post("/303")).ok());
  auto after303 = server.requests().back();
  // A 303 turns the POST into a GET with no body and no Content-Type.
  EXPECT_EQ(after303.request_line, "GET /done HTTP/1.1");
  EXPECT_EQ(after303.body, "");
  EXPECT_FALSE(after303.header("content-type"));
  EXPECT_EQ(after303.header("authorization"), "secret");  // same origin keeps credentials

  ASSERT_TRUE(run(post("/307")).ok());
  auto after307 = server.requests().back();
  // A 307 keeps both the method and the body.
  EXPECT_EQ(after307.request_line, "POST /done HTTP/1.1");
  EXPECT_EQ(after307.body, "payload");

  auto away = run(post("/away"));
  ASSERT_TRUE(away.ok()) << away.error();
  EXPECT_EQ(away->body, "elsewhere");
  auto there = other->requests().back();
  // The 301 to another origin turns the POST into a GET and drops Authorization and Cookie.
  EXPECT_EQ(there.request_line, "GET /done HTTP/1.1");
  EXPECT_FALSE(there.header("authorization"));
  EXPECT_FALSE(there.header("cookie"));

  // A redirect to an ftp URL fails as a sending error.
  EXPECT_EQ(error_of(run(get(server.url("/ftp")))).rfind("请求失败：", 0), 0u);
  auto choices = run(get(server.url("/300")));
  ASSERT_TRUE(choices.ok());
  EXPECT_EQ(choices->status, 300);
  // A 300 is not followed, even though it carries a Location.
  EXPECT_EQ(choices->body, "choices");
}

TEST(ApiRequest, OneTimeLimitWithTwoTexts) {
  // Unless the target is /body, the server stays silent until the client leaves; /body sends a
  // head promising 10 bytes, then only 3.
  RawHttpServer server([](const RawRequest& q, RawConnection& c) {
    if (q.target == "/body?") c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    c.wait_closed(std::chrono::seconds(5));
  });
  auto slow_head = get(server.url("/head"));
  slow_head.timeout_seconds = 0;  // counts as one second
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(run(slow_head)), "请求超时");
  auto took = std::chrono::steady_clock::now() - start;
  // At least 900 ms shows that a timeout of 0 waits about a second instead of failing at once.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  auto slow_body = get(server.url("/body"));
  slow_body.timeout_seconds = 1;
  // The head arrives in time, so the stall in the body gives the read error instead of the timeout
  // text.
  EXPECT_EQ(error_of(run(slow_body)).rfind("读取响应失败：", 0), 0u);
}

TEST(ApiRequest, ConnectionFailuresAndReuse) {
  // A port nobody listens on.
  auto refused = run(get("http://127.0.0.1:" + std::to_string(testing_support::free_loopback_port()) + "/"));
  EXPECT_EQ(error_of(refused).rfind("请求失败：", 0), 0u) << error_of(refused);

  RawHttpServer server(fixed("k"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(get(server.url("/"))).ok());
  // Three requests in a row reuse one connection.
  EXPECT_EQ(server.connections(), 1);  // one kept-alive connection for all three
}
