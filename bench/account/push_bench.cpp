// Seals and pushes 10,000 records to the fake cloud service on loopback, then pulls them back into
// a fresh store; prints the time of each step and records per second. A measurement, not a test.
#include <chrono>
#include <cstdio>
#include <future>

#include "account/fake_cloud.hpp"
#include "account/records.hpp"
#include "account/sync.hpp"
#include "core/async/runtime.hpp"
#include "platform/credentials.hpp"
#include "support/fake_app.hpp"
#include "support/memory_credentials.hpp"

namespace {

// Both the count inserted and the divisor of every rate, so each step (the pull included) is
// reported per 10,000 records; the exit status also expects exactly this many pulled.
constexpr int kRecords = 10'000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void report(const char* step, double s) {
  // The rate divides the whole count by the step's seconds: 0.5 s gives 20,000 records/s.
  std::printf("%-34s %8.3f s  %10.0f records/s\n", step, s, kRecords / s);
}

}  // namespace

int main() {
  testing_support::MemoryCredentialStore credentials;
  testing_support::TempDir dir;
  fake::FakeCloud cloud;
  int64_t uid = cloud.add_user("bench@x", "pw");
  core::Mutex<bool> flag{false};
  // Each State gets a new database file in the temporary folder but shares the one fake cloud,
  // flag and credential store, gets a token for the same user and holds the same key bytes, so the
  // second store can open what the first sealed.
  auto make = [&](const char* file) {
    auto store = account::open_local_store((dir.path() / file).string());
    auto s = std::make_unique<account::State>(std::move(store).value(), cloud.base_url(), flag, credentials);
    s->cloud_session.lock()->token.emplace(cloud.issue_token(uid));
    account::HeldKey key;
    key.key.bytes.fill(0x42);
    key.user_id = uid;
    *s->sync_key.lock() = key;
    return s;
  };
  auto state = make("first.db");
  {
    auto store = state->local_store.lock();
    // One transaction around all the inserts, committed once; the results of each upsert and of
    // the commit are discarded.
    auto tx = account::Transaction::begin(*store);
    std::string data = R"({"method":"GET","url":"https://example.com/api/items?page=1","headers":[["accept","json"]]})";
    for (int i = 0; i < kRecords; ++i) {
      (void)account::upsert_record(*store, {"api", "r" + std::to_string(i), data, account::change_time(), false, false});
    }
    (void)tx->commit();
  }

  auto t0 = Clock::now();
  auto batch = account::collect_push_records(*state->local_store.lock(), state->sync_key.lock()->value().key);
  report("seal (collect + encrypt)", seconds_since(t0));

  auto t1 = Clock::now();
  std::string body = core::json::to_text(records::PushReq{batch->items});
  // The lock guard is a temporary that ends with this statement, so the request runs on the cloned
  // session with the lock already released.
  auto session = state->cloud_session.lock()->clone();
  auto reply = account::send_request(account::endpoints::push, session, "", std::move(body));
  auto resp = account::decode_body<records::PushResp>(*reply);
  // The rows kept by the batch pair with the response's results, so the marking needs the same
  // batch that built the request body.
  account::apply_push_results(*state->local_store.lock(), batch->rows, *resp);
  report("push (request + mark synced)", seconds_since(t1));
  report("seal and push", seconds_since(t0));

  auto second = make("second.db");
  auto t2 = Clock::now();
  std::promise<core::Result<account::SyncCounts>> done;
  // Takes the state and the promise as pointer parameters, which the coroutine frame keeps for as
  // long as the task runs.
  auto drive = [](account::State* s, std::promise<core::Result<account::SyncCounts>>* out) -> core::async::Task<void> {
    out->set_value(co_await account::sync_now(*s));
  };
  core::async::shared_runtime().spawn(drive(second.get(), &done));
  // Blocks this thread until the coroutine on the shared runtime has set the promise.
  auto counts = done.get_future().get();
  report("pull and open into a fresh store", seconds_since(t2));
  std::printf("pushed %zu, pulled %llu\n", batch->rows.size(),
              counts ? static_cast<unsigned long long>(counts->pulled) : 0ull);
  // Succeeds only when the sync returned a result and pulled every record; a failed sync prints 0
  // pulled and exits 1.
  return counts && counts->pulled == kRecords ? 0 : 1;
}
