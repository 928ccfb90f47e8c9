/*
 * Parses the command line, registers plugins, grants and handlers on the shell builder, builds the
 * generated configuration on a separate thread, then runs the event loop. run never returns: after
 * the loop it replaces the process with the program's own executable when a restart was requested,
 * or flushes stdio and exits with the loop's status without running destructors.
 */
#include "main/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "core/panic.hpp"
#include "shell/application.hpp"
#include "shell/config.hpp"
#include "shell/plugins.hpp"

namespace program {

namespace {

// The configuration is built on a thread of its own with an 8 MiB stack.
shell::ApplicationContext build_config_on_large_stack() {
  struct Job {
    std::optional<shell::ApplicationContext> context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 0x800000 bytes is 8 MiB; the thread is joined before the Job on this stack is read, so the
  // pointer handed to it stays valid.
  pthread_attr_setstacksize(&attr, 0x800000);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      // No exception may leave a thread's body, so both kinds are caught and their text is kept
      // for the report below.
      j->context.emplace(shell::build_application_context(shell::embedded_assets()));
    } catch (const std::exception& e) {
      j->failure = e.what();
    } catch (...) {
      j->failure = "unknown failure";
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) core::fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "failed to create the generated configuration: %s\n", job.failure.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

void run(int argc, char** argv, RunExtras extras) {
  shell::BuildOptions options;
  for (int i = 1; i < argc; ++i) {
    // A trailing --automation with no file after it falls into the unknown-option branch and exits
    // with status 2.
    if (std::strcmp(argv[i], "--automation") == 0 && i + 1 < argc) {
      options.automation_file = argv[++i];
    } else {
      std::fprintf(stderr, "unknown option: %s (usage: %s [--automation FILE])\n", argv[i], argv[0]);
      std::exit(2);
    }
  }

  shell::Builder builder;
  builder.plugin(shell::dialog_plugin())
      .plugin(shell::fs_plugin())
      .plugin(shell::updater_plugin(std::string(shell::update_endpoint()), std::string(shell::update_pubkey())))
      .plugin(shell::process_plugin())
      .plugin(shell::opener_plugin());
  for (auto& p : extras.plugins) builder.plugin(std::move(p));
  for (auto& [command, grant] : extras.grants) builder.extra_grant(command, std::move(grant));
  builder.invoke_handler(app::invoke_handler);
  builder.setup([](shell::Application& shell_app) {
    return app::setup_app(shell_app,
                          [&shell_app](std::unique_ptr<app::AppState> state) { shell_app.manage(std::move(state)); });
  });
  builder.options(options);

  shell::ApplicationContext context = build_config_on_large_stack();
  auto built = builder.build(std::move(context));
  if (!built) core::fatal("failed to build the application: " + built.error());

  std::unique_ptr<shell::Application> application = std::move(*built);
  int status = application->run(
      [](shell::Application& shell_app, const app::RunEvent& event) { app::on_run_event(shell_app, event); });
  if (application->restart_requested()) {
    // The program's path as it was at start: an installed update stands there now.
    ::execv(shell::own_executable().c_str(), argv);
    std::fprintf(stderr, "failed to restart: %s\n", std::strerror(errno));
  }
  std::fflush(nullptr);
  // The windows and the runtime's tasks end with the process.
  std::_Exit(status);
}

}  // namespace program
