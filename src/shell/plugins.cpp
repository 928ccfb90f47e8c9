/*
 * Carries out the shell's built-in plugin commands. Each handler reads the `PluginCall` arguments
 * through `app::Inputs`, does the work, and answers once through `call.respond`. File and updater
 * work is posted to the blocking pool by `off_main`, which answers from there. Dialog picks widen
 * the shared `FsScope`, so later fs calls can reach the chosen paths. `fs open` records
 * descriptors in a process-wide `OpenFiles` table keyed by resource id, which `fs write` and
 * `resources close` look up by id and owning page. The updater commands share one `UpdaterState`,
 * filled by check, then download, then install.
 */
#include "shell/plugins.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "app/app_handle.hpp"
#include "app/inputs.hpp"
#include "core/async/runtime.hpp"
#include "core/atomic_write.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "shell/build_overrides.hpp"
#include "shell/config.hpp"
#include "shell/dialogs.hpp"
#include "shell/scope.hpp"
#include "shell/services.hpp"
#include "shell/updater.hpp"

namespace shell {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// Runs `body` over the arguments of the invocation that `make` gives, read as the dispatcher reads
// them; a bad argument is answered with the dispatcher's text. False when the call was refused.
template <class Make, class F>
bool with_inputs_of(PluginCall& call, Make make, F body) {
  // `make()` runs inside the try, so an `InputError` raised while building the invocation, such as
  // a bad options value, is answered the same way as a bad argument. Only `InputError` is caught.
  // A body that responds on its own still yields true.
  try {
    app::Invocation inv = make();
    app::Inputs in(inv);
    body(in);
    return true;
  } catch (const app::InputError& e) {
    call.respond(app::Reply::error_text(e.text));
    return false;
  }
}

// The payload is the call's own top-level arguments; only the app pointer is added so that Inputs
// can read them.
template <class F>
bool with_inputs(PluginCall& call, F body) {
  return with_inputs_of(call, [&] {
    app::Invocation inv = call.invocation();
    inv.app = &call.shell.app;
    return inv;
  }, body);
}

// A successful status becomes a null reply, and a failed one becomes its error text.
app::Reply from_status(const core::Status& s) { return s ? app::Reply::null() : app::Reply::error_text(s.error()); }

// ---- dialog ----

std::vector<DialogFilter> read_filters(app::Inputs& in) {
  std::vector<DialogFilter> out;
  core::json::Value v = in.any("filters");
  // Missing or null filters mean no filtering. Because `options_of` always puts the key in, this
  // path is the default.
  if (v.is_null()) return out;
  auto bad = [&] { return app::InputError{"invalid args `filters` for command `" + in.command() +
                                          "`: expected a list of {name, extensions}"}; };
  // Each filter needs a string name and an array of string extensions, and any violation gives the
  // same message. Example: {"name":"Text","extensions":["txt","md"]} becomes a filter named "Text"
  // with extensions txt and md.
  if (!v.is_array()) throw bad();
  for (const auto& f : v) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array()) {
      throw bad();
    }
    DialogFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) throw bad();
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// The options object of a call (absent or null: no options); its keys read like arguments.
app::Invocation options_of(PluginCall& call) {
  app::Invocation inv = call.invocation();
  inv.app = &call.shell.app;
  const Value none = Value::object();
  // An absent or null options value acts as an empty object; any other non-object is refused
  // before the handler body runs.
  const Value& given = call.args.contains("options") ? call.args["options"] : none;
  if (!given.is_object() && !given.is_null()) {
    throw app::InputError{"invalid args `options` for command `" + call.command + "`: " +
                          core::json::invalid_type(core::json::Unexpected::of(given), "an object").text()};
  }
  Value options = given.is_object() ? given : Value::object();
  // "filters" is always present in the payload, as null when not given, so `read_filters` reads
  // null rather than a missing key.
  if (!options.contains("filters")) options["filters"] = nullptr;
  inv.payload = std::move(options);
  return inv;
}

void dialog_open(PluginCall& call) {
  OpenDialog request;
  // The options object is read instead of the top-level arguments. A refusal has already been
  // answered, so the function only returns.
  if (!with_inputs_of(call, [&] { return options_of(call); }, [&](app::Inputs& in) {
        request.title = in.optional_text("title").value_or("");
        request.multiple = in.optional_flag("multiple").value_or(false);
        request.directory = in.optional_flag("directory").value_or(false);
        request.default_path = in.optional_text("defaultPath").value_or("");
        request.filters = read_filters(in);
      })) {
    return;
  }
  // `respond` and `multiple` are copied, and the scope is referenced, so the callback reads
  // nothing from `call` when it runs.
  auto respond = call.respond;
  FsScope& scope = call.shell.scope;
  const bool multiple = request.multiple;
  call.shell.dialogs.open(call.endpoint->label(), request,
                          [respond, &scope, multiple](std::optional<std::vector<std::string>> picked) {
                            // A cancelled dialog or an empty pick answers null.
                            if (!picked || picked->empty()) return respond(app::Reply::null());
                            // What the user picked is what the pages may read and write from now on.
                            for (const auto& p : *picked) {
                              std::error_code ec;
                              // A failed directory check leaves `is_directory` false, so the entry
                              // is treated as a file. The first scope failure stops the loop, and
                              // entries already added stay allowed.
                              auto s = fs::is_directory(p, ec) ? scope.allow_directory(p, true) : scope.allow_file(p);
                              if (!s) return respond(app::Reply::error_text(s.error()));
                            }
                            // A multiple-choice dialog answers with an array of paths, otherwise
                            // with the first path alone.
                            if (multiple) return respond(app::Reply::success_value(Value(*picked)));
                            respond(app::Reply::success_value(Value(picked->front())));
                          });
}

void dialog_save(PluginCall& call) {
  SaveDialog request;
  if (!with_inputs_of(call, [&] { return options_of(call); }, [&](app::Inputs& in) {
        request.title = in.optional_text("title").value_or("");
        request.default_path = in.optional_text("defaultPath").value_or("");
        request.filters = read_filters(in);
      })) {
    return;
  }
  auto respond = call.respond;
  FsScope& scope = call.shell.scope;
  call.shell.dialogs.save(call.endpoint->label(), request, [respond, &scope](std::optional<std::string> picked) {
    if (!picked) return respond(app::Reply::null());
    // The chosen file is added to the scope before the reply, so a write that follows the reply
    // can already reach it even if the file does not exist yet.
    if (auto s = scope.allow_file(*picked); !s) return respond(app::Reply::error_text(s.error()));
    respond(app::Reply::success_value(Value(*picked)));
  });
}

void dialog_message(PluginCall& call) {
  MessageDialog request;
  bool ok = with_inputs(call, [&](app::Inputs& in) {
    request.message = in.text("message");
    request.title = in.optional_text("title").value_or("");
    // The kind defaults to "info", which leaves `request.kind` as initialised; any other unknown
    // word is refused.
    std::string kind = in.optional_text("kind").value_or("info");
    if (kind == "warning") {
      request.kind = MessageDialog::Kind::Warning;
    } else if (kind == "error") {
      request.kind = MessageDialog::Kind::Error;
    } else if (kind != "info") {
      throw app::InputError{"invalid args `kind` for command `" + in.command() + "`: expected info, warning or error"};
    }
    auto ok_label = in.optional_text("okLabel");
    auto cancel_label = in.optional_text("cancelLabel");
    // `buttons` is read raw from the arguments, not through Inputs. It accepts absent, null, "ok",
    // "ok_cancel", "yes_no", or an object with a string `ok` and an optional string or null
    // `cancel`.
    Value buttons = call.args.contains("buttons") ? call.args["buttons"] : Value(nullptr);
    if (buttons.is_string() && buttons == "ok_cancel") {
      request.buttons = MessageDialog::Buttons::OkCancel;
    } else if (buttons.is_string() && buttons == "yes_no") {
      request.buttons = MessageDialog::Buttons::YesNo;
    } else if (buttons.is_object()) {
      if (!buttons.contains("ok") || !buttons["ok"].is_string() ||
          (buttons.contains("cancel") && !buttons["cancel"].is_null() && !buttons["cancel"].is_string())) {
        throw app::InputError{"invalid args `buttons` for command `" + in.command() + "`: expected {ok, cancel}"};
      }
      request.buttons = MessageDialog::Buttons::Custom;
      request.ok_label = buttons["ok"].get<std::string>();
      if (buttons.contains("cancel") && buttons["cancel"].is_string()) request.cancel_label = buttons["cancel"].get<std::string>();
    } else if (!(buttons.is_null() || (buttons.is_string() && buttons == "ok"))) {
      throw app::InputError{"invalid args `buttons` for command `" + in.command() +
                            "`: expected ok, ok_cancel, yes_no or {ok, cancel}"};
    }
    // Either label argument forces custom buttons and overrides any `buttons` choice, with the
    // other label defaulting. Example: "yes_no" with okLabel "Go" gives custom buttons "Go" and
    // "Cancel".
    if (ok_label || cancel_label) {
      request.buttons = MessageDialog::Buttons::Custom;
      request.ok_label = ok_label.value_or("Ok");
      request.cancel_label = cancel_label.value_or("Cancel");
    }
  });
  if (!ok) return;
  auto respond = call.respond;
  call.shell.dialogs.message(call.endpoint->label(), request,
                             [respond](bool first) { respond(app::Reply::success(first ? "true" : "false")); });
}

// ---- fs ----

// The path as given, checked for the one rule the scope cannot see.
core::Status absolute(const std::string& path) {
  if (!fs::path(path).is_absolute()) return core::err("path must be absolute: " + path);
  return {};
}

core::Result<std::string> read_whole(const FsScope& scope, const std::string& path) {
  if (auto s = absolute(path); !s) return core::err(s.error());
  auto fd = scope.open_for_read(path);
  if (!fd) return core::err(fd.error().text);
  // Reads from the descriptor the scope opened, capped at `kMaxReadBytes`, so the checked file is
  // the one read.
  return core::read_open_file(fd->get(), kMaxReadBytes, path);
}

core::Status write_whole(const FsScope& scope, const std::string& path, const std::string& bytes) {
  if (auto s = absolute(path); !s) return s;
  auto folder = scope.open_folder_for_write(path);
  if (!folder) return core::err(folder.error().text);
  // The name is examined inside the opened folder without following a link. Anything present that
  // is not a regular file, such as a directory, a symlink or a fifo, is refused. A missing name
  // fails `fstatat` and goes on to be created.
  struct stat st {};
  if (::fstatat(folder->dir.get(), folder->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return core::err("not a regular file: " + path);
  }
  // The write replaces the file atomically, relative to the folder descriptor rather than to a
  // path that could change.
  return core::write_file_atomic_at(folder->dir.get(), folder->path, folder->name, bytes);
}

// File work runs on the blocking pool, never on the thread that owns the windows.
template <class F>
void off_main(PluginCall& call, F work) {
  auto respond = call.respond;
  // The job holds its own copies of `respond` and the command name, and the work is moved in. A
  // true result from `run_guarded` replaces the reply with the generic failure text for the
  // command, so the page is always answered exactly once.
  core::async::shared_runtime().post_blocking([respond, command = call.command, work = std::move(work)]() mutable {
    app::Reply reply;
    if (core::run_guarded([&] { reply = work(); })) reply = app::Reply::error_text(app::command_failed_text(command));
    respond(std::move(reply));
  });
}

void fs_read_text_file(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    std::string path = in.text("path");
    FsScope& scope = call.shell.scope;
    off_main(call, [path, &scope] {
      auto bytes = read_whole(scope, path);
      if (!bytes) return app::Reply::error_text(bytes.error());
      // Text reads refuse bytes that are not valid UTF-8, while `read_file` returns any bytes as
      // Base64.
      if (!core::text::is_valid_utf8(*bytes)) return app::Reply::error_text("stream did not contain valid UTF-8: " + path);
      return app::Reply::success_value(Value(std::move(*bytes)));
    });
  });
}

void fs_read_file(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    std::string path = in.text("path");
    FsScope& scope = call.shell.scope;
    off_main(call, [path, &scope] {
      auto bytes = read_whole(scope, path);
      if (!bytes) return app::Reply::error_text(bytes.error());
      return app::Reply::success_value(Value(core::base64_encode(*bytes)));
    });
  });
}

void fs_write_text_file(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    std::string path = in.text("path");
    std::string text = in.text("text");
    FsScope& scope = call.shell.scope;
    off_main(call, [path, text = std::move(text), &scope] { return from_status(write_whole(scope, path, text)); });
  });
}

void fs_write_file(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    std::string path = in.text("path");
    // Base64 is decoded on the calling thread, so bad data is answered as an argument error before
    // any file work starts.
    auto bytes = core::base64_decode(in.text("data"));
    if (!bytes) throw app::InputError{"invalid args `data` for command `" + in.command() + "`: expected Base64 text"};
    FsScope& scope = call.shell.scope;
    off_main(call, [path, bytes = std::move(*bytes), &scope] { return from_status(write_whole(scope, path, bytes)); });
  });
}

// ---- open files (fs open, write; resources close) ----

// Files a page opened, by resource id, until the page closes them or goes.
class OpenFiles {
 public:
  // Descriptors left by a page that has gone are closed only here, during the next open by any
  // page. The sweep runs under the lock, before the new id is issued.
  uint32_t add(int fd, const std::shared_ptr<Endpoint>& owner) {
    std::lock_guard lock(mu_);
    // A page that went leaves its files behind: close them now.
    for (auto it = files_.begin(); it != files_.end();) {
      auto o = it->second.owner.lock();
      if (!o || o->gone()) {
        ::close(it->second.fd);
        it = files_.erase(it);
      } else {
        ++it;
      }
    }
    // Ids count up from 1 and are never reused within a run.
    const uint32_t rid = next_++;
    files_[rid] = {fd, owner};
    return rid;
  }
  // The descriptor of the page's resource, kept open while `use` runs; false when unknown.
  template <class F>
  bool with(uint32_t rid, const Endpoint& caller, F use) {
    std::lock_guard lock(mu_);
    auto it = files_.find(rid);
    // An id belongs only to the endpoint that opened it. Another page's id, or one whose owner has
    // expired and locks to null, reads as unknown.
    if (it == files_.end() || it->second.owner.lock().get() != &caller) return false;
    // `use` runs under the lock, so a concurrent close cannot release the descriptor while it is
    // in use.
    use(it->second.fd);
    return true;
  }
  bool close(uint32_t rid, const Endpoint& caller) {
    std::lock_guard lock(mu_);
    auto it = files_.find(rid);
    if (it == files_.end() || it->second.owner.lock().get() != &caller) return false;
    ::close(it->second.fd);
    files_.erase(it);
    return true;
  }

 private:
  struct File {
    int fd;
    std::weak_ptr<Endpoint> owner;
  };
  std::mutex mu_;
  std::map<uint32_t, File> files_;
  uint32_t next_ = 1;
};

OpenFiles& open_files() {
  static OpenFiles* files = new OpenFiles();  // never destroyed: blocking jobs may outlive exit
  return *files;
}

std::string unknown_resource(uint32_t rid) { return "unknown resource id " + std::to_string(rid); }

struct OpenOptions {
  bool read = false, write = false, append = false, truncate = false, create = false, create_new = false;
  std::optional<uint32_t> mode;
};

// Example: {write, create, mode 0o600} opens write-only with O_CREAT and mode 384. Read-only
// requests go through `scope.open_for_read`. Any write or append opens the name inside the folder
// the scope checked.
core::Result<uint32_t> open_scoped(const FsScope& scope, const std::string& path, const OpenOptions& o,
                                   const std::shared_ptr<Endpoint>& owner) {
  if (auto s = absolute(path); !s) return core::err(s.error());
  const bool writes = o.write || o.append;
  // Truncating or creating without write or append is refused before anything is opened.
  if ((o.truncate || o.create || o.create_new) && !writes) {
    return core::err("creating or truncating a file needs write or append: " + path);
  }
  core::UniqueFd file;
  if (!writes) {
    auto fd = scope.open_for_read(path);
    if (!fd) return core::err(fd.error().text);
    file = std::move(*fd);
  } else {
    // Opened in its checked folder, never through a link at the name.
    auto folder = scope.open_folder_for_write(path);
    if (!folder) return core::err(folder.error().text);
    // O_NOFOLLOW refuses a symlink at the final name. O_NONBLOCK keeps a fifo at the name from
    // blocking the open before the regular-file check. Adding read gives O_RDWR.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | (o.read ? O_RDWR : O_WRONLY);
    if (o.append) flags |= O_APPEND;
    if (o.truncate) flags |= O_TRUNC;
    if (o.create_new) {
      // `create_new` adds O_EXCL, so an existing file fails with EEXIST; when both flags are set,
      // `create_new` wins over `create`.
      flags |= O_CREAT | O_EXCL;
    } else if (o.create) {
      flags |= O_CREAT;
    }
    int fd = ::openat(folder->dir.get(), folder->name.c_str(), flags, o.mode.value_or(0666));
    if (fd < 0) return core::err(core::text::os_error(errno));
    file = core::UniqueFd(fd);
  }
  struct stat st {};
  // Directories, devices and fifos are refused here, and `UniqueFd` closes the descriptor on this
  // return.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return core::err("not a regular file: " + path);
  // Blocking from here on: the work runs on the blocking pool.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  // `release` hands ownership of the descriptor to the table, which now closes it.
  return open_files().add(file.release(), owner);
}

// Loops over short writes and retries on EINTR, so success always reports all of `bytes`; empty
// data returns 0 without a write call. An error discards the count already written.
core::Result<uint64_t> write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::err(core::text::os_error(errno));
    done += static_cast<size_t>(n);
  }
  return uint64_t{done};
}

std::string forbidden(const std::string& path) { return "forbidden path: " + path; }

// The folders to create, outermost first, in canonical form: the nearest existing ancestor
// resolved, the rest appended as written (no "." or ".." among them).
core::Result<std::vector<fs::path>> missing_folders(const std::string& path) {
  fs::path p(path);
  if (!p.is_absolute()) return core::err("path must be absolute: " + path);
  std::vector<fs::path> missing;
  fs::path existing = p;
  std::error_code ec;
  // `symlink_status` counts a dangling link as existing, so it becomes the base and is not created
  // over. `has_relative_path` stops the walk at the root.
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
    if (existing.filename() == ".." || existing.filename() == ".") return core::err(forbidden(path));
    // A trailing slash gives an empty last name, which is skipped rather than recorded as a
    // folder.
    if (!existing.filename().empty()) missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  auto base = canonical_form(existing);
  if (!base) return core::err(forbidden(path));
  std::vector<fs::path> out;
  fs::path level = *base;
  // Example: for /home/u/a/b where only /home/u exists, missing holds b then a, and the result is
  // /home/u/a then /home/u/a/b.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out.push_back(level /= *it);
  return out;
}

// A file mode given as a number (0o644 is 420).
std::optional<uint32_t> optional_mode(app::Inputs& in) {
  auto mode = in.optional_u64("mode");
  // 07777 is 4095, the largest value that fits the permission bits plus setuid, setgid and sticky.
  if (mode && *mode > 07777) throw app::InputError{"invalid args `mode` for command `" + in.command() + "`: at most 0o7777"};
  return mode ? std::optional<uint32_t>(static_cast<uint32_t>(*mode)) : std::nullopt;
}

void fs_open(PluginCall& call) {
  std::string path;
  OpenOptions o;
  // The path comes from the top-level arguments and the flags from the options object. Whichever
  // step refuses has already answered.
  if (!with_inputs(call, [&](app::Inputs& in) { path = in.text("path"); }) ||
      !with_inputs_of(call, [&] { return options_of(call); }, [&](app::Inputs& in) {
        o.read = in.optional_flag("read").value_or(false);
        o.write = in.optional_flag("write").value_or(false);
        o.append = in.optional_flag("append").value_or(false);
        o.truncate = in.optional_flag("truncate").value_or(false);
        o.create = in.optional_flag("create").value_or(false);
        o.create_new = in.optional_flag("createNew").value_or(false);
        o.mode = optional_mode(in);
        if (!o.write && !o.append) o.read = true;  // nothing asked: a file to read
      })) {
    return;
  }
  FsScope& scope = call.shell.scope;
  // Capturing the endpoint's shared pointer keeps the owner alive for the job and makes it the
  // recorded owner of the new id.
  off_main(call, [path, o, &scope, owner = call.endpoint] {
    auto rid = open_scoped(scope, path, o, owner);
    return rid ? app::Reply::success_value(Value(*rid)) : app::Reply::error_text(rid.error());
  });
}

void fs_write(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    uint32_t rid = in.u32("rid");
    auto bytes = core::base64_decode(in.text("data"));
    if (!bytes) throw app::InputError{"invalid args `data` for command `" + in.command() + "`: expected Base64 text"};
    off_main(call, [rid, bytes = std::move(*bytes), owner = call.endpoint] {
      // Starts as the unknown-id error, so an id that is missing or belongs to another page
      // answers "unknown resource id N".
      core::Result<uint64_t> written = core::err(unknown_resource(rid));
      open_files().with(rid, *owner, [&](int fd) { written = write_all(fd, bytes); });
      return written ? app::Reply::success_value(Value(*written)) : app::Reply::error_text(written.error());
    });
  });
}

void fs_mkdir(PluginCall& call) {
  std::string path;
  bool recursive = false;
  std::optional<uint32_t> mode;
  if (!with_inputs(call, [&](app::Inputs& in) { path = in.text("path"); }) ||
      !with_inputs_of(call, [&] { return options_of(call); }, [&](app::Inputs& in) {
        recursive = in.optional_flag("recursive").value_or(false);
        mode = optional_mode(in);
      })) {
    return;
  }
  FsScope& scope = call.shell.scope;
  // The mode defaults to 0777, before the process umask applies.
  off_main(call, [path, recursive, mode, &scope] {
    std::vector<fs::path> levels;
    if (recursive) {
      auto missing = missing_folders(path);
      if (!missing) return app::Reply::error_text(missing.error());
      levels = std::move(*missing);
    } else {
      if (auto s = absolute(path); !s) return app::Reply::error_text(s.error());
      auto target = canonical_form(path);
      if (!target) return app::Reply::error_text(forbidden(path));
      levels.push_back(*target);
    }
    // Each level is checked once its parent exists, so the check sees what is really there.
    for (const auto& level : levels) {
      if (!scope.is_allowed(level)) return app::Reply::error_text(forbidden(path));
      if (::mkdir(level.c_str(), mode.value_or(0777)) != 0 && !(recursive && errno == EEXIST)) {
        return app::Reply::error_text(core::text::os_error(errno));
      }
    }
    return app::Reply::null();
  });
}

void resources_close(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    uint32_t rid = in.u32("rid");
    // Closing happens on the calling thread; an id that is unknown or belongs to another page is
    // answered with an error.
    call.respond(open_files().close(rid, *call.endpoint) ? app::Reply::null() : app::Reply::error_text(unknown_resource(rid)));
  });
}

// ---- event ----

void event_listen(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    std::string event = in.text("event");
    // Names are checked here but not on unlisten, so an invalid name can never have been
    // subscribed.
    if (!is_valid_event_name(event)) return call.respond(app::Reply::error_text("invalid event name: " + event));
    call.shell.router.events().listen(call.endpoint, event);
    call.respond(app::Reply::null());
  });
}

void event_unlisten(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    std::string event = in.text("event");
    // Unsubscribes by endpoint id rather than by the endpoint object.
    call.shell.router.events().unlisten(call.endpoint->id(), event);
    call.respond(app::Reply::null());
  });
}

void emit_common(PluginCall& call, bool to_target) {
  with_inputs(call, [&](app::Inputs& in) {
    std::optional<std::string> target;
    // `emit_to` reads `target` first, so a missing target is reported before the event name.
    if (to_target) target = in.text("target");
    std::string event = in.text("event");
    if (auto s = check_page_event(event); !s) return call.respond(app::Reply::error_text(s.error()));
    auto payload = call.args.contains("payload") ? call.args["payload"] : Value(nullptr);
    const std::string& source = call.endpoint->label();
    // The payload is sent as JSON text, null when absent, with the caller's label as the source. A
    // null target pointer means no target was given.
    call.shell.router.events().emit(event, core::json::to_text(payload), &source, target ? &*target : nullptr);
    call.respond(app::Reply::null());
  });
}

// ---- window, web view, app, resources, process ----

void window_title(PluginCall& call) {
  // Every window command acts on the caller's own label, so a page reaches only its own window.
  auto title = call.shell.windows.title(call.endpoint->label());
  call.respond(title ? app::Reply::success_value(Value(*title)) : app::Reply::error_text(title.error()));
}

void window_set_title(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    std::string title = in.text("title");
    call.respond(from_status(call.shell.windows.set_title(call.endpoint->label(), title)));
  });
}

Value position_of(const PixelRect& r) { return {{"x", r.x}, {"y", r.y}}; }
Value size_of(const PixelRect& r) { return {{"width", r.width}, {"height", r.height}}; }

Value monitor_value(const std::optional<MonitorFacts>& m) {
  if (!m) return nullptr;
  // Example shape:
  // {"name":null,"position":{"x":0,"y":0},"size":{...},"workArea":{...},"scaleFactor":1}. The name
  // is null when the facts have none.
  return {{"name", m->name ? Value(*m->name) : Value(nullptr)},
          {"position", position_of(m->area)},
          {"size", size_of(m->area)},
          {"workArea", {{"position", position_of(m->work_area)}, {"size", size_of(m->work_area)}}},
          {"scaleFactor", m->scale}};
}

// The getters of the calling window, each one read of its facts.
using FactGetter = Value (*)(const WindowFacts&);
// Each entry becomes a command under the same name through `fact_command`.
const std::pair<const char*, FactGetter> kWindowGetters[] = {
    {"current_monitor", [](const WindowFacts& f) { return monitor_value(f.monitor); }},
    {"inner_position", [](const WindowFacts& f) { return position_of(f.inner); }},
    {"inner_size", [](const WindowFacts& f) { return size_of(f.inner); }},
    {"is_always_on_top", [](const WindowFacts& f) { return Value(f.always_on_top); }},
    {"is_closable", [](const WindowFacts& f) { return Value(f.closable); }},
    {"is_decorated", [](const WindowFacts& f) { return Value(f.decorated); }},
    {"is_enabled", [](const WindowFacts& f) { return Value(f.enabled); }},
    {"is_focused", [](const WindowFacts& f) { return Value(f.focused); }},
    {"is_fullscreen", [](const WindowFacts& f) { return Value(f.fullscreen); }},
    // A frame here can be maximized while it can be resized, and minimized always.
    {"is_maximizable", [](const WindowFacts& f) { return Value(f.resizable); }},
    {"is_maximized", [](const WindowFacts& f) { return Value(f.maximized); }},
    {"is_minimizable", [](const WindowFacts&) { return Value(true); }},
    {"is_minimized", [](const WindowFacts& f) { return Value(f.minimized); }},
    {"is_resizable", [](const WindowFacts& f) { return Value(f.resizable); }},
    {"is_visible", [](const WindowFacts& f) { return Value(f.visible); }},
    {"outer_position", [](const WindowFacts& f) { return position_of(f.outer); }},
    {"outer_size", [](const WindowFacts& f) { return size_of(f.outer); }},
    {"scale_factor", [](const WindowFacts& f) { return Value(f.scale); }},
    {"theme", [](const WindowFacts& f) { return Value(f.dark ? "dark" : "light"); }},
};
const std::pair<const char*, FactGetter> kWebviewGetters[] = {
    {"webview_position", [](const WindowFacts& f) { return position_of(f.webview); }},
    {"webview_size", [](const WindowFacts& f) { return size_of(f.webview); }},
};

PluginCommand fact_command(FactGetter get) {
  // Facts are fetched fresh for every call; a lookup failure answers with its error text.
  return [get](PluginCall& c) {
    auto facts = c.shell.windows.facts(c.endpoint->label());
    c.respond(facts ? app::Reply::success_value(get(*facts)) : app::Reply::error_text(facts.error()));
  };
}

void window_available_monitors(PluginCall& c) {
  Value out = Value::array();
  for (const auto& m : c.shell.windows.monitors()) out.push_back(monitor_value(m));
  c.respond(app::Reply::success_value(std::move(out)));
}

void window_monitor_from_point(PluginCall& c) {
  with_inputs(c, [&](app::Inputs& in) {
    const int64_t x = in.i64("x"), y = in.i64("y");
    std::optional<MonitorFacts> found;
    for (const auto& m : c.shell.windows.monitors()) {
      // Monitor areas are half-open, and the first monitor containing the point wins. Example:
      // with one monitor at x 0 and width 1920, x = 1920 lies outside it. No match answers null.
      if (!found && x >= m.area.x && x < m.area.x + m.area.width && y >= m.area.y && y < m.area.y + m.area.height) found = m;
    }
    c.respond(app::Reply::success_value(monitor_value(found)));
  });
}

void window_cursor_position(PluginCall& c) {
  auto at = c.shell.windows.cursor_position();
  if (!at) return c.respond(app::Reply::error_text("no display: this run has no pointer"));
  c.respond(app::Reply::success_value(Value{{"x", at->first}, {"y", at->second}}));
}

void webview_get_all(PluginCall& c) {
  // One web view per window, labelled like its window.
  Value out = Value::array();
  for (const auto& label : c.shell.windows.window_labels()) out.push_back({{"label", label}, {"windowLabel", label}});
  c.respond(app::Reply::success_value(std::move(out)));
}

void app_register_listener(PluginCall& c) {
  // Application-level events (resume, reopen) do not happen on this desktop: nothing is ever sent.
  with_inputs(c, [&](app::Inputs& in) {
    std::string event = in.text("event");
    if (!is_valid_event_name(event)) return c.respond(app::Reply::error_text("invalid event name: " + event));
    (void)in.channel("handler");
    c.respond(app::Reply::null());
  });
}

void app_remove_listener(PluginCall& c) {
  with_inputs(c, [&](app::Inputs& in) {
    (void)in.text("event");
    (void)in.u32("id");
    c.respond(app::Reply::null());
  });
}

Value null_value(PluginCall&) { return nullptr; }

// ---- updater ----

// The updates that `check` found and the packages downloaded for them, by resource id.
struct UpdaterState {
  // Guards every field. Jobs copy the settings under it and do network and disk work without it.
  std::mutex lock;
  update::Settings settings;
  uint32_t next_rid = 1;
  // Updates stay in `found` after a download, so the same id can be downloaded again.
  std::map<uint32_t, update::Manifest> found;
  // Holds downloaded packages by id until install takes them.
  std::map<uint32_t, std::shared_ptr<update::Package>> downloaded;
};

std::string update_unknown(uint32_t rid) { return "no update with id " + std::to_string(rid); }

void updater_check(PluginCall& call, const std::shared_ptr<UpdaterState>& state) {
  update::Settings settings;
  {
    std::lock_guard guard(state->lock);
    // The current version is refreshed from config on every check before the settings are copied
    // for the job.
    state->settings.current_version = call.shell.context.config.version;
    settings = state->settings;
  }
  off_main(call, [state, settings]() -> app::Reply {
    auto found = update::check(settings);
    if (!found) return app::Reply::error_text(found.error());
    // A successful check that finds no update answers null and uses no id; only a found update is
    // given one.
    if (!*found) return app::Reply::null();
    const update::Manifest& m = **found;
    std::lock_guard guard(state->lock);
    const uint32_t rid = state->next_rid++;
    state->found[rid] = m;
    return app::Reply::success_value(Value{{"rid", rid},
                                           {"currentVersion", settings.current_version},
                                           {"version", m.version},
                                           {"date", m.pub_date.empty() ? Value(nullptr) : Value(m.pub_date)},
                                           {"body", m.notes}});
  });
}

// The download's events on the call's channel: Started (with the content length when known),
// Progress per chunk, Finished.
update::DownloadEvents channel_events(const std::shared_ptr<app::Channel>& channel) {
  update::DownloadEvents events;
  // With no channel, the events stay empty and the download reports nothing.
  if (!channel) return events;
  events.started = [channel](std::optional<uint64_t> length) {
    channel->send(core::json::to_text(
        Value{{"event", "Started"}, {"data", {{"contentLength", length ? Value(*length) : Value(nullptr)}}}}));
  };
  events.progress = [channel](uint64_t chunk) {
    channel->send(core::json::to_text(Value{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}));
  };
  events.finished = [channel] { channel->send(core::json::to_text(Value{{"event", "Finished"}})); };
  return events;
}

void updater_download(PluginCall& call, const std::shared_ptr<UpdaterState>& state, bool then_install) {
  uint32_t rid = 0;
  std::shared_ptr<app::Channel> channel;
  if (!with_inputs(call, [&](app::Inputs& in) {
        rid = in.u32("rid");
        channel = in.channel("onEvent");
      })) {
    return;
  }
  update::Settings settings;
  update::Manifest manifest;
  {
    std::lock_guard guard(state->lock);
    auto it = state->found.find(rid);
    // The id must come from an earlier check; otherwise the call is answered before any job is
    // posted.
    if (it == state->found.end()) return call.respond(app::Reply::error_text(update_unknown(rid)));
    settings = state->settings;
    manifest = it->second;
  }
  off_main(call, [state, settings, manifest, rid, channel, then_install]() -> app::Reply {
    auto package = update::download(settings, manifest, channel_events(channel));
    // The channel is closed once the download ends, whether it succeeded or failed.
    if (channel) channel->close();
    if (!package) return app::Reply::error_text(package.error());
    auto held = std::make_shared<update::Package>(std::move(*package));
    // Download-and-install installs the package it just fetched and never stores it, so a later
    // install of this id finds nothing.
    if (then_install) {
      if (auto ok = update::install(settings, *held); !ok) return app::Reply::error_text(ok.error());
      return app::Reply::null();
    }
    std::lock_guard guard(state->lock);
    // A repeated download of the same id replaces the earlier package.
    state->downloaded[rid] = std::move(held);
    return app::Reply::null();
  });
}

void updater_install(PluginCall& call, const std::shared_ptr<UpdaterState>& state) {
  uint32_t rid = 0;
  if (!with_inputs(call, [&](app::Inputs& in) { rid = in.u32("rid"); })) return;
  std::shared_ptr<update::Package> package;
  update::Settings settings;
  {
    std::lock_guard guard(state->lock);
    auto it = state->downloaded.find(rid);
    if (it == state->downloaded.end()) {
      return call.respond(app::Reply::error_text("the update " + std::to_string(rid) + " was not downloaded"));
    }
    package = std::move(it->second);
    state->downloaded.erase(it);
    settings = state->settings;
  }
  off_main(call, [settings, package]() -> app::Reply {
    if (auto ok = update::install(settings, *package); !ok) return app::Reply::error_text(ok.error());
    return app::Reply::null();
  });
}

}  // namespace

Plugin dialog_plugin() {
  return {"dialog", {{"open", dialog_open}, {"save", dialog_save}, {"message", dialog_message}}};
}

Plugin fs_plugin() {
  return {"fs",
          {{"mkdir", fs_mkdir},
           {"open", fs_open},
           {"write", fs_write},
           {"read_text_file", fs_read_text_file},
           {"read_file", fs_read_file},
           {"write_text_file", fs_write_text_file},
           {"write_file", fs_write_file}}};
}

const std::string& own_executable() {
  // Read once, before an update can rename another file over it.
  static const std::string path = [] {
    std::error_code ec;
    // If the link cannot be read, the link path itself is kept as a fallback.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/proc/self/exe") : p.string();
  }();
  return path;
}

Plugin updater_plugin(std::string endpoint, std::string pubkey) {
  // One state is shared by the four command closures of this plugin instance, so ids from check
  // are valid for download and install.
  auto state = std::make_shared<UpdaterState>();
  state->settings.endpoint = std::move(endpoint);
  state->settings.pubkey = std::move(pubkey);
  state->settings.executable = own_executable();
  const BuildOverrides& o = build_overrides();
  // Build overrides may replace the CA file and the stall setting; otherwise the settings keep
  // their defaults.
  if (o.update_ca_file) state->settings.ca_file = *o.update_ca_file;
  if (o.update_stall) state->settings.stall = *o.update_stall;
  return {"updater",
          {{"check", [state](PluginCall& c) { updater_check(c, state); }},
           {"download", [state](PluginCall& c) { updater_download(c, state, false); }},
           {"install", [state](PluginCall& c) { updater_install(c, state); }},
           {"download_and_install", [state](PluginCall& c) { updater_download(c, state, true); }}}};
}

Plugin process_plugin() {
  return {"process", {{"restart", [](PluginCall& call) {
                         // The reply goes out before the restart is requested, so the page
                         // receives its answer.
                         call.respond(app::Reply::null());
                         call.shell.windows.request_restart();
                       }}}};
}

Plugin opener_plugin() { return {"opener", {}}; }

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> out;
  // Wraps a getter into a command that always answers with success and the getter's value.
  auto value = [](Value (*get)(PluginCall&)) -> PluginCommand {
    return [get](PluginCall& c) { c.respond(app::Reply::success_value(get(c))); };
  };
  out.push_back({"app",
                 {{"version", value([](PluginCall& c) { return Value(c.shell.context.config.version); })},
                  {"name", value([](PluginCall& c) { return Value(c.shell.context.config.product_name); })},
                  {"identifier", value([](PluginCall& c) { return Value(c.shell.context.config.identifier); })},
                  // The window shell is this program's own, released with it.
                  {"shell_version", value([](PluginCall& c) { return Value(c.shell.context.config.version); })},
                  // Not installed from a package format the program knows of.
                  {"bundle_type", value(null_value)},
                  {"supports_multiple_windows", value([](PluginCall&) { return Value(true); })},
                  {"register_listener", app_register_listener},
                  {"remove_listener", app_remove_listener}}});
  out.push_back({"event",
                 {{"listen", event_listen},
                  {"unlisten", event_unlisten},
                  {"emit", [](PluginCall& c) { emit_common(c, false); }},
                  {"emit_to", [](PluginCall& c) { emit_common(c, true); }}}});
  Plugin window{"window",
                {{"title", window_title},
                 {"set_title", window_set_title},
                 {"close", [](PluginCall& c) { c.respond(from_status(c.shell.windows.request_close(c.endpoint->label()))); }},
                 {"destroy", [](PluginCall& c) { c.respond(from_status(c.shell.windows.destroy(c.endpoint->label()))); }},
                 {"internal_toggle_maximize",
                  [](PluginCall& c) { c.respond(from_status(c.shell.windows.toggle_maximize(c.endpoint->label()))); }},
                 {"available_monitors", window_available_monitors},
                 {"primary_monitor", value([](PluginCall& c) { return monitor_value(c.shell.windows.primary_monitor_facts()); })},
                 {"monitor_from_point", window_monitor_from_point},
                 {"cursor_position", window_cursor_position},
                 {"get_all_windows", value([](PluginCall& c) { return Value(c.shell.windows.window_labels()); })},
                 // Names of mobile systems' activities and scenes: none on a desktop.
                 {"activity_name", value(null_value)},
                 {"scene_identifier", value(null_value)}}};
  // The fact getters are added to the window plugin's commands after the fixed entries, keyed by
  // their table names.
  for (const auto& [name, get] : kWindowGetters) window.commands[name] = fact_command(get);
  out.push_back(std::move(window));
  Plugin webview{"webview",
                 {{"print", [](PluginCall& c) { c.respond(from_status(c.shell.windows.print(c.endpoint->label()))); }},
                  {"get_all_webviews", webview_get_all},
                  // The inspector is switched off in every window; toggling it changes nothing.
                  {"internal_toggle_devtools", value(null_value)}}};
  for (const auto& [name, get] : kWebviewGetters) webview.commands[name] = fact_command(get);
  out.push_back(std::move(webview));
  out.push_back({"resources", {{"close", resources_close}}});
  // These plugins are registered with no commands.
  for (const char* name : {"path", "image", "menu", "tray"}) out.push_back({name, {}});
  return out;
}

}  // namespace shell
