/*
 * Counts and installs store updates for a packaged copy. Each command first checks for package
 * identity and claims the process-wide busy flag; a BusyHold releases the flag on every exit.
 * Store steps that need the window, such as starting the update query or requesting the install,
 * run on the main thread through run_on_main_window, which accepts only the "main" label; waits
 * for results run outside it. The install collects every update, asks for consent, forwards
 * progress to the page's channel and maps the final state to a result string or an error code.
 */
#include "app/store_updates.hpp"

#include <atomic>
#include <cstdio>
#include <vector>

#include "app/main_thread.hpp"
#include "platform/store.hpp"

namespace app::store {

namespace ps = platform::store;

namespace {

// True while a count or install holds the flag; open_command is the only place that sets it.
std::atomic<bool> g_busy{false};

// Released on every way out of a command, its task being dropped included.
struct BusyHold {
  // Constructed only after open_command has claimed the flag, so a call refused as "busy" never
  // clears the flag that another command holds.
  ~BusyHold() { g_busy.store(false); }
};

StoreErrorDetail code_only(std::string_view code) { return {std::string(code), std::nullopt}; }
StoreErrorDetail store_error(const ps::Failure& f) {
  // A window failure gets a bare code. Every other failure gives "store_error" and its code as hex
  // text.
  if (f.kind == ps::Failure::Kind::WindowUnavailable) return code_only("window_unavailable");
  return {"store_error", hresult_text(f.code)};
}

template <class T>
using Outcome = core::Result<T, StoreErrorDetail>;

struct Started {
  std::shared_ptr<ps::Context> context;
  std::shared_ptr<ps::QueryOperation> query;
};

// Main thread: a store context tied to the window, and the update query started on it.
Outcome<Started> start_update_query(ps::Backend& backend, const std::string& label) {
  auto context = backend.context_for_window(label);
  if (!context) return core::Err{store_error(context.error())};
  auto query = (*context)->start_update_query();
  if (!query) return core::Err{store_error(query.error())};
  return Started{*context, *query};
}

// The label check and the hand-over to the main thread, shared by every main-thread step.
template <class T, class F>
core::async::Task<Outcome<T>> run_on_main_window(AppHandle& app, const std::string& label, F step) {
  // Any window other than "main" is refused before the main thread is involved.
  if (label != "main") co_return core::Err{code_only("main_window_required")};
  auto result = co_await on_main_thread(app, std::move(step));
  // An empty result from the main thread, meaning the job never ran, is reported as
  // window_unavailable.
  if (!result) co_return core::Err{code_only("window_unavailable")};
  co_return std::move(*result);
}

// The package check and the busy flag; false with the error when the command must stop.
std::optional<StoreErrorDetail> open_command(ps::Backend& backend) {
  // The package check comes first, so an unpackaged copy never touches the flag.
  if (!backend.has_package_identity()) return code_only("not_packaged");
  bool expected = false;
  // Sets the flag only if it was false. When another command holds it, the exchange fails and this
  // call answers "busy".
  if (!g_busy.compare_exchange_strong(expected, true)) return code_only("busy");
  return std::nullopt;
}

// The hresult of a failed install: the first queue item whose extended error is a failure code.
std::optional<std::string> failed_item_code(ps::InstallResult& result) {
  auto items = result.queue_items();
  if (!items) return std::nullopt;
  for (const auto& item : *items) {
    auto error = item->extended_error();
    if (!error) continue;
    // Negative extended errors are failure codes. The cast keeps their bits, so -1 becomes
    // "0xFFFFFFFF". Items without an error, or with a non-negative one, are skipped.
    if (*error < 0) return hresult_text(static_cast<uint32_t>(*error));
  }
  return std::nullopt;
}

}  // namespace

core::json::Value StoreErrorDetail::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["code"] = code;
  v["hresult"] = hresult ? core::json::Value(*hresult) : core::json::Value(nullptr);
  return v;
}

std::string hresult_text(uint32_t code) {
  char buf[16];
  // Two prefix characters, eight digits and the terminator take 11 of the 16 bytes; 5 becomes
  // "0x00000005".
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  return buf;
}

std::string progress_message(double progress, bool installing) {
  // Out-of-range values are clamped: 1.3 is sent as 1 and -0.2 as 0.
  if (progress < 0) progress = 0;
  if (progress > 1) progress = 1;
  std::string out;
  core::json::Writer w(out);
  w.begin_object().key("progress").number(progress).key("installing").boolean(installing).end_object();
  return out;
}

bool update_busy() { return g_busy.load(); }

core::async::Task<core::Result<uint32_t, StoreErrorDetail>> check_store_updates(AppHandle& app, ps::Backend& backend,
                                                                                std::string label) {
  // A refusal returns before the hold exists, so the flag is left as it was.
  if (auto refused = open_command(backend)) co_return core::Err{*refused};
  BusyHold hold;
  auto started = co_await run_on_main_window<Started>(app, label, [&] { return start_update_query(backend, label); });
  if (!started) co_return core::Err{started.error()};
  auto list = co_await started->query->wait();
  if (!list) co_return core::Err{store_error(list.error())};
  // The number of updates found is the successful result.
  auto count = (*list)->size();
  if (!count) co_return core::Err{store_error(count.error())};
  co_return *count;
}

core::async::Task<core::Result<std::string, StoreErrorDetail>> install_store_updates(
    AppHandle& app, ps::Backend& backend, std::string label, std::shared_ptr<Channel> progress) {
  if (auto refused = open_command(backend)) co_return core::Err{*refused};
  BusyHold hold;
  auto started = co_await run_on_main_window<Started>(app, label, [&] { return start_update_query(backend, label); });
  if (!started) co_return core::Err{started.error()};
  auto list = co_await started->query->wait();
  if (!list) co_return core::Err{store_error(list.error())};
  auto count = (*list)->size();
  if (!count) co_return core::Err{store_error(count.error())};
  std::vector<ps::Update> updates;
  // Every update is fetched by index; a single failed fetch fails the whole install.
  for (uint32_t i = 0; i < *count; ++i) {
    auto item = (*list)->at(i);
    if (!item) co_return core::Err{store_error(item.error())};
    updates.push_back(std::move(*item));
  }
  // An empty list is a success with "no_update", and no install is requested.
  if (updates.empty()) co_return std::string("no_update");

  // The install is requested on the same window-tied context that ran the query.
  auto context = started->context;
  auto request = co_await run_on_main_window<std::shared_ptr<ps::InstallRequest>>(
      app, label, [&]() -> Outcome<std::shared_ptr<ps::InstallRequest>> {
        auto r = context->request_install(updates);
        if (!r) return core::Err{store_error(r.error())};
        return *r;
      });
  if (!request) co_return core::Err{request.error()};
  // The callback keeps its own copy of the channel pointer. `installing` is true once the store
  // reports the deploying state.
  auto registered = (*request)->on_progress([progress](const ps::Progress& p) {
    // A page that went away is not an error of the install.
    if (progress) progress->send(progress_message(p.total_download_progress, p.state == ps::Deploying));
  });
  if (!registered) co_return core::Err{store_error(registered.error())};
  auto result = co_await (*request)->wait();
  if (!result) co_return core::Err{store_error(result.error())};
  auto state = (*result)->overall_state();
  if (!state) co_return core::Err{store_error(state.error())};
  // Completed and cancelled are successes. Low battery, either Wi-Fi state and any other state are
  // errors that carry the first failing item's code, if there is one.
  switch (*state) {
    case ps::Completed:
      co_return std::string("completed");
    case ps::Canceled:
      co_return std::string("cancelled");
    case ps::ErrorLowBattery:
      co_return core::Err{StoreErrorDetail{"low_battery", failed_item_code(**result)}};
    case ps::ErrorWiFiRecommended:
    case ps::ErrorWiFiRequired:
      co_return core::Err{StoreErrorDetail{"wifi_required", failed_item_code(**result)}};
    default:
      co_return core::Err{StoreErrorDetail{"install_failed", failed_item_code(**result)}};
  }
}

core::Status open_store_page(AppHandle& app) {
  // The product page is opened through the store's URI scheme. Any failure gives the fixed
  // message.
  if (app.open_uri("ms-windows-store://pdp/?productid=" + std::string(kStoreProductId))) return {};
  return core::err(std::string(kOpenStoreFailed));
}

}  // namespace app::store
