/*
 * Points the system proxy at a local loopback port and later puts the earlier settings back. A
 * marker file holds those earlier settings, so an interrupted takeover can still be undone.
 * apply_system_proxy first restores any marker left behind, then saves the current snapshot to a
 * new marker, and only then writes the takeover values. restore_system_proxy writes the snapshot
 * back only while the current values still match the takeover. Every public operation runs under
 * one process-wide lock and reaches the settings only through ProxySettings, which each step opens
 * before it reads or writes.
 */
#include "platform/system_proxy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"

namespace platform::system_proxy {

namespace fs = std::filesystem;
using records::ProxySnapshot;

std::string_view restore_outcome_name(RestoreOutcome outcome) {
  switch (outcome) {
    case RestoreOutcome::Restored: return "restored";
    case RestoreOutcome::ChangedExternally: return "changed_externally";
    case RestoreOutcome::NotManaged: return "not_managed";
  }
  // Reached only for a value outside the listed enumerators, such as one produced by a cast.
  return "not_managed";
}

std::string_view value_name(Value value) {
  switch (value) {
    case Value::ProxyEnable: return "ProxyEnable";
    case Value::ProxyServer: return "ProxyServer";
    case Value::ProxyOverride: return "ProxyOverride";
    case Value::AutoConfigURL: return "AutoConfigURL";
    case Value::AutoDetect: return "AutoDetect";
    case Value::DefaultConnectionSettings: return "DefaultConnectionSettings";
    case Value::SavedLegacySettings: return "SavedLegacySettings";
  }
  return "";
}

namespace {

constexpr const char* kLockBroken = "系统代理状态锁已损坏";

// Held for the whole of each public operation; a failure that unwinds while it is held breaks it.
core::Mutex<int>& system_proxy_lock() {
  static core::Mutex<int> lock;
  return lock;
}

std::string with_name(const char* prefix, Value value, const std::string& error) {
  return std::string(prefix) + std::string(value_name(value)) + "：" + error;
}

std::string open_failure(Key key, const std::string& error) {
  return (key == Key::Settings ? "无法打开 Windows 系统代理设置：" : "无法打开 Windows 连接代理设置：") + error;
}

core::Status open_key(ProxySettings& settings, Key key) {
  if (auto s = settings.open(key); !s) return core::err(open_failure(key, s.error()));
  return {};
}

// Every use of the marker path goes through here, so the data folder is created with 0700 even
// when the caller only checks for an old marker. A failed folder resolution passes its own text on
// without a prefix.
core::Result<fs::path> proxy_marker_path(const core::Result<fs::path>& local_dir) {
  if (!local_dir) return core::err(local_dir.error());
  if (auto made = create_private_dir(*local_dir); !made) return core::err(made.error());
  return *local_dir / kMarkerName;
}

core::Status remove_proxy_marker(const fs::path& path) {
  // A marker that is already gone counts as removed, so the clean-up can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::err(core::text::os_error(errno));
  return {};
}

void sync_folder(const fs::path& dir) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// The marker goes to its fixed temporary name first, flushed, then renamed over the marker, and
// the folder is flushed so that the rename survives a power loss.
core::Status write_marker(const fs::path& path, const std::string& bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    // O_TRUNC drops what an earlier interrupted write left under the same temporary name.
    // O_NOFOLLOW refuses a symbolic link in its place, and mode 0600 keeps the saved settings
    // readable by the owner only.
    core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return core::err("无法保存系统代理恢复信息：" + core::text::os_error(errno));
    size_t done = 0;
    // A short write continues from offset done, and EINTR retries the same remaining chunk.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::err("无法保存系统代理恢复信息：" + core::text::os_error(errno));
      done += size_t(n);
    }
    // Flushing before the rename means that after a crash the marker name never points at a partly
    // written file.
    if (::fsync(fd.get()) != 0) return core::err("无法保存系统代理恢复信息：" + core::text::os_error(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::err("无法提交系统代理恢复信息：" + core::text::os_error(e));
  }
  // A failure to open or flush the folder is ignored, since the rename has already put the marker
  // in place for this run.
  sync_folder(path.parent_path());
  return {};
}

core::Status write_string_or_remove(ProxySettings& s, Value v, const std::optional<std::string>& text) {
  // A none in the snapshot means the value did not exist before, so it is removed rather than
  // written, which brings back the absent state.
  auto r = text ? s.write_string(v, *text) : s.remove(v);
  if (!r) return core::err(with_name("无法恢复 Windows 系统代理的 ", v, r.error()));
  return {};
}

core::Status write_number_or_remove(ProxySettings& s, Value v, const std::optional<uint32_t>& n) {
  auto r = n ? s.write_number(v, *n) : s.remove(v);
  if (!r) return core::err(with_name("无法恢复 Windows 系统代理的 ", v, r.error()));
  return {};
}

core::Status write_bytes_or_remove(ProxySettings& s, Value v, const std::optional<std::string>& bytes) {
  auto r = bytes ? s.write_bytes(v, *bytes) : s.remove(v);
  if (!r) return core::err(with_name("无法恢复 Windows 连接代理的 ", v, r.error()));
  return {};
}

core::Status apply_options(ProxySettings& s, const ProxySnapshot& snapshot) {
  if (auto r = s.apply_connection_options(snapshot); !r) return core::err("Windows 未能更新连接级代理设置：" + r.error());
  return {};
}

core::Status refresh(ProxySettings& s) {
  if (auto r = s.refresh(); !r) return core::err("Windows 未能刷新系统代理设置：" + r.error());
  return {};
}

// Settings values are written and handed to the connection layer before the Connections record, so
// the record written last has the final word. The first failure stops the restore, and the values
// already written stay as they are.
core::Status write_proxy_snapshot(ProxySettings& s, const ProxySnapshot& snap) {
  if (auto r = open_key(s, Key::Settings); !r) return r;
  if (auto r = write_string_or_remove(s, Value::ProxyServer, snap.server); !r) return r;
  if (auto r = write_string_or_remove(s, Value::ProxyOverride, snap.bypass); !r) return r;
  if (auto r = write_string_or_remove(s, Value::AutoConfigURL, snap.auto_config_url); !r) return r;
  // AutoDetect comes before ProxyEnable because a store may fold both into one setting when
  // ProxyEnable is written, as the GNOME store does with its pending value.
  if (auto r = write_number_or_remove(s, Value::AutoDetect, snap.auto_detect); !r) return r;
  if (auto r = write_number_or_remove(s, Value::ProxyEnable, snap.enabled); !r) return r;
  if (auto r = apply_options(s, snap); !r) return r;
  if (auto r = open_key(s, Key::Connections); !r) return r;
  if (auto r = write_bytes_or_remove(s, Value::DefaultConnectionSettings, snap.default_connection_settings); !r) return r;
  if (auto r = write_bytes_or_remove(s, Value::SavedLegacySettings, snap.saved_legacy_settings); !r) return r;
  return refresh(s);
}

core::Result<RestoreOutcome> restore_from_marker(const core::Result<fs::path>& local_dir, ProxySettings& s) {
  auto path = proxy_marker_path(local_dir);
  if (!path) return core::err(path.error());
  struct stat st {};
  // Any stat failure, not only a missing file, is read as no marker, so nothing is restored.
  if (::stat(path->c_str(), &st) != 0) return RestoreOutcome::NotManaged;
  auto text = core::read_regular_file(*path, core::kMiB, core::LastLink::Refuse);
  if (!text) return core::err("无法读取系统代理恢复信息：" + text.error());
  auto marker = records::proxy_marker_from_json(*text);
  if (!marker) return core::err("系统代理恢复信息已损坏：" + marker.error());
  auto current = read_proxy_snapshot(s);
  if (!current) return core::err(current.error());
  bool restored = false;
  // The old snapshot goes back only while the settings still equal the takeover values. For
  // example, if the user has since switched the proxy off, the result is ChangedExternally, the
  // user's settings stay, and the marker is still deleted.
  if (is_applied(*current, marker->applied_server)) {
    if (auto w = write_proxy_snapshot(s, marker->previous); !w) return core::err(w.error());
    restored = true;
  }
  // The marker is kept only when the write-back above failed, which lets a later run retry; in
  // every other case it goes, so the next start does not restore twice.
  if (auto r = remove_proxy_marker(*path); !r) return core::err("无法清理系统代理恢复信息：" + r.error());
  return restored ? RestoreOutcome::Restored : RestoreOutcome::ChangedExternally;
}

// Writes exactly the values is_applied checks for: the server, no bypass list, no configuration
// address, AutoDetect 0 and then ProxyEnable 1. Those same fields form the snapshot passed to
// apply_options.
core::Status take_over(ProxySettings& s, const std::string& server) {
  if (auto r = open_key(s, Key::Settings); !r) return r;
  if (auto r = s.write_string(Value::ProxyServer, server); !r) return core::err("无法设置 Windows 系统代理：" + r.error());
  for (Value v : {Value::ProxyOverride, Value::AutoConfigURL}) {
    if (auto r = s.remove(v); !r) return core::err(with_name("无法关闭 Windows 系统代理的 ", v, r.error()));
  }
  if (auto r = s.write_number(Value::AutoDetect, 0); !r) return core::err("无法设置 Windows 系统代理：" + r.error());
  if (auto r = s.write_number(Value::ProxyEnable, 1); !r) return core::err("无法设置 Windows 系统代理：" + r.error());
  ProxySnapshot applied;
  applied.enabled = 1;
  applied.server = server;
  applied.auto_detect = 0;
  if (auto r = apply_options(s, applied); !r) return r;
  return refresh(s);
}

// Runs `body` under the lock with the settings to use, or answers the broken lock.
template <class R, class F>
R locked(ProxySettings* given, F&& body) {
  auto guard = system_proxy_lock().lock_unpoisoned();
  // An empty guard means the lock is broken, and from then on every operation returns kLockBroken
  // without touching the settings.
  if (!guard) return core::err(kLockBroken);
  std::shared_ptr<ProxySettings> own;
  // Without given settings, a fresh GNOME store is made for this one call and released when it
  // returns, so a store opened here never outlives the lock.
  if (!given) own = gnome_settings();
  return body(given ? *given : *own);
}

}  // namespace

core::Result<ProxySnapshot> read_proxy_snapshot(ProxySettings& s) {
  // Both keys are opened before the first read, so a store that cannot be opened fails the whole
  // snapshot.
  if (auto r = open_key(s, Key::Settings); !r) return core::err(r.error());
  if (auto r = open_key(s, Key::Connections); !r) return core::err(r.error());
  ProxySnapshot snap;
  auto number = [&](Value v, std::optional<uint32_t>& out) -> core::Status {
    auto r = s.read_number(v);
    if (!r) return core::err(with_name("无法读取 Windows 系统代理的 ", v, r.error()));
    out = *r;
    return {};
  };
  auto string = [&](Value v, std::optional<std::string>& out) -> core::Status {
    auto r = s.read_string(v);
    if (!r) return core::err(with_name("无法读取 Windows 系统代理的 ", v, r.error()));
    out = std::move(*r);
    return {};
  };
  auto bytes = [&](Value v, std::optional<std::string>& out) -> core::Status {
    auto r = s.read_bytes(v);
    if (!r) return core::err(with_name("无法读取 Windows 连接代理的 ", v, r.error()));
    out = std::move(*r);
    return {};
  };
  if (auto r = number(Value::ProxyEnable, snap.enabled); !r) return core::err(r.error());
  if (auto r = string(Value::ProxyServer, snap.server); !r) return core::err(r.error());
  if (auto r = string(Value::ProxyOverride, snap.bypass); !r) return core::err(r.error());
  if (auto r = string(Value::AutoConfigURL, snap.auto_config_url); !r) return core::err(r.error());
  if (auto r = number(Value::AutoDetect, snap.auto_detect); !r) return core::err(r.error());
  if (auto r = bytes(Value::DefaultConnectionSettings, snap.default_connection_settings); !r) return core::err(r.error());
  if (auto r = bytes(Value::SavedLegacySettings, snap.saved_legacy_settings); !r) return core::err(r.error());
  return snap;
}

bool is_applied(const ProxySnapshot& s, const std::string& server) {
  // An absent ProxyEnable or AutoDetect never equals 1 or 0. Any bypass list or configuration
  // address, even an empty one, fails the check.
  return s.enabled == 1u && s.server == server && !s.bypass && !s.auto_config_url && s.auto_detect == 0u;
}

core::Result<RestoreOutcome> restore_system_proxy(const core::Result<fs::path>& local_dir, ProxySettings* settings) {
  return locked<core::Result<RestoreOutcome>>(settings,
                                              [&](ProxySettings& s) { return restore_from_marker(local_dir, s); });
}

core::Result<bool> system_proxy_status(uint16_t port, ProxySettings* settings) {
  return locked<core::Result<bool>>(settings, [&](ProxySettings& s) -> core::Result<bool> {
    auto current = read_proxy_snapshot(s);
    if (!current) return core::err(current.error());
    return is_applied(*current, "127.0.0.1:" + std::to_string(port));
  });
}

core::Status apply_system_proxy(const core::Result<fs::path>& local_dir, uint16_t port, ProxySettings* settings) {
  return locked<core::Status>(settings, [&](ProxySettings& s) -> core::Status {
    // A marker left by an interrupted earlier takeover is restored first, so the snapshot read
    // next holds the user's own settings and not stale takeover values.
    if (auto left = restore_from_marker(local_dir, s); !left) return core::err(left.error());
    auto path = proxy_marker_path(local_dir);
    if (!path) return core::err(path.error());
    auto previous = read_proxy_snapshot(s);
    if (!previous) return core::err(previous.error());
    std::string server = "127.0.0.1:" + std::to_string(port);
    records::ProxyMarker marker{*previous, server};
    // The marker is on disk before the first setting changes, so if the process dies during the
    // takeover, a later restore can still put the old values back.
    if (auto w = write_marker(*path, records::serialize_proxy_marker(marker)); !w) return w;
    auto taken = take_over(s, server);
    if (taken) return {};
    // A failed takeover writes the previous snapshot back at once. If that write-back also fails,
    // both errors are reported and the marker stays for a later restore.
    if (auto back = write_proxy_snapshot(s, *previous); !back) {
      return core::err(taken.error() + "；恢复原系统代理也失败：" + back.error());
    }
    (void)remove_proxy_marker(*path);
    return core::err(taken.error());
  });
}

}  // namespace platform::system_proxy
