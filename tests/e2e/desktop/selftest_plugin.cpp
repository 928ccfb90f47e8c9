#include "selftest_plugin.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "app/inputs.hpp"
#include "core/async/runtime.hpp"
#include "shell/dialogs.hpp"
#include "shell/services.hpp"
#include "app/app_handle.hpp"

namespace selftest {

namespace {

std::mutex g_out;

void report(shell::PluginCall& call) {
  auto inv = call.invocation();
  app::Inputs in(inv);
  try {
    std::string name = in.text("name");
    core::json::Value line = {{"window", call.endpoint->label()}, {"name", name}, {"value", in.any("value")}};
    {
      std::lock_guard lock(g_out);
      std::printf("selftest %s\n", core::json::to_text(line).c_str());
      std::fflush(stdout);
    }
    call.respond(app::Reply::null());
  } catch (const app::InputError& e) {
    call.respond(app::Reply::error_text(e.text));
  }
}

// Sends `count` messages {"n": i} on the channel from the runtime, then ends it.
void stream(shell::PluginCall& call) {
  auto inv = call.invocation();
  app::Inputs in(inv);
  try {
    auto channel = in.channel("channel");
    uint32_t count = in.u32("count");
    auto respond = call.respond;
    core::async::shared_runtime().post([channel, count, respond] {
      for (uint32_t i = 0; i < count; ++i) channel->send("{\"n\":" + std::to_string(i) + "}");
      channel->close();
      respond(app::Reply::success(std::to_string(count)));
    });
  } catch (const app::InputError& e) {
    call.respond(app::Reply::error_text(e.text));
  }
}

// A main-thread job that fails, then one that answers: the loop must outlive the first.
void fail_on_main(shell::PluginCall& call) {
  auto respond = call.respond;
  call.shell.app.main_thread().post([] { throw std::runtime_error("selftest: a main-thread job failed"); });
  call.shell.app.main_thread().post([respond] { respond(app::Reply::null()); });
}

// A native message box whose answer fails inside GTK's response signal, after answering.
void fail_in_dialog(shell::PluginCall& call) {
  shell::MessageDialog request;
  request.title = "Failing dialog";
  request.message = "Press Enter";
  auto respond = call.respond;
  call.shell.dialogs.message(call.endpoint->label(), request, [respond](bool first) {
    respond(app::Reply::success_value(core::json::Value(first)));
    throw std::runtime_error("selftest: a dialog answer failed");
  });
}

// The folder of the test's files, for dialogs to start in.
void fixtures(shell::PluginCall& call) {
  const char* dir = std::getenv("PELDA_SELFTEST_FIXTURES");
  call.respond(app::Reply::success_value(core::json::Value(dir ? dir : "")));
}

// What the pages run: "full" (the desktop test), or "paint" (report the first paint, then idle).
void scenario(shell::PluginCall& call) {
  const char* s = std::getenv("PELDA_SELFTEST_SCENARIO");
  call.respond(app::Reply::success_value(core::json::Value(s && *s ? s : "full")));
}

}  // namespace

program::RunExtras extras() {
  program::RunExtras out;
  out.plugins.push_back({"selftest",
                         {{"report", report},
                          {"stream", stream},
                          {"scenario", scenario},
                          {"fail_on_main", fail_on_main},
                          {"fail_in_dialog", fail_in_dialog},
                          {"fixtures", fixtures}}});
  for (const char* command : {"plugin:selftest|report", "plugin:selftest|stream", "plugin:selftest|scenario",
                              "plugin:selftest|fail_on_main", "plugin:selftest|fail_in_dialog", "plugin:selftest|fixtures"}) {
    out.grants.emplace_back(command, shell::Grant{{"main", "tool-*"}});
  }
  return out;
}

}  // namespace selftest
