#pragma once
// What the account tests share: running a task to its end, and a fixture with a fresh store, a
// credential store and the fake service. Run inside tests/platform/with-keyring.sh the credential
// store is that private keyring; elsewhere, and for the failure paths, an in-memory one.
#include <gtest/gtest.h>

#include <cstdlib>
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
#include "support/memory_credentials.hpp"

namespace account_test {

// Runs `task` on the shared runtime and waits for its value.
template <class T>
T run(core::async::Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  auto drive = [](core::async::Task<T> t, std::promise<T>* out) -> core::async::Task<void> {
    out->set_value(co_await std::move(t));
  };
  core::async::shared_runtime().spawn(drive(std::move(task), &done));
  return result.get();
}

struct Event {
  std::string name;
  core::json::Value payload;
};

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set by with-keyring.sh: the keyring is a throwaway one, never the user's own.
    if (std::getenv("PELDA_PRIVATE_KEYRING")) {
      keyring = platform::make_secret_service_store();
      ASSERT_TRUE(keyring->remove(account::kTokenService, account::kTokenAccount).ok());
    } else {
      keyring = std::make_unique<testing_support::MemoryCredentialStore>();
    }
    state = make_state("pelda-trova.db");
  }
  void TearDown() override { state.reset(); }

  std::unique_ptr<account::State> make_state(const std::string& file) {
    auto store = account::open_local_store((dir.path() / file).string());
    EXPECT_TRUE(store.ok());
    return std::make_unique<account::State>(std::move(store).value(), cloud.base_url(), signed_in, *keyring);
  }

  // For the failure paths a keyring cannot be made to show: a fresh state over an in-memory
  // store whose failures can be switched on. Call it first.
  testing_support::MemoryCredentialStore& use_memory_store() {
    state.reset();
    auto memory = std::make_unique<testing_support::MemoryCredentialStore>();
    auto& out = *memory;
    keyring = std::move(memory);
    std::filesystem::remove(dir.path() / "pelda-trova.db");
    state = make_state("pelda-trova.db");
    return out;
  }

  // The token entry's secret, "<none>" without one, "<error>" when it cannot be read.
  std::string token_entry() {
    auto e = keyring->get(account::kTokenService, account::kTokenAccount);
    if (!e) return "<error>";
    return *e ? std::string((*e)->view()) : "<none>";
  }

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
    return id.ok() ? *id : 0;
  }

  testing_support::TempDir dir;
  fake::FakeCloud cloud;
  core::Mutex<bool> signed_in{false};
  std::unique_ptr<platform::CredentialStore> keyring;
  std::unique_ptr<account::State> state;
  std::mutex events_mu;
  std::vector<Event> events;
  std::vector<std::string> event_texts;  // as sent
};

}  // namespace account_test
