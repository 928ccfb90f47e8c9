#include "shell/plugins.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/app_handle.hpp"
#include "app/inputs.hpp"
#include "core/async/runtime.hpp"
#include "core/atomic_write.hpp"
#include "core/encoding.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "shell/config.hpp"
#include "shell/dialogs.hpp"
#include "shell/scope.hpp"
#include "shell/services.hpp"

namespace shell {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// Runs `body` over the arguments of the invocation that `make` gives, read as the dispatcher reads
// them; a bad argument is answered with the dispatcher's text. False when the call was refused.
template <class Make, class F>
bool with_inputs_of(PluginCall& call, Make make, F body) {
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

template <class F>
bool with_inputs(PluginCall& call, F body) {
  return with_inputs_of(call, [&] {
    app::Invocation inv = call.invocation();
    inv.app = &call.shell.app;
    return inv;
  }, body);
}

app::Reply from_status(const core::Status& s) { return s ? app::Reply::null() : app::Reply::error_text(s.error()); }

// ---- dialog ----

std::vector<DialogFilter> read_filters(app::Inputs& in) {
  std::vector<DialogFilter> out;
  core::json::Value v = in.any("filters");
  if (v.is_null()) return out;
  auto bad = [&] { return app::InputError{"invalid args `filters` for command `" + in.command() +
                                          "`: expected a list of {name, extensions}"}; };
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

// The options object of open and save (absent or null: no options); its keys read like arguments.
app::Invocation options_of(PluginCall& call) {
  app::Invocation inv = call.invocation();
  inv.app = &call.shell.app;
  const Value none = Value::object();
  const Value& given = call.args.contains("options") ? call.args["options"] : none;
  if (!given.is_object() && !given.is_null()) {
    throw app::InputError{"invalid args `options` for command `" + call.command + "`: " +
                          core::json::invalid_type(core::json::Unexpected::of(given), "an object").text()};
  }
  Value options = given.is_object() ? given : Value::object();
  if (!options.contains("filters")) options["filters"] = nullptr;
  inv.payload = std::move(options);
  return inv;
}

void dialog_open(PluginCall& call) {
  OpenDialog request;
  if (!with_inputs_of(call, [&] { return options_of(call); }, [&](app::Inputs& in) {
        request.title = in.optional_text("title").value_or("");
        request.multiple = in.optional_flag("multiple").value_or(false);
        request.directory = in.optional_flag("directory").value_or(false);
        request.default_path = in.optional_text("defaultPath").value_or("");
        request.filters = read_filters(in);
      })) {
    return;
  }
  auto respond = call.respond;
  FsScope& scope = call.shell.scope;
  const bool multiple = request.multiple;
  call.shell.dialogs.open(call.endpoint->label(), request,
                          [respond, &scope, multiple](std::optional<std::vector<std::string>> picked) {
                            if (!picked || picked->empty()) return respond(app::Reply::null());
                            // What the user picked is what the pages may read and write from now on.
                            for (const auto& p : *picked) {
                              std::error_code ec;
                              auto s = fs::is_directory(p, ec) ? scope.allow_directory(p, true) : scope.allow_file(p);
                              if (!s) return respond(app::Reply::error_text(s.error()));
                            }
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
    if (auto s = scope.allow_file(*picked); !s) return respond(app::Reply::error_text(s.error()));
    respond(app::Reply::success_value(Value(*picked)));
  });
}

void dialog_message(PluginCall& call) {
  MessageDialog request;
  bool ok = with_inputs(call, [&](app::Inputs& in) {
    request.message = in.text("message");
    request.title = in.optional_text("title").value_or("");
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

std::string forbidden(const std::string& path) { return "forbidden path: " + path; }

// The canonical form of a path in the scope, or the refusal.
core::Result<fs::path> scoped_path(const FsScope& scope, const std::string& path) {
  if (!fs::path(path).is_absolute()) return core::err("path must be absolute: " + path);
  auto canonical = canonical_form(path);
  if (!canonical || !scope.is_allowed(*canonical)) return core::err(forbidden(path));
  return *canonical;
}

core::Result<std::string> read_whole(const FsScope& scope, const std::string& path) {
  auto target = scoped_path(scope, path);
  if (!target) return core::err(target.error());
  int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::err(core::text::os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::err("not a regular file: " + path);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxReadBytes) {
    ::close(fd);
    return core::err("file too large to read whole (over 100 MiB): " + path);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return core::err(core::text::os_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxReadBytes) {
      ::close(fd);
      return core::err("file too large to read whole (over 100 MiB): " + path);
    }
  }
  ::close(fd);
  return out;
}

core::Status write_whole(const FsScope& scope, const std::string& path, const std::string& bytes) {
  auto target = scoped_path(scope, path);
  if (!target) return core::err(target.error());
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return core::err("not a regular file: " + path);
  return core::write_file_atomic(*target, bytes);
}

// File work runs on the blocking pool, never on the thread that owns the windows.
template <class F>
void off_main(PluginCall& call, F work) {
  auto respond = call.respond;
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
    auto bytes = core::base64_decode(in.text("data"));
    if (!bytes) throw app::InputError{"invalid args `data` for command `" + in.command() + "`: expected Base64 text"};
    FsScope& scope = call.shell.scope;
    off_main(call, [path, bytes = std::move(*bytes), &scope] { return from_status(write_whole(scope, path, bytes)); });
  });
}

// ---- event ----

void event_listen(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    std::string event = in.text("event");
    if (!is_valid_event_name(event)) return call.respond(app::Reply::error_text("invalid event name: " + event));
    call.shell.router.events().listen(call.endpoint, event);
    call.respond(app::Reply::null());
  });
}

void event_unlisten(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    std::string event = in.text("event");
    call.shell.router.events().unlisten(call.endpoint->id(), event);
    call.respond(app::Reply::null());
  });
}

void emit_common(PluginCall& call, bool to_target) {
  with_inputs(call, [&](app::Inputs& in) {
    std::optional<std::string> target;
    if (to_target) target = in.text("target");
    std::string event = in.text("event");
    if (!is_valid_event_name(event)) return call.respond(app::Reply::error_text("invalid event name: " + event));
    auto payload = call.args.contains("payload") ? call.args["payload"] : Value(nullptr);
    const std::string& source = call.endpoint->label();
    call.shell.router.events().emit(event, core::json::to_text(payload), &source, target ? &*target : nullptr);
    call.respond(app::Reply::null());
  });
}

// ---- window, web view, app, resources, process ----

void window_title(PluginCall& call) {
  auto title = call.shell.windows.title(call.endpoint->label());
  call.respond(title ? app::Reply::success_value(Value(*title)) : app::Reply::error_text(title.error()));
}

void window_set_title(PluginCall& call) {
  with_inputs(call, [&](app::Inputs& in) {
    std::string title = in.text("title");
    call.respond(from_status(call.shell.windows.set_title(call.endpoint->label(), title)));
  });
}

}  // namespace

Plugin dialog_plugin() {
  return {"dialog", {{"open", dialog_open}, {"save", dialog_save}, {"message", dialog_message}}};
}

Plugin fs_plugin() {
  return {"fs",
          {{"read_text_file", fs_read_text_file},
           {"read_file", fs_read_file},
           {"write_text_file", fs_write_text_file},
           {"write_file", fs_write_file}}};
}

Plugin updater_plugin(std::string endpoint, std::string pubkey) {
  // Kept for the updater's commands; until they exist every one is answered as not built.
  (void)endpoint;
  (void)pubkey;
  return {"updater", {}};
}

Plugin process_plugin() {
  return {"process", {{"restart", [](PluginCall& call) {
                         call.respond(app::Reply::null());
                         call.shell.windows.request_restart();
                       }}}};
}

Plugin opener_plugin() { return {"opener", {}}; }

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> out;
  out.push_back({"app",
                 {{"version", [](PluginCall& c) { c.respond(app::Reply::success_value(Value(c.shell.context.config.version))); }},
                  {"name", [](PluginCall& c) { c.respond(app::Reply::success_value(Value(c.shell.context.config.product_name))); }},
                  {"identifier",
                   [](PluginCall& c) { c.respond(app::Reply::success_value(Value(c.shell.context.config.identifier))); }}}});
  out.push_back({"event",
                 {{"listen", event_listen},
                  {"unlisten", event_unlisten},
                  {"emit", [](PluginCall& c) { emit_common(c, false); }},
                  {"emit_to", [](PluginCall& c) { emit_common(c, true); }}}});
  out.push_back({"window",
                 {{"title", window_title},
                  {"set_title", window_set_title},
                  {"close", [](PluginCall& c) { c.respond(from_status(c.shell.windows.request_close(c.endpoint->label()))); }},
                  {"destroy", [](PluginCall& c) { c.respond(from_status(c.shell.windows.destroy(c.endpoint->label()))); }},
                  {"internal_toggle_maximize",
                   [](PluginCall& c) { c.respond(from_status(c.shell.windows.toggle_maximize(c.endpoint->label()))); }}}});
  out.push_back({"webview", {{"print", [](PluginCall& c) { c.respond(from_status(c.shell.windows.print(c.endpoint->label()))); }}}});
  out.push_back({"resources", {{"close", [](PluginCall& c) {
                                 with_inputs(c, [&](app::Inputs& in) {
                                   // Nothing this shell builds hands out resources yet.
                                   uint32_t rid = in.u32("rid");
                                   c.respond(app::Reply::error_text("unknown resource id " + std::to_string(rid)));
                                 });
                               }}}});
  for (const char* name : {"path", "image", "menu", "tray"}) out.push_back({name, {}});
  return out;
}

}  // namespace shell
