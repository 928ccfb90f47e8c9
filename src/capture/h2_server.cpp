/*
 * Runs the server side of one HTTP/2 connection on nghttp2 entirely in memory. receive feeds
 * client bytes into the session, whose callbacks build an H2Request per stream in the streams map
 * and move each request to ready once its END_STREAM frame arrives. The caller drains ready with
 * take_requests, answers with respond (a stream already closed and erased is skipped), and writes
 * out whatever output yields. A response body stays in its Stream entry and is pulled in chunks by
 * read_body while output runs, until the stream closes and on_close erases it.
 */
#include "capture/h2_server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace capture {

namespace {

// The map entry for one client stream: the request being assembled, then the response body and how
// many of its bytes have been handed to nghttp2.
struct Stream {
  H2Request request;
  std::string response;
  size_t sent = 0;
};

// Header names not allowed in HTTP/2 responses; host is dropped as well, since :authority carries
// that role.
bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade" || name == "te" || name == "host";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

struct H2ServerSession::Impl {
  nghttp2_session* session = nullptr;
  std::map<int32_t, Stream> streams;
  std::vector<H2Request> ready;

  // The user pointer is impl_.get(), registered when the session is created, so every callback
  // reaches this Impl.
  static Impl& of(void* user) { return *static_cast<Impl*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Only a request's opening HEADERS creates an entry; trailer HEADERS fall through and later
    // callbacks append to the existing entry.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(user).streams[frame->hd.stream_id].request.stream = frame->hd.stream_id;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    // Headers of streams with no entry are ignored.
    auto it = of(user).streams.find(frame->hd.stream_id);
    if (it == of(user).streams.end()) return 0;
    H2Request& r = it->second.request;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    // A repeated pseudo-header overwrites the earlier value; unknown pseudo-headers are dropped,
    // while ordinary headers are all kept in arrival order, duplicates included.
    if (n == ":method") r.method = std::move(v);
    else if (n == ":scheme") r.scheme = std::move(v);
    else if (n == ":authority") r.authority = std::move(v);
    else if (n == ":path") r.path = std::move(v);
    else if (!n.starts_with(':')) r.headers.emplace_back(std::string(n), std::move(v));
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    auto it = of(user).streams.find(stream);
    if (it != of(user).streams.end()) it->second.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!ends) return 0;
    auto it = of(user).streams.find(frame->hd.stream_id);
    // The request is moved out, but the entry stays in the map so respond can still find the
    // stream; ready therefore lists requests in the order they completed, not the order they
    // opened.
    if (it != of(user).streams.end()) of(user).ready.push_back(std::move(it->second.request));
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream, uint32_t, void* user) {
    // Once erased, respond for this stream does nothing, and a body being sent for it is dropped
    // with the entry.
    of(user).streams.erase(stream);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    // Copies at most what nghttp2 asks for; a 40000-byte body read in 16384-byte requests goes out
    // as 16384, 16384, then 7232 with the EOF flag set.
    size_t n = std::min(length, s->response.size() - s->sent);
    std::memcpy(buf, s->response.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->response.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }
};

H2ServerSession::H2ServerSession() : impl_(std::make_unique<Impl>()) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, Impl::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Impl::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Impl::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Impl::on_close);
  // The callback table is copied into the session, so it can be deleted right after the session is
  // created.
  nghttp2_session_server_new(&impl_->session, cb, impl_.get());
  nghttp2_session_callbacks_del(cb);
  // Larger windows than the protocol's 64 KiB keep big uploads from stalling on round trips.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, 2);
  // Stream 0 sets the connection-level receive window, which is raised to 16 MiB alongside the 1
  // MiB per-stream window announced above.
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0, 1 << 24);
}

H2ServerSession::~H2ServerSession() { nghttp2_session_del(impl_->session); }

bool H2ServerSession::receive(std::string_view bytes) {
  ssize_t n = nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // nghttp2 returns the number of bytes it consumed or a negative error; anything short of the
  // full input counts as failure.
  return n >= 0 && size_t(n) == bytes.size();
}

// The ready list is left empty, so a request is returned by exactly one call.
std::vector<H2Request> H2ServerSession::take_requests() { return std::exchange(impl_->ready, {}); }

void H2ServerSession::respond(int32_t stream, uint16_t status, const HeaderList& headers, std::string body) {
  auto it = impl_->streams.find(stream);
  if (it == impl_->streams.end()) return;
  std::vector<std::string> names;
  names.reserve(headers.size());
  // Names are lower-cased first because HTTP/2 requires lower-case header names, and the filter
  // below is applied to the lower-cased form.
  for (const auto& [name, value] : headers) names.push_back(lower(name));
  std::string status_text = std::to_string(status);
  std::vector<nghttp2_nv> nva;
  // Each nghttp2_nv entry points into names, status_text or kStatus, all of which are still alive
  // when the response is submitted.
  auto add = [&](const std::string& n, const std::string& v) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kStatus = ":status";
  add(kStatus, status_text);
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!connection_specific(names[i])) add(names[i], headers[i].second);
  }
  it->second.response = std::move(body);
  it->second.sent = 0;
  // With no data provider, the response ends with its HEADERS frame; otherwise read_body streams
  // the body from the map entry, whose address stays fixed while the entry exists.
  if (it->second.response.empty()) {
    nghttp2_submit_response(impl_->session, stream, nva.data(), nva.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &it->second;
  provider.read_callback = Impl::read_body;
  nghttp2_submit_response(impl_->session, stream, nva.data(), nva.size(), &provider);
}

std::string H2ServerSession::output() {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    // Zero means nothing more to send and a negative value is an error; both end the loop with
    // what has been gathered so far.
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), size_t(n));
  }
  return out;
}

bool H2ServerSession::alive() const {
  return nghttp2_session_want_read(impl_->session) || nghttp2_session_want_write(impl_->session);
}

}  // namespace capture
