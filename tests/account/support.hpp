/*
 * Gives each account test its own temp directory, fake service and in-memory credential store,
 * with a State built over a store file in that directory. SetUp installs the credential store
 * process-wide before State exists. TearDown destroys State before uninstalling it. Members
 * declared before state, such as dir, cloud and signed_in, are destroyed after it, so State never
 * outlives the service URL source or the flag it was given.
 */
#pragma once
// What the account tests share: running a task to its end, and a fixture with a fresh store, an
// in-memory credential store and the fake service.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "account/fake_cloud.hpp"
#include "account/signin.hpp"
#include "account/state.hpp"
#include "core/async/runtime.hpp"
#include "platform/credentials.hpp"
#include "support/fake_app.hpp"
#include "support/run_task.hpp"

namespace account_test {

using testing_support::run;

struct Event {
  std::string name;
  core::json::Value payload;
};

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto creds = std::make_unique<platform::MemoryCredentialStore>();
    // The raw pointer is taken before ownership moves into the platform, so tests can still
    // inspect the credential store.
    credentials = creds.get();
    platform::install_credential_store(std::move(creds));
    state = make_state("pelda-trova.db");
  }
  void TearDown() override {
    state.reset();
    platform::install_credential_store(nullptr);
  }

  // Builds a State from a store file in the fixture's directory, the fake service's base URL and
  // the shared signed_in flag. Tests call it again with another file name for a second database.
  std::unique_ptr<account::State> make_state(const std::string& file) {
    auto store = account::open_local_store((dir.path() / file).string());
    EXPECT_TRUE(store.ok());
    return std::make_unique<account::State>(std::move(store).value(), cloud.base_url(), signed_in);
  }

  // Holds the store lock for one read. A failed read is recorded and returned as absent, so
  // callers see it only as a test failure.
  std::optional<std::string> meta(const std::string& key) {
    auto v = account::get_meta(*state->local_store.lock(), key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }
  void set_cache(const std::string& key, const std::string& text) {
    ASSERT_TRUE(account::set_meta(*state->local_store.lock(), key, text).ok());
  }
  void exec(const char* sql) {
    auto r = account::exec_batch(*state->local_store.lock(), sql);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // The callback may run on a runtime thread, hence the mutex. Each payload is parsed into events
  // and also kept verbatim in event_texts, and value() requires every payload to be valid JSON.
  account::Emit recorder() {
    return [this](std::string_view name, std::string payload) {
      std::lock_guard g(events_mu);
      events.push_back({std::string(name), core::json::parse(payload).value()});
      event_texts.push_back(std::move(payload));
    };
  }

  // Signs in through the service's e-mail sign-in.
  int64_t sign_in_as(const std::string& email, const std::string& password) {
    auto id = run(account::review_login(*state, email, core::Secret(password)));
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error());
    // A failed sign-in returns 0 after recording the error text.
    return id.ok() ? *id : 0;
  }

  testing_support::TempDir dir;
  fake::FakeCloud cloud;
  core::Mutex<bool> signed_in{false};
  platform::MemoryCredentialStore* credentials = nullptr;
  std::unique_ptr<account::State> state;
  std::mutex events_mu;
  std::vector<Event> events;
  std::vector<std::string> event_texts;  // as sent
};

}  // namespace account_test
