#include "selftest_plugin.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/inputs.hpp"
#include "core/async/runtime.hpp"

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

// What the pages run: "full" (the desktop test), or "paint" (report the first paint, then idle).
void scenario(shell::PluginCall& call) {
  const char* s = std::getenv("PELDA_SELFTEST_SCENARIO");
  call.respond(app::Reply::success_value(core::json::Value(s && *s ? s : "full")));
}

}  // namespace

program::RunExtras extras() {
  program::RunExtras out;
  out.plugins.push_back({"selftest", {{"report", report}, {"stream", stream}, {"scenario", scenario}}});
  for (const char* command : {"plugin:selftest|report", "plugin:selftest|stream", "plugin:selftest|scenario"}) {
    out.grants.emplace_back(command, shell::Grant{{"main", "tool-*"}});
  }
  return out;
}

}  // namespace selftest
