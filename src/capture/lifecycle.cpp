/*
 * Starts, reports, clears and stops the network capture, with every state-changing step holding
 * the CaptureState lock so that only one runtime exists at a time. Starting prepares the authority
 * when decryption is requested, binds a loopback listener, optionally points the system proxy at
 * it, and then starts the proxy with a callback that records why it ended. Stopping moves the
 * runtime out, stops the proxy, and restores the system proxy only if this capture set it. Status
 * writes the runtime's settings, events and health as JSON text, and exporting copies the
 * authority's certificate to a chosen path.
 */
#include "capture/lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "capture/ca.hpp"
#include "capture/proxy.hpp"
#include "core/async/runtime.hpp"
#include "core/text.hpp"

namespace capture {

namespace json = core::json;
namespace sp = platform::system_proxy;
using core::async::Task;

CaptureRuntime::CaptureRuntime() = default;
CaptureRuntime::CaptureRuntime(CaptureRuntime&&) noexcept = default;
CaptureRuntime& CaptureRuntime::operator=(CaptureRuntime&&) noexcept = default;
CaptureRuntime::~CaptureRuntime() = default;

namespace {

// An empty string counts as blank as well, since the loop finds no non-space character.
bool blank(const std::string& s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

core::Status copy_file(const std::filesystem::path& from, const std::string& to) {
  auto bytes = core::read_regular_file(from, 4 * core::kMiB);
  if (!bytes) return core::err(bytes.error());
  // O_TRUNC replaces any existing file at the destination.
  core::UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return core::err(core::text::os_error(errno));
  size_t done = 0;
  // Loops because write may accept only part of the buffer; an interruption by a signal retries,
  // and any other error stops with the OS message.
  while (done < bytes->size()) {
    ssize_t n = ::write(fd.get(), bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::err(core::text::os_error(errno));
    done += size_t(n);
  }
  return {};
}

}  // namespace

Task<core::Result<json::Value>> start_network_capture(CaptureState& state, LocalDir local_dir, bool auto_proxy,
                                                      bool decrypt_https) {
  auto lock = co_await state.lock.lock();
  // A second start while running returns the current port and proxy flag without changing
  // anything; that reply has no "decrypted" key.
  if (state.running) {
    json::Value v = json::Value::object();
    v["port"] = state.running->port;
    v["proxy_managed"] = state.running->proxy_managed;
    co_return v;
  }
  // The authority is read and checked before the system proxy changes, so that its failure needs
  // no undoing.
  std::optional<CaptureCaFiles> ca;
  std::shared_ptr<CaptureCa> authority;
  if (decrypt_https) {
    // The local folder is required only for decryption here; the proxy helpers also receive it as
    // passed.
    if (!local_dir) co_return core::err(local_dir.error());
    auto files = ensure_capture_ca(*local_dir);
    if (!files) co_return core::err(files.error());
    auto loaded = CaptureCa::load(files->key_pem, files->cert_pem);
    if (!loaded) co_return core::err(loaded.error());
    authority = std::move(*loaded);
    ca = std::move(*files);
  }
  auto listener = bind_loopback_listener();
  if (!listener) co_return core::err("无法启动本地代理：" + listener.error());
  uint16_t port = listener->port;
  if (auto_proxy) {
    // If applying the system proxy fails, the listener is released and nothing else has been
    // changed yet.
    if (auto s = sp::apply_system_proxy(local_dir, port); !s) co_return core::err(s.error());
  }
  CaptureRuntime rt;
  rt.store = std::make_shared<CaptureStore>();
  rt.health = std::make_shared<CaptureHealth>();
  rt.port = port;
  rt.proxy_managed = auto_proxy;
  rt.decrypted = decrypt_https;
  if (ca) rt.ca_cert_path = ca->cert_path;
  // A weak pointer lets the callback outlive the runtime: once the runtime and its health are
  // destroyed, a late end does nothing.
  std::weak_ptr<CaptureHealth> health = rt.health;
  // A proxy that ends on its own must not leave the system proxy pointing at a dead port.
  auto on_end = [health, auto_proxy, local_dir](const std::string& why) {
    auto h = health.lock();
    if (!h) return;
    if (auto g = h->failure.lock_unpoisoned()) **g = why;
    std::fprintf(stderr, "%s\n", why.c_str());
    if (auto_proxy) {
      // The restore is posted to the shared runtime rather than run inside the callback.
      core::async::shared_runtime().post([local_dir] {
        if (auto r = sp::restore_system_proxy(local_dir); !r) {
          std::fprintf(stderr, "failed to restore Windows system proxy: %s\n", r.error().c_str());
        }
      });
    }
  };
  auto proxy = start_plain_proxy(std::move(*listener), rt.store, on_end, authority);
  if (!proxy) {
    // The restore's own result is ignored, so the error reported is the proxy's.
    if (auto_proxy) (void)sp::restore_system_proxy(local_dir);
    co_return core::err("无法启动本地代理：" + proxy.error());
  }
  rt.proxy = std::move(*proxy);
  state.running = std::move(rt);
  json::Value v = json::Value::object();
  v["decrypted"] = decrypt_https;
  v["port"] = port;
  v["proxy_managed"] = auto_proxy;
  co_return v;
}

Task<core::Result<RestoreOutcome>> stop_capture(CaptureState& state, LocalDir local_dir) {
  auto lock = co_await state.lock.lock();
  std::optional<CaptureRuntime> rt = std::move(state.running);
  // Moving from an optional leaves it engaged, so it is reset explicitly to mark the capture as
  // stopped.
  state.running.reset();
  if (!rt) co_return RestoreOutcome::NotManaged;
  if (rt->proxy) rt->proxy->stop();
  // A runtime that did not manage the system proxy stops without touching it, as does the case
  // where nothing was running.
  if (!rt->proxy_managed) co_return RestoreOutcome::NotManaged;
  auto r = sp::restore_system_proxy(local_dir);
  if (!r) co_return core::err(r.error());
  co_return *r;
}

Task<core::Result<std::string>> network_capture_status(CaptureState& state) {
  auto lock = co_await state.lock.lock();
  // Written straight as text: the events can hold tens of megabytes of previews.
  std::string out;
  json::Writer w(out);
  // Keys are written in alphabetical order, in both the stopped shape and the running shape.
  w.begin_object();
  if (!state.running) {
    w.key("ca_cert_path").null();
    w.key("decrypted").boolean(false);
    w.key("events").begin_array().end_array();
    w.key("port").null();
    w.key("proxy_managed").boolean(false);
    w.key("running").boolean(false);
    w.end_object();
    co_return out;
  }
  CaptureRuntime& rt = *state.running;
  w.key("ca_cert_path");
  if (rt.ca_cert_path) {
    w.string(rt.ca_cert_path->string());
  } else {
    w.null();
  }
  w.key("decrypted").boolean(rt.decrypted);
  w.key("events");
  if (auto s = rt.store->write_events(w); !s) co_return core::err("抓包记录读取失败");
  std::optional<std::string> warning;
  bool active = false;
  // For a managed proxy, a failed check and a proxy no longer pointing at this port each produce
  // their own warning; for an unmanaged one, proxy_active stays false with no warning.
  if (rt.proxy_managed) {
    auto s = sp::system_proxy_status(rt.port);
    if (!s) {
      warning = "无法确认系统代理状态：" + s.error();
    } else if (*s) {
      active = true;
    } else {
      warning = std::string(kProxyWarningChanged);
    }
  }
  // A recorded proxy end overrides whatever the check above found, including an earlier warning.
  if (auto g = rt.health->failure.lock_unpoisoned(); g && **g) {
    active = false;
    warning = "本地代理已停止：" + ***g;
  }
  w.key("port").number(uint64_t{rt.port});
  w.key("proxy_active").boolean(active);
  w.key("proxy_managed").boolean(rt.proxy_managed);
  w.key("proxy_warning");
  json::serialize(w, warning);
  w.key("running").boolean(true);
  w.end_object();
  co_return out;
}

Task<core::Status> clear_network_capture(CaptureState& state) {
  auto lock = co_await state.lock.lock();
  // Clearing with no capture running succeeds without doing anything.
  if (!state.running) co_return core::Status{};
  co_return state.running->store->clear();
}

Task<core::Result<std::string>> export_network_capture_ca(LocalDir local_dir, std::string destination) {
  if (!local_dir) co_return core::err(local_dir.error());
  // The authority is created if it is missing, even when the destination then turns out to be
  // blank.
  auto files = ensure_capture_ca(*local_dir);
  if (!files) co_return core::err(files.error());
  if (blank(destination)) co_return core::err("未选择 CA 证书保存位置");
  if (auto s = copy_file(files->cert_path, destination); !s) co_return core::err("无法导出 CA 证书：" + s.error());
  co_return destination;
}

}  // namespace capture
