/*
 * Keeps the proxies' capture entries in a locked, capped deque and turns them into JSON. A proxy
 * records an entry through record or record_exchange, which return its fresh random id, and later
 * reaches it again by that id through update, attach_exchange_text or complete. An id whose entry
 * has already been dropped from the front is silently ignored. Header texts and body previews are
 * cut out of raw messages before the lock is taken, so the lock covers only the list changes. read
 * copies the list, while write_events sizes and pre-touches its output buffer outside the lock and
 * then serialises every entry under it.
 */
#include "capture/store.hpp"

#include <openssl/rand.h>
#include <sys/mman.h>

#include "capture/text.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"

namespace capture {

using records::CaptureEntry;

// From the thread's own generator, seeded from the system's source: no system call per entry.
EntryId new_entry_id() {
  EntryId id;
  // If the OpenSSL generator reports failure, the id is filled from core::random_bytes instead.
  if (RAND_bytes(id.data(), int(id.size())) != 1) core::random_bytes(id.data(), id.size());
  return id;
}

std::string entry_id_text(const EntryId& id) {
  // Yields two lowercase hex characters per id byte.
  return core::hex_lower(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

core::DateTime entry_timestamp() { return core::DateTime::now(); }

uint64_t elapsed_ms(Clock::time_point started) {
  auto d = Clock::now() - started;
  // A negative difference is clamped to 0, and the millisecond cast truncates, so 1.9 ms reads as
  // 1.
  return d.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

namespace {

// Ids are unique, and the entry looked for is nearly always one of the newest: search from there.
CaptureEntry* find(std::deque<CaptureEntry>& entries, const EntryId& id) {
  // The returned pointer points into the deque and is only valid while the caller still holds the
  // lock.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;
}

// The entry's JSON length when no byte needs an escape; enough to write most entries without
// growing the reply.
size_t entry_text_size(const CaptureEntry& e) {
  // Absent optional texts count as zero; the fixed 400 covers the keys, numbers, id, kind and
  // timestamp.
  auto len = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  return 400 + e.method.size() + e.url.size() + len(e.request_headers) + len(e.response_headers) +
         len(e.request_body_preview) + len(e.response_body_preview);
}

// A full store's reply is tens of megabytes written into fresh memory on every poll; in 4 KiB
// pages its page faults cost more than writing it.
void prefer_huge_pages(std::string& buffer) {
  constexpr uintptr_t kPage = 4096;
  // Buffers under 8 MiB are left alone.
  if (buffer.capacity() < (8u << 20)) return;
  // The start is rounded up and the end rounded down to 4 KiB boundaries, so only whole pages
  // inside the buffer are advised; madvise's result is ignored.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer.data()) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(buffer.data()) + buffer.capacity()) & ~(kPage - 1);
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void write_capture_entry(core::json::Writer& w, const CaptureEntry& e) {
  // Keys are written in alphabetical order, with each side's fields grouped by the lambda.
  w.begin_object();
  w.key("active").boolean(e.active);
  w.key("decrypted").boolean(e.decrypted);
  w.key("duration_ms").number(e.duration_ms);
  w.key("id").string(entry_id_text(e.id));
  w.key("kind").string(records::capture_kind_name(e.kind));
  w.key("method").string(e.method);
  // The request's and the response's four fields stand in a row each, in the same order.
  auto side = [&w](std::string_view name, const std::optional<std::string>& preview, bool truncated, uint64_t bytes,
                   const std::optional<std::string>& headers) {
    std::string key(name);
    w.key(key + "_body_preview");
    core::json::serialize(w, preview);
    w.key(key + "_body_truncated").boolean(truncated);
    w.key(key + "_bytes").number(bytes);
    w.key(key + "_headers");
    core::json::serialize(w, headers);
  };
  side("request", e.request_body_preview, e.request_body_truncated, e.request_bytes, e.request_headers);
  side("response", e.response_body_preview, e.response_body_truncated, e.response_bytes, e.response_headers);
  w.key("status");
  core::json::serialize(w, e.status);
  w.key("timestamp").string(core::format_rfc3339(e.timestamp, core::UtcSuffix::Numeric));
  w.key("url").string(e.url);
  w.end_object();
}

void CaptureStore::push(CaptureEntry entry) {
  auto guard = entries_.lock_unpoisoned();
  // When the lock cannot be had, the entry is dropped without any error.
  if (!guard) return;
  (*guard)->push_back(std::move(entry));
  while ((*guard)->size() > kMaxCaptureEntries) (*guard)->pop_front();
}

// Only the Http kind is marked decrypted; the returned id is the handle for later update and
// complete calls.
EntryId CaptureStore::record(records::CaptureKind kind, std::string method, std::string url,
                             std::optional<uint16_t> status, Clock::time_point started, uint64_t request_bytes,
                             uint64_t response_bytes) {
  CaptureEntry e;
  e.id = new_entry_id();
  e.timestamp = entry_timestamp();
  e.kind = kind;
  e.method = std::move(method);
  e.url = std::move(url);
  e.status = status;
  e.duration_ms = elapsed_ms(started);
  e.request_bytes = request_bytes;
  e.response_bytes = response_bytes;
  e.decrypted = kind == records::CaptureKind::Http;
  EntryId id = e.id;
  push(std::move(e));
  return id;
}

void CaptureStore::update(const EntryId& id, Clock::time_point started, bool active, uint64_t request_bytes,
                          uint64_t response_bytes) {
  // The duration is taken before waiting for the lock, so time spent waiting on it is not counted.
  uint64_t ms = elapsed_ms(started);
  auto guard = entries_.lock_unpoisoned();
  if (!guard) return;
  if (CaptureEntry* e = find(**guard, id)) {
    e->active = active;
    e->duration_ms = ms;
    e->request_bytes = request_bytes;
    e->response_bytes = response_bytes;
  }
}

namespace {

struct ExchangeTexts {
  std::optional<std::string> request_headers, response_headers;
  records::BodyPreview request_preview, response_preview;
};

// The header texts and body previews of a raw request and response; none without a request head.
std::optional<ExchangeTexts> exchange_texts(const RecordedMessage& request, const RecordedMessage& response) {
  // The head is counted up to and including the blank line.
  size_t req_head = request.bytes.find("\r\n\r\n");
  if (req_head == std::string::npos) return std::nullopt;
  req_head += 4;
  ExchangeTexts t;
  t.request_headers = head_text(std::string_view(request.bytes).substr(0, req_head));
  // The body length comes from the total byte count, not from the capped copy: a total of 1000
  // with a 200-byte head gives an 800-byte body, even if fewer bytes were kept.
  uint64_t request_body = request.total > req_head ? request.total - req_head : 0;
  t.request_preview = body_preview(std::string_view(request.bytes).substr(req_head), request_body);
  if (size_t head = response.bytes.find("\r\n\r\n"); head != std::string::npos) {
    head += 4;
    t.response_headers = head_text(std::string_view(response.bytes).substr(0, head));
    uint64_t body = response.total > head ? response.total - head : 0;
    t.response_preview = body_preview(std::string_view(response.bytes).substr(head), body);
    // With a response head, the preview is always present (possibly empty); without one, every
    // response field stays absent.
    if (!t.response_preview.text) t.response_preview.text = std::string();
  }
  return t;
}

// Moves out of t, so t's texts are empty afterwards.
void apply(CaptureEntry& e, ExchangeTexts& t) {
  e.request_headers = std::move(t.request_headers);
  e.request_body_preview = std::move(t.request_preview.text);
  e.request_body_truncated = t.request_preview.truncated;
  e.response_headers = std::move(t.response_headers);
  e.response_body_preview = std::move(t.response_preview.text);
  e.response_body_truncated = t.response_preview.truncated;
}

}  // namespace

void CaptureStore::attach_exchange_text(const EntryId& id, const RecordedMessage& request,
                                        const RecordedMessage& response) {
  // The texts are built before locking, so the proxies are not held up by the parsing.
  auto texts = exchange_texts(request, response);
  if (!texts) return;
  auto guard = entries_.lock_unpoisoned();
  if (!guard) return;
  if (CaptureEntry* e = find(**guard, id)) apply(*e, *texts);
}

EntryId CaptureStore::record_exchange(std::string method, std::string url, std::optional<uint16_t> status,
                                      Clock::time_point started, const RecordedMessage& request,
                                      const RecordedMessage& response) {
  CaptureEntry e;
  e.id = new_entry_id();
  e.timestamp = entry_timestamp();
  e.kind = records::CaptureKind::Http;
  e.method = std::move(method);
  e.url = std::move(url);
  e.status = status;
  e.duration_ms = elapsed_ms(started);
  e.request_bytes = request.total;
  e.response_bytes = response.total;
  e.decrypted = true;
  // The entry is complete before push, so readers never see a half-filled exchange.
  if (auto texts = exchange_texts(request, response)) apply(e, *texts);
  EntryId id = e.id;
  push(std::move(e));
  return id;
}

void CaptureStore::complete(const EntryId& id, uint16_t status, std::string response_headers,
                            std::string_view body_recorded, uint64_t body_length, uint64_t duration_ms) {
  // Here response_bytes becomes the body length alone, whereas record_exchange stores the whole
  // response total including its head.
  auto preview = body_preview(body_recorded, body_length);
  auto guard = entries_.lock_unpoisoned();
  if (!guard) return;
  if (CaptureEntry* e = find(**guard, id)) {
    e->status = status;
    e->response_bytes = body_length;
    e->response_headers = std::move(response_headers);
    e->response_body_preview = std::move(preview.text);
    e->response_body_truncated = preview.truncated;
    e->duration_ms = duration_ms;
    e->active = false;
  }
}

core::Result<std::vector<CaptureEntry>> CaptureStore::read() const {
  auto guard = entries_.lock_unpoisoned();
  if (!guard) return core::err("抓包记录读取失败");
  // Copies the entries under the lock so the caller can use them without holding it.
  return std::vector<CaptureEntry>((*guard)->begin(), (*guard)->end());
}

core::Status CaptureStore::write_events(core::json::Writer& w) const {
  size_t size = 0;
  {
    auto guard = entries_.lock_unpoisoned();
    if (!guard) return core::err("抓包记录读取失败");
    // The size is only an estimate: entries may be added or dropped before the second lock, and
    // the writer then grows the string as needed.
    for (const CaptureEntry& e : **guard) size += entry_text_size(e);
  }
  // The room for the text is made and touched before the lock is taken again, so that the
  // proxies wait only for the writing itself, not for a copy of the list or for page faults.
  std::string& out = w.out();
  size_t at = out.size();
  // Adds a sixteenth of headroom for escaped bytes, e.g. 16 MiB estimated reserves 17 MiB.
  out.reserve(at + size + size / 16);
  prefer_huge_pages(out);
  // Resizing to the full capacity writes every byte and so faults the pages in now; resizing back
  // keeps the reserved room without the extra length.
  out.resize(out.capacity());
  out.resize(at);
  auto guard = entries_.lock_unpoisoned();
  if (!guard) return core::err("抓包记录读取失败");
  w.begin_array();
  for (const CaptureEntry& e : **guard) write_capture_entry(w, e);
  w.end_array();
  return {};
}

core::Status CaptureStore::clear() {
  auto guard = entries_.lock_unpoisoned();
  if (!guard) return core::err("抓包记录清理失败");
  (*guard)->clear();
  return {};
}

}  // namespace capture
