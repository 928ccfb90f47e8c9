#pragma once
// Updates through the application store, for a copy installed as a store package: count the
// updates, install them with the store's own consent dialog and progress, open the product page.
// At most one count or install runs at a time in the process.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/invocation.hpp"
#include "core/async/task.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace platform::store {
class Backend;
}

namespace app::store {

inline constexpr std::string_view kStoreProductId = "9NP3LDATR0VA";
inline constexpr std::string_view kOpenStoreFailed = "无法打开 Microsoft Store，请在商店中搜索 Pelda Trova";

// The error value of both update commands: {code, hresult}.
struct StoreErrorDetail {
  std::string code;
  std::optional<std::string> hresult;
  core::json::Value to_json() const;
};

// "0x" and eight upper-case hexadecimal digits.
std::string hresult_text(uint32_t code);
// One progress message: {"progress":p,"installing":b}, p clamped into 0..1, not a number → null.
std::string progress_message(double progress, bool installing);
// Whether an update command holds the process-wide flag now.
bool update_busy();

core::async::Task<core::Result<uint32_t, StoreErrorDetail>> check_store_updates(
    AppHandle& app, platform::store::Backend& backend, std::string window_label);
// "completed", "cancelled" or "no_update".
core::async::Task<core::Result<std::string, StoreErrorDetail>> install_store_updates(
    AppHandle& app, platform::store::Backend& backend, std::string window_label, std::shared_ptr<Channel> progress);
// Main thread. Fails with kOpenStoreFailed whatever the cause.
core::Status open_store_page(AppHandle& app);

}  // namespace app::store
