/*
 * Keeps the request-id map and each entry's cancel handle, which goes from Pending to Attached
 * when a query hands over its engine's target, then to Finished when the statement is done. A
 * cancel request finds the shared entry by id and runs execute_query_cancel. Entries are shared,
 * so an entry a cancel holds stays usable after its id is erased.
 */
#include "database/registry.hpp"

namespace database {

// A moved-from registration has no registry and does nothing. Otherwise the handle is cleared
// before the id is erased, and the erase is skipped if the map lock is unavailable.
QueryRegistration::~QueryRegistration() {
  if (!registry_) return;
  clear_cancel_handle(*entry_);
  if (auto map = registry_->entries.lock_unpoisoned()) (*map)->erase(id_);
}

core::Result<std::unique_ptr<QueryRegistration>> register_query(QueryRegistry& registry, std::string_view request_id) {
  if (request_id.empty() || request_id.size() > 100) return core::err("查询请求标识无效");
  auto entry = std::make_shared<QueryEntry>();
  {
    auto map = registry.entries.lock_unpoisoned();
    if (!map) return core::err(std::string(kCancelStateUnavailable));
    if ((*map)->contains(request_id)) return core::err("查询请求标识重复");
    (*map)->emplace(std::string(request_id), entry);
  }
  return std::make_unique<QueryRegistration>(registry, std::string(request_id), std::move(entry));
}

core::Status attach_cancel_handle(QueryRegistration& registration, std::shared_ptr<CancelTarget> target) {
  auto handle = registration.entry().handle.lock_unpoisoned();
  if (!handle) return core::err(std::string(kCancelStateUnavailable));
  // Checked under the handle lock, where a Pending cancel also sets the flag, so a cancel is
  // either seen here or finds the handle Attached.
  if (registration.cancelled()) return core::err(std::string(kQueryCancelled));
  **handle = CancelHandle{CancelHandle::State::Attached, std::move(target)};
  return {};
}

void clear_cancel_handle(QueryEntry& entry) {
  std::shared_ptr<CancelTarget> dropped;
  if (auto handle = entry.handle.lock_unpoisoned()) {
    // The target is moved out so its last reference is released after the handle lock is let go.
    dropped = std::move((*handle)->target);
    **handle = CancelHandle{CancelHandle::State::Finished, nullptr};
  }
}

core::Status execute_query_cancel(QueryEntry& entry) {
  std::shared_ptr<CancelTarget> target;
  {
    auto handle = entry.handle.lock_unpoisoned();
    if (!handle) return core::err(std::string(kCancelStateUnavailable));
    switch ((*handle)->state) {
      case CancelHandle::State::Pending: entry.cancelled.store(true); return {};
      case CancelHandle::State::Finished: return {};
      case CancelHandle::State::Attached: break;
    }
    // The copy keeps the target alive even if the query clears its handle meanwhile.
    target = (*handle)->target;
    if (target->mode() == CancelTarget::Mode::Interrupt) {
      entry.cancelled.store(true);
      return target->cancel(entry);
    }
  }
  if (target->mode() == CancelTarget::Mode::Remote) entry.cancelled.store(true);
  return target->cancel(entry);
}

core::Result<std::shared_ptr<QueryEntry>> find_query(QueryRegistry& registry, std::string_view request_id) {
  auto map = registry.entries.lock_unpoisoned();
  if (!map) return core::err(std::string(kCancelStateUnavailable));
  auto it = (*map)->find(request_id);
  // An unknown id is not an error: the result is nullptr.
  return it == (*map)->end() ? nullptr : it->second;
}

}  // namespace database
