/*
 * Tests the command plumbing: Inputs, which reads typed arguments out of an Invocation payload and
 * throws InputError with a fixed text; the command table lookup; and dispatch, which runs Sync,
 * Task and StartedTask commands and answers through the invocation's respond callback. Argument
 * tests go through take(), which turns either the value read or the error text into one string, so
 * a single table of cases can check both outcomes. Dispatch tests build a CommandSpec directly and
 * collect replies under a mutex, checking that each command answers exactly once, that unexpected
 * failures reach the panic hook, and on which thread a started task runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/inputs.hpp"
#include "core/async/runtime.hpp"
#include "core/panic.hpp"
#include "platform/system.hpp"
#include "records/api.hpp"
#include "records/database.hpp"
#include "records/ssh.hpp"
#include "support/fake_app.hpp"

using app::Inputs;
using app::InputError;
using app::Invocation;
using testing_support::FakeApp;

namespace {

// The text an argument kind gives for `args_json`, or "<ok: VALUE>".
using Reader = std::function<std::string(Inputs&)>;

// Wraps `args_json` in an Invocation for a command named probe_command, then reads it with `read`.
std::string take(const Reader& read, const std::string& args_json) {
  Invocation inv;
  inv.command = "probe_command";
  auto v = core::json::parse(args_json);
  // Text that does not parse becomes an empty object, so the reader then reports the key as
  // missing.
  inv.payload = v.ok() ? std::move(v).value() : core::json::Value::object();
  // Only channel id 7 yields a channel, a no-op one; every other id reads as not open.
  inv.make_channel = [](uint32_t id) -> std::shared_ptr<app::Channel> {
    if (id != 7) return nullptr;
    struct Null : app::Channel {
      bool send(std::string) override { return true; }
      void close() override {}
    };
    return std::make_shared<Null>();
  };
  Inputs in(inv);
  try {
    // Success is wrapped in "<ok: …>" so a value can never be mistaken for an error text.
    return "<ok: " + read(in) + ">";
  } catch (const InputError& e) {
    return e.text;
  }
}

// Turns an absent optional into "none" so absence can be compared as text.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "none"; }
template <class T>
std::string num(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "none";
}

// Every argument error starts with this prefix, which names the key and the command.
const std::string kPrefix = "invalid args `k` for command `probe_command`: ";

}  // namespace

TEST(Inputs, EveryArgumentKindRefusesBadValuesWithTheShellText) {
  struct Case {
    const char* kind;
    Reader read;
    std::string args;
    std::string expected;
  };
  // One reader per argument kind, each printing what it got in a comparable form: a count for
  // lists, "true"/"false" for flags, "none" for absence.
  const Reader text = [](Inputs& in) { return in.text("k"); };
  const Reader optional_text = [](Inputs& in) { return opt(in.optional_text("k")); };
  const Reader flag = [](Inputs& in) { return std::string(in.flag("k") ? "true" : "false"); };
  const Reader optional_flag = [](Inputs& in) {
    auto v = in.optional_flag("k");
    return std::string(v ? (*v ? "true" : "false") : "none");
  };
  const Reader u16 = [](Inputs& in) { return std::to_string(in.u16("k")); };
  const Reader u32 = [](Inputs& in) { return std::to_string(in.u32("k")); };
  const Reader u64 = [](Inputs& in) { return std::to_string(in.u64("k")); };
  const Reader i64 = [](Inputs& in) { return std::to_string(in.i64("k")); };
  const Reader optional_i64 = [](Inputs& in) { return num(in.optional_i64("k")); };
  const Reader any = [](Inputs& in) { return core::json::to_text(in.any("k")); };
  const Reader list = [](Inputs& in) { return std::to_string(in.text_list("k").size()); };
  const Reader optional_list = [](Inputs& in) {
    auto v = in.optional_text_list("k");
    return v ? std::to_string(v->size()) : std::string("none");
  };
  const Reader bytes = [](Inputs& in) { return std::to_string(in.byte_list("k").size()); };
  const Reader optional_bytes = [](Inputs& in) {
    auto v = in.optional_byte_list("k");
    return v ? std::to_string(v->size()) : std::string("none");
  };
  const Reader channel = [](Inputs& in) { return std::string(in.channel("k") ? "channel" : "null"); };
  const std::string missing = kPrefix + "command probe_command missing required key k";

  // Null is absence for the optional kinds but an error for the required ones. Numbers must fit
  // the target type and be written as integers: 22.0 and 2e1 are refused as floating point, and
  // 18446744073709551616 is too big to stay an integer, so it too is reported as floating point.
  // `any` returns its value with object keys sorted, and unrelated keys are ignored.
  const Case cases[] = {
      {"text", text, "{}", missing},
      {"text", text, R"({"k":null})", kPrefix + "invalid type: null, expected a string"},
      {"text", text, R"({"k":5})", kPrefix + "invalid type: integer `5`, expected a string"},
      {"text", text, R"({"k":"v","other":1})", "<ok: v>"},
      {"optional text", optional_text, "{}", "<ok: none>"},
      {"optional text", optional_text, R"({"k":null})", "<ok: none>"},
      {"optional text", optional_text, R"({"k":[]})", kPrefix + "invalid type: sequence, expected a string"},
      {"flag", flag, "{}", missing},
      {"flag", flag, R"({"k":null})", kPrefix + "invalid type: null, expected a boolean"},
      {"flag", flag, R"({"k":1})", kPrefix + "invalid type: integer `1`, expected a boolean"},
      {"flag", flag, R"({"k":false})", "<ok: false>"},
      {"optional flag", optional_flag, R"({"k":null})", "<ok: none>"},
      {"optional flag", optional_flag, R"({"k":"yes"})", kPrefix + "invalid type: string \"yes\", expected a boolean"},
      {"u16", u16, R"({"k":65535})", "<ok: 65535>"},
      {"u16", u16, R"({"k":65536})", kPrefix + "invalid value: integer `65536`, expected u16"},
      {"u16", u16, R"({"k":-1})", kPrefix + "invalid value: integer `-1`, expected u16"},
      {"u16", u16, R"({"k":22.0})", kPrefix + "invalid type: floating point `22.0`, expected u16"},
      {"u16", u16, R"({"k":2e1})", kPrefix + "invalid type: floating point `20.0`, expected u16"},
      {"u32", u32, R"({"k":4294967296})", kPrefix + "invalid value: integer `4294967296`, expected u32"},
      {"u64", u64, R"({"k":18446744073709551615})", "<ok: 18446744073709551615>"},
      {"u64", u64, R"({"k":18446744073709551616})",
       kPrefix + "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"i64", i64, R"({"k":-9223372036854775808})", "<ok: -9223372036854775808>"},
      {"i64", i64, R"({"k":9223372036854775808})", kPrefix + "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", i64, R"({"k":"1"})", kPrefix + "invalid type: string \"1\", expected i64"},
      {"optional integer", optional_i64, "{}", "<ok: none>"},
      {"optional integer", optional_i64, R"({"k":1.5})", kPrefix + "invalid type: floating point `1.5`, expected i64"},
      {"any", any, "{}", missing},
      {"any", any, R"({"k":null})", "<ok: null>"},
      {"any", any, R"({"k":{"b":1,"a":[2]}})", R"(<ok: {"a":[2],"b":1}>)"},
      {"text list", list, R"({"k":null})", kPrefix + "invalid type: null, expected a sequence"},
      {"text list", list, R"({"k":["a",1]})", kPrefix + "invalid type: integer `1`, expected a string"},
      {"text list", list, R"({"k":"a"})", kPrefix + "invalid type: string \"a\", expected a sequence"},
      {"optional text list", optional_list, R"({"k":null})", "<ok: none>"},
      {"optional text list", optional_list, R"({"k":["a","b"]})", "<ok: 2>"},
      {"byte list", bytes, R"({"k":[0,255,7]})", "<ok: 3>"},
      {"byte list", bytes, R"({"k":[256]})", kPrefix + "invalid value: integer `256`, expected u8"},
      {"byte list", bytes, R"({"k":[-1]})", kPrefix + "invalid value: integer `-1`, expected u8"},
      {"byte list", bytes, R"({"k":"AAE="})", kPrefix + "invalid type: string \"AAE=\", expected a sequence"},
      {"optional byte list", optional_bytes, "{}", "<ok: none>"},
      {"channel", channel, R"({"k":{"__channel":7}})", "<ok: channel>"},
      {"channel", channel, "{}", missing},
      {"channel", channel, R"({"k":"__channel:7"})",
       kPrefix + "invalid type: string \"__channel:7\", expected a channel reference"},
      {"channel", channel, R"({"k":{"__channel":8}})", kPrefix + "the channel 8 is not open"},
  };
  // Each case is labelled with its kind and arguments so a failure names the row.
  for (const auto& c : cases) EXPECT_EQ(take(c.read, c.args), c.expected) << c.kind << " " << c.args;

  // An oversized text is taken whole: the bodies own every limit on values.
  std::string big(1 << 20, 'x');
  // The reply is "<ok: " plus the text plus ">", six characters more than the text.
  EXPECT_EQ(take(text, R"({"k":")" + big + R"("})").size(), big.size() + 6);
}

// Records go through their own readers, whose error texts follow on from the same prefix.
TEST(Inputs, RecordArgumentsAreReadWithTheirOwnReaders) {
  const Reader connection = [](Inputs& in) { return in.record<records::SshConnection>("k").name; };
  const Reader auth = [](Inputs& in) {
    return std::string(records::ssh_auth_name(in.record<records::SshAuth>("k")));
  };
  const Reader mysql = [](Inputs& in) { return in.record<records::MysqlConfig>("k").host; };
  const Reader postgres = [](Inputs& in) { return std::to_string(in.record<records::PostgresConfig>("k").port); };
  const Reader api = [](Inputs& in) { return in.record<records::ApiRequestInput>("k").method; };
  // A complete SshConnection whose name is "n".
  const std::string conn =
      R"({"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","name":"n","host":"h","port":22,"username":"u",)"
      R"("auth":"password","credential_saved":false,"connect_timeout_ms":5000})";
  const std::string missing = kPrefix + "command probe_command missing required key k";
  struct Case {
    const char* kind;
    Reader read;
    std::string args;
    std::string expected;
  };
  // Records are refused when null, with a short id, with a variant in the wrong case, or with a
  // port over 65535; MysqlConfig is read from an array, and a three-element array is refused.
  const Case cases[] = {
      {"SshConnection", connection, R"({"k":)" + conn + "}", "<ok: n>"},
      {"SshConnection", connection, "{}", missing},
      {"SshConnection", connection, R"({"k":null})", kPrefix + "invalid type: null, expected struct SshConnection"},
      {"SshConnection", connection, R"({"k":{"id":"abc"}})",
       kPrefix + "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {"SshAuth", auth, R"({"k":"private_key"})", "<ok: private_key>"},
      {"SshAuth", auth, R"({"k":"Password"})",
       kPrefix + "unknown variant `Password`, expected `password` or `private_key`"},
      {"SshAuth", auth, R"({"k":7})", kPrefix + "invalid type: integer `7`, expected string or map"},
      {"MysqlConfig", mysql, R"({"k":["db",3306,"u","p"]})", "<ok: db>"},
      {"MysqlConfig", mysql, R"({"k":["db",3306,"u"]})",
       kPrefix + "invalid length 3, expected struct MysqlConfig with 7 elements"},
      {"PostgresConfig", postgres, R"({"k":{"host":"h","port":65536,"user":"u","password":"p"}})",
       kPrefix + "invalid value: integer `65536`, expected u16"},
      {"ApiRequestInput", api, R"({"k":"GET"})", kPrefix + "invalid type: string \"GET\", expected struct ApiRequestInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(take(c.read, c.args), c.expected) << c.kind << " " << c.args;
}

TEST(Inputs, ABytePayloadIsRefusedForEveryKey) {
  Invocation inv;
  inv.command = "probe_command";
  // The payload is raw bytes instead of a JSON value, so no key can be looked up.
  inv.payload = std::string("\x01\x02", 2);
  Inputs in(inv);
  try {
    in.text("k");
    // Reached only if reading the key did not throw.
    FAIL();
  } catch (const InputError& e) {
    EXPECT_EQ(e.text, kPrefix + "expected a JSON object of arguments, found a byte payload");
  }
}

TEST(Dispatcher, MatchesNamesExactly) {
  FakeApp fake;
  fake.manage_state();
  bool found = true;
  // Lookup is exact: a different case, a trailing space, a prefix, the empty name, unknown names
  // and a long name are all not found.
  for (const char* name : {"Is_logged_in", "is_logged_in ", "is_logged_i", "", "abc",
                           "a_name_that_is_thirty_six_bytes_long"}) {
    fake.call(name, "{}", &found);
    EXPECT_FALSE(found) << name;
  }
  EXPECT_EQ(app::command_not_found_text("Lock"), "Command Lock not found");
  EXPECT_EQ(fake.call("is_logged_in", "{}", &found).json, "false");
  EXPECT_TRUE(found);
  // Looking up each entry's own name returns that very entry, which also shows that no two entries
  // share a name.
  for (const auto& spec : app::command_table()) EXPECT_EQ(app::find_command(spec.name), &spec);
}

TEST(Wrappers, StateIsRequiredOnlyByCommandsThatTakeIt) {
  FakeApp fake;
  auto r = fake.call("is_logged_in");
  EXPECT_FALSE(r.ok);
  // A command that takes the state fails with this text until the state is managed.
  EXPECT_EQ(r.json,
            "\"state not managed for field `state` on command `is_logged_in`. You must call `.manage()` before "
            "using this command\"");
  // window_glass_mode takes no state, so it answers before manage_state.
  EXPECT_EQ(fake.call("window_glass_mode").json, "\"win10\"");

  fake.manage_state();
  EXPECT_EQ(fake.call("is_logged_in").json, "false");
  *fake.state()->signed_in.lock() = true;
  EXPECT_EQ(fake.call("is_logged_in").json, "true");
}

TEST(Dispatcher, GlassModeFollowsTheBuildThreshold) {
  // Builds from 22000 up count as win11; an unknown build counts as win10.
  EXPECT_EQ(platform::glass_mode_for_build(std::nullopt), "win10");
  EXPECT_EQ(platform::glass_mode_for_build(21999), "win10");
  EXPECT_EQ(platform::glass_mode_for_build(22000), "win11");
}

namespace {

// Sync command that echoes its "word" argument.
app::Reply echo_sync(Inputs& in) { return app::Reply::success_value(in.text("word")); }
// Sync command that fails with an exception that is not an InputError.
app::Reply failing_sync(Inputs&) { throw std::logic_error("bug"); }
// The word is read before the first wait, so an argument error comes from the same place as in the
// sync version.
core::async::Task<app::Reply> echo_task(Inputs& in) {
  std::string word = in.text("word");
  co_await core::async::sleep_for(core::async::shared_runtime(), std::chrono::milliseconds(1));
  co_return app::Reply::success_value(word);
}
// Panics only after its first wait, so the failure happens while the runtime is running it.
core::async::Task<app::Reply> failing_task(Inputs&) {
  co_await core::async::sleep_for(core::async::shared_runtime(), std::chrono::milliseconds(1));
  core::panic("task bug");
}

// Panics before its first suspension, while the dispatcher is still starting it; the co_return
// only makes this function a coroutine.
core::async::Task<app::Reply> failing_at_once(Inputs&) {
  core::panic("task bug before its first wait");
  co_return app::Reply::null();
}

// Runs `spec` through the dispatcher's paths and returns its replies.
std::vector<app::Reply> run_spec(const app::CommandSpec& spec, const std::string& args) {
  FakeApp fake;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<app::Reply> replies;
  Invocation inv;
  inv.command = std::string(spec.name);
  inv.payload = core::json::parse(args).value();
  inv.app = &fake;
  // respond may be called from a runtime thread, so the vector is guarded by `mu` and the waiter
  // is woken.
  inv.respond = [&](app::Reply r) {
    std::lock_guard g(mu);
    replies.push_back(std::move(r));
    cv.notify_all();
  };
  app::dispatch(spec, std::move(inv));
  std::unique_lock lock(mu);
  // Waits up to ten seconds for the first reply.
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return !replies.empty(); });
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second reply would show here
  std::lock_guard g(mu);
  return replies;
}

}  // namespace

TEST(Wrappers, WrappersAndTasksAnswerExactlyOnce) {
  // Takes the current panic hook out and puts it back at the end, so only this test's counter sees
  // the failures.
  auto previous = core::take_panic_hook();
  std::atomic<int> reported{0};
  core::set_panic_hook([&](const core::PanicInfo&) { ++reported; });

  struct Case {
    app::CommandSpec spec;
    std::string args;
    bool ok;
    std::string json;
  };
  // Input errors come back with their own text; any other failure, sync or async, before or after
  // its first wait, comes back as the same "failed unexpectedly" text.
  const Case cases[] = {
      {{"echo_sync", app::CommandKind::Sync, echo_sync}, R"({"word":"hi"})", true, "\"hi\""},
      {{"echo_sync", app::CommandKind::Sync, echo_sync}, "{}", false,
       "\"invalid args `word` for command `echo_sync`: command echo_sync missing required key word\""},
      {{"echo_task", app::CommandKind::Task, nullptr, echo_task}, R"({"word":"hi"})", true, "\"hi\""},
      {{"echo_task", app::CommandKind::Task, nullptr, echo_task}, R"({"word":1})", false,
       "\"invalid args `word` for command `echo_task`: invalid type: integer `1`, expected a string\""},
      {{"failing_sync", app::CommandKind::Sync, failing_sync}, "{}", false,
       "\"command `failing_sync` failed unexpectedly\""},
      {{"failing_task", app::CommandKind::Task, nullptr, failing_task}, "{}", false,
       "\"command `failing_task` failed unexpectedly\""},
      {{"echo_started", app::CommandKind::StartedTask, nullptr, echo_task}, R"({"word":"hi"})", true, "\"hi\""},
      {{"echo_started", app::CommandKind::StartedTask, nullptr, echo_task}, R"({"word":1})", false,
       "\"invalid args `word` for command `echo_started`: invalid type: integer `1`, expected a string\""},
      {{"failing_started", app::CommandKind::StartedTask, nullptr, failing_task}, "{}", false,
       "\"command `failing_started` failed unexpectedly\""},
      {{"failing_started", app::CommandKind::StartedTask, nullptr, failing_at_once}, "{}", false,
       "\"command `failing_started` failed unexpectedly\""},
  };
  for (const auto& c : cases) {
    auto replies = run_spec(c.spec, c.args);
    ASSERT_EQ(replies.size(), 1u) << c.spec.name;
    EXPECT_EQ(replies[0].ok, c.ok) << c.spec.name;
    EXPECT_EQ(replies[0].json, c.json) << c.spec.name;
  }
  EXPECT_EQ(reported.load(), 4);  // each failure reached the hook once
  core::set_panic_hook(std::move(previous));
}

namespace {

// Written by where_it_runs and read by the test after the reply arrives.
std::thread::id first_step, after_wait;
core::async::Executor* seen_inside = nullptr;

core::async::Task<app::Reply> where_it_runs(Inputs&) {
  first_step = std::this_thread::get_id();
  seen_inside = core::async::current_executor();
  co_await core::async::sleep_for(core::async::shared_runtime(), std::chrono::milliseconds(1));
  after_wait = std::this_thread::get_id();
  co_return app::Reply::null();
}

}  // namespace

TEST(Wrappers, AStartedTaskBeginsOnTheCallingThreadAndGoesOnOnTheRuntime) {
  // The calling thread gets its own executor, so the test can tell whether the task stayed on it.
  testing_support::InlineExecutor window;
  core::async::set_current_executor(&window);
  auto replies = run_spec({"where_it_runs", app::CommandKind::StartedTask, nullptr, where_it_runs}, "{}");
  ASSERT_EQ(replies.size(), 1u);
  // The first step ran synchronously on the calling thread.
  EXPECT_EQ(first_step, std::this_thread::get_id());
  EXPECT_EQ(seen_inside, &core::async::shared_runtime());  // its waits resume it there, not here
  // After the wait it resumed on a runtime thread.
  EXPECT_NE(after_wait, std::this_thread::get_id());
  EXPECT_EQ(core::async::current_executor(), &window);  // the caller's executor is back
  core::async::set_current_executor(nullptr);
}
