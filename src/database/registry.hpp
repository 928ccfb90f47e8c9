#pragma once
// Running queries by the request id the page chose, so that a cancel request can find the query
// and run its engine's cancel action.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/mutex.hpp"
#include "core/result.hpp"

namespace database {

inline constexpr std::string_view kQueryCancelled = "查询已取消";
inline constexpr std::string_view kCancelStateUnavailable = "查询取消状态不可用";

struct QueryEntry;

// An engine's way of stopping a running statement. How it runs depends on `Mode`.
class CancelTarget {
 public:
  enum class Mode {
    Interrupt,  // sets the flag, then cancel() with the entry locked (SQLite)
    Remote,     // sets the flag, then cancel() with the entry unlocked (PostgreSQL cancel request)
    Kill,       // cancel() with the entry unlocked; it re-locks the entry itself (MySQL kill loop)
  };
  virtual ~CancelTarget() = default;
  virtual Mode mode() const = 0;
  virtual core::Status cancel(QueryEntry& entry) = 0;
};

struct CancelHandle {
  enum class State { Pending, Attached, Finished };
  State state = State::Pending;
  std::shared_ptr<CancelTarget> target;  // Attached only
};

struct QueryEntry {
  // Set once by a cancel request, never cleared; polled without a lock by the running query.
  std::atomic<bool> cancelled{false};
  core::Mutex<CancelHandle> handle;
};

class QueryRegistry {
 public:
  core::Mutex<std::map<std::string, std::shared_ptr<QueryEntry>, std::less<>>> entries;
};

// Held by a running query; dropping it unregisters the request id.
class QueryRegistration {
 public:
  QueryRegistration(QueryRegistry& registry, std::string id, std::shared_ptr<QueryEntry> entry)
      : registry_(&registry), id_(std::move(id)), entry_(std::move(entry)) {}
  QueryRegistration(QueryRegistration&& o) noexcept
      : registry_(std::exchange(o.registry_, nullptr)), id_(std::move(o.id_)), entry_(std::move(o.entry_)) {}
  QueryRegistration& operator=(QueryRegistration&&) = delete;
  ~QueryRegistration();

  QueryEntry& entry() const { return *entry_; }
  bool cancelled() const { return entry_->cancelled.load(); }

 private:
  QueryRegistry* registry_;
  std::string id_;
  std::shared_ptr<QueryEntry> entry_;
};

core::Result<std::unique_ptr<QueryRegistration>> register_query(QueryRegistry& registry, std::string_view request_id);
core::Status attach_cancel_handle(QueryRegistration& registration, std::shared_ptr<CancelTarget> target);
void clear_cancel_handle(QueryEntry& entry);
// The blocking routine of one cancel request.
core::Status execute_query_cancel(QueryEntry& entry);
// The entry of a running query, or nullptr; fails only when the registry cannot be used.
core::Result<std::shared_ptr<QueryEntry>> find_query(QueryRegistry& registry, std::string_view request_id);

// Clears the handle when a query's statement is done, on every way out.
class ClearOnExit {
 public:
  explicit ClearOnExit(QueryRegistration* r) : r_(r) {}
  ~ClearOnExit() {
    if (r_) clear_cancel_handle(r_->entry());
  }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  QueryRegistration* r_;
};

}  // namespace database
