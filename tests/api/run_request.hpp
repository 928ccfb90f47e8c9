#pragma once
// Runs one request of the API tool on the shared runtime and waits for its outcome.
#include <future>
#include <memory>

#include "api/request.hpp"
#include "core/async/runtime.hpp"

namespace api_test {

using Outcome = core::Result<records::ApiResponse>;

inline Outcome run(records::ApiRequestInput input,
                   std::shared_ptr<api::CancelToken> token = std::make_shared<api::CancelToken>()) {
  auto& rt = core::async::shared_runtime();
  std::promise<Outcome> done;
  auto fut = done.get_future();
  auto body = [](core::async::Runtime& rt, records::ApiRequestInput in, std::shared_ptr<api::CancelToken> t,
                 std::promise<Outcome>& p) -> core::async::Task<void> {
    p.set_value(co_await api::execute_api_request(rt, std::move(in), std::move(t)));
  };
  rt.spawn(body(rt, std::move(input), std::move(token), done));
  return fut.get();
}

// A GET with a ten-second limit.
inline records::ApiRequestInput get(std::string url) {
  records::ApiRequestInput in;
  in.method = "GET";
  in.url = std::move(url);
  in.timeout_seconds = 10;
  return in;
}

}  // namespace api_test
