/*
 * Keeps credentials in a map keyed by service and account, guarded by a mutex, behind the platform
 * CredentialStore interface. Public atomic switches make the operations fail in chosen ways:
 * unavailable fails get, set and remove alike, and each fail_ flag fails one of them. The switches
 * are checked before the lock, so a test may flip them from any thread. reads counts every call to
 * get, failed ones included. size() and contains() let a test inspect what was stored without
 * going through get.
 */
#pragma once
// An in-memory credential store for tests, with failures that can be switched on: the paths a
// real keyring cannot be made to show (a failed read, save or delete; no store at all).
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/credentials.hpp"

namespace testing_support {

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  using Error = platform::CredentialError;

  // Secrets still held are wiped before the map frees their memory.
  ~MemoryCredentialStore() override {
    for (auto& [k, v] : entries_) core::wipe(v);
  }

  core::Result<std::optional<core::Secret>, Error> get(std::string_view service, std::string_view account) override {
    ++reads;
    if (unavailable) return core::Err{Error{Error::Unavailable, "no credential store"}};
    if (fail_reads) return core::Err{Error{Error::ReadFailed, "read refused"}};
    std::lock_guard g(mu_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::optional<core::Secret>{};
    return std::optional<core::Secret>(core::Secret{it->second});
  }

  core::Result<void, Error> set(std::string_view service, std::string_view account, std::string_view secret) override {
    if (unavailable) return core::Err{Error{Error::Unavailable, "no credential store"}};
    // A secret longer in UTF-16 bytes than the platform limit is refused as SaveFailed, the same
    // error a forced save failure gives.
    if (fail_saves || platform::utf16_length_bytes(secret) > platform::kMaxSecretUtf16Bytes) {
      return core::Err{Error{Error::SaveFailed, "save refused"}};
    }
    std::lock_guard g(mu_);
    // operator[] creates the slot on the first save, and an older value is wiped before it is
    // overwritten.
    auto& slot = entries_[{std::string(service), std::string(account)}];
    core::wipe(slot);
    slot.assign(secret);
    return {};
  }

  // Removing an entry that does not exist still succeeds.
  core::Result<void, Error> remove(std::string_view service, std::string_view account) override {
    if (unavailable) return core::Err{Error{Error::Unavailable, "no credential store"}};
    if (fail_deletes) return core::Err{Error{Error::DeleteFailed, "delete refused"}};
    std::lock_guard g(mu_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it != entries_.end()) {
      core::wipe(it->second);
      entries_.erase(it);
    }
    return {};
  }

  size_t size() const {
    std::lock_guard g(mu_);
    return entries_.size();
  }
  bool contains(std::string_view service, std::string_view account) const {
    std::lock_guard g(mu_);
    return entries_.count({std::string(service), std::string(account)}) > 0;
  }

  std::atomic<bool> unavailable{false};  // every operation fails as Unavailable
  std::atomic<bool> fail_reads{false}, fail_saves{false}, fail_deletes{false};
  std::atomic<int> reads{0};

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace testing_support
