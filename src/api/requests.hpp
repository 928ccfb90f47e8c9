#pragma once
// The running API requests by the page's request id, and the two commands on them: a send that a
// cancel (or a newer send under the same id) stops at once.
#include <cstdint>
#include <map>
#include <string>

#include "core/async/async_mutex.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "records/api.hpp"

namespace api {

inline constexpr size_t kMaxRequestIdBytes = 100;

// The `api_requests` part of the application state.
class ApiRequests {
 public:
  struct Entry {
    uint64_t serial;  // tells this call's own channel from a newer one under the same id
    core::async::OneShotSender<> cancel;
  };
  core::async::AsyncMutex mu;
  std::map<std::string, Entry> entries;  // under `mu`
  uint64_t next_serial = 0;              // under `mu`
};

core::async::Task<core::Result<records::ApiResponse>> send_api_request(core::async::Runtime& rt,
                                                                       ApiRequests& requests,
                                                                       records::ApiRequestInput input,
                                                                       std::string request_id);
// Never fails; an unknown id changes nothing.
core::async::Task<void> cancel_api_request(ApiRequests& requests, std::string request_id);

}  // namespace api
