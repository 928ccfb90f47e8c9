#pragma once
// The application store's update service, as the update commands use it. A build that is not
// installed as a store package has no store context at all: `has_package_identity` is false and
// nothing else is reached. Tests drive the same flow through a fake backend.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async/task.hpp"
#include "core/result.hpp"

namespace platform::store {

// Why a store call failed: the window had no native handle, or the store's own error code
// (0 when the error carried no code).
struct Failure {
  enum class Kind { WindowUnavailable, System };
  Kind kind = Kind::System;
  uint32_t code = 0;

  static Failure window_unavailable() { return {Kind::WindowUnavailable, 0}; }
  static Failure system(uint32_t code) { return {Kind::System, code}; }
};

template <class T>
using Result = core::Result<T, Failure>;
using Status = core::Result<void, Failure>;

// The package update states the store reports.
enum UpdateState : int32_t {
  Pending = 0,
  Downloading = 1,
  Deploying = 2,
  Completed = 3,
  Canceled = 4,
  OtherError = 5,
  ErrorLowBattery = 6,
  ErrorWiFiRecommended = 7,
  ErrorWiFiRequired = 8,
};

// One package update the store offers; opaque to the flow.
struct Update {
  std::shared_ptr<void> handle;
};

class UpdateList {
 public:
  virtual ~UpdateList() = default;
  virtual Result<uint32_t> size() = 0;
  virtual Result<Update> at(uint32_t index) = 0;
};

class QueryOperation {
 public:
  virtual ~QueryOperation() = default;
  // Suspends the awaiting task (never blocks a thread) until the store answers.
  virtual core::async::Task<Result<std::shared_ptr<UpdateList>>> wait() = 0;
};

struct Progress {
  double total_download_progress = 0;
  int32_t state = Pending;
};

class QueueItem {
 public:
  virtual ~QueueItem() = default;
  // The extended error of the item's current status.
  virtual Result<int32_t> extended_error() = 0;
};

class InstallResult {
 public:
  virtual ~InstallResult() = default;
  virtual Result<int32_t> overall_state() = 0;
  virtual Result<std::vector<std::shared_ptr<QueueItem>>> queue_items() = 0;
};

class InstallRequest {
 public:
  virtual ~InstallRequest() = default;
  // The handler may be called on any thread of the store's.
  virtual Status on_progress(std::function<void(const Progress&)> handler) = 0;
  virtual core::async::Task<Result<std::shared_ptr<InstallResult>>> wait() = 0;
};

// A store context tied to one window. Starting operations happens on the main thread.
class Context {
 public:
  virtual ~Context() = default;
  virtual Result<std::shared_ptr<QueryOperation>> start_update_query() = 0;
  virtual Result<std::shared_ptr<InstallRequest>> request_install(std::vector<Update> updates) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool has_package_identity() = 0;
  // Main thread: the default context, tied to the window with this label.
  virtual Result<std::shared_ptr<Context>> context_for_window(const std::string& label) = 0;
};

// This system's backend: the process is never a store package here.
Backend& system_backend();

}  // namespace platform::store
