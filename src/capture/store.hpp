#pragma once
// The entries of one running capture, in memory only: the newest 500, oldest first. The proxies
// write into it while they serve connections; the commands read and clear it.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "records/capture.hpp"

namespace capture {

inline constexpr size_t kMaxCaptureEntries = 500;

using EntryId = std::array<uint8_t, 16>;
using Clock = std::chrono::steady_clock;

EntryId new_entry_id();
std::string entry_id_text(const EntryId& id);
core::DateTime entry_timestamp();
uint64_t elapsed_ms(Clock::time_point started);

// The recorded copy of one message: its first bytes (at least the head and the first
// kBodyPreviewLimit body bytes when there are that many) and the whole message's length.
struct RecordedMessage {
  std::string bytes;
  uint64_t total = 0;
};

// One entry as its JSON object, keys in byte order, written without building a value tree.
void write_capture_entry(core::json::Writer& w, const records::CaptureEntry& e);

class CaptureStore {
 public:
  // Appends a complete entry; the oldest entries go beyond the limit. A poisoned lock drops it.
  void push(records::CaptureEntry entry);
  // A final entry of the plain proxy ("http" or "connect"); its id even when it was dropped.
  EntryId record(records::CaptureKind kind, std::string method, std::string url, std::optional<uint16_t> status,
                 Clock::time_point started, uint64_t request_bytes, uint64_t response_bytes);
  void update(const EntryId& id, Clock::time_point started, bool active, uint64_t request_bytes,
              uint64_t response_bytes);
  // The header texts and body previews from the raw forwarded request and relayed response.
  void attach_exchange_text(const EntryId& id, const RecordedMessage& request, const RecordedMessage& response);
  // A forwarded "http" exchange with those texts, seen by readers only as a whole.
  EntryId record_exchange(std::string method, std::string url, std::optional<uint16_t> status,
                          Clock::time_point started, const RecordedMessage& request, const RecordedMessage& response);
  // The response of a decrypted exchange.
  void complete(const EntryId& id, uint16_t status, std::string response_headers, std::string_view body_recorded,
                uint64_t body_length, uint64_t duration_ms);

  // Errors only for a poisoned lock.
  core::Result<std::vector<records::CaptureEntry>> read() const;
  // The entries, oldest first, as a JSON array, written under the lock without copying them.
  core::Status write_events(core::json::Writer& w) const;
  core::Status clear();

 private:
  mutable core::Mutex<std::deque<records::CaptureEntry>> entries_;
};

}  // namespace capture
