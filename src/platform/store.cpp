#include "platform/store.hpp"

namespace platform::store {

namespace {

class Unpackaged final : public Backend {
 public:
  bool has_package_identity() override { return false; }
  Result<std::shared_ptr<Context>> context_for_window(const std::string&) override {
    // Only reached after the package check, which never passes here.
    return core::Err{Failure::window_unavailable()};
  }
};

}  // namespace

Backend& system_backend() {
  static Unpackaged backend;
  return backend;
}

}  // namespace platform::store
