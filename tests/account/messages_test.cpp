/*
 * Tests the mailbox calls (listing, marking as read) and feedback sending against the fake cloud.
 * Each test signs in through `me()` when it needs a session. It then checks the request the
 * service received, the events the recorder captured, or the error text.
 */
#include "account/messages.hpp"
#include "core/version.hpp"
#include "support.hpp"

using account_test::run;
using core::json::Value;

namespace {

class Messages : public account_test::AccountTest {
 protected:
  // Creates a user, signs in as that user, and clears the request log so the test sees only its
  // own requests.
  int64_t me() {
    int64_t id = cloud.add_user("a@x", "pw");
    EXPECT_EQ(sign_in_as("a@x", "pw"), id);
    cloud.clear_requests();
    return id;
  }
  // Flattens the result to "ok" or the error text so table rows can compare it directly.
  std::string read(int64_t owner, std::optional<int64_t> id, std::optional<int64_t> through,
                   std::optional<std::string> time) {
    auto r = run(account::messages_read(*state, recorder(), owner, id, through, std::move(time)));
    return r ? "ok" : r.error();
  }
};

}  // namespace

TEST_F(Messages, OnlyTheSignedInOwnerReachesTheMailbox) {
  // Without a session, and for any owner other than the signed-in user, the calls fail with "401"
  // before sending anything.
  EXPECT_EQ(run(account::messages_list(*state, recorder(), 7, 0)).error(), "401");
  int64_t owner = me();
  EXPECT_EQ(run(account::messages_list(*state, recorder(), owner + 1, 0)).error(), "401");
  EXPECT_EQ(read(owner + 1, 5, std::nullopt, std::nullopt), "401");
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(Messages, ListingPassesThePageThroughAndBroadcastsTheCount) {
  int64_t owner = me();
  for (int i = 0; i < 30; ++i) cloud.add_message(owner, "m" + std::to_string(i));
  // 30 messages with offset 25 leave 5 items on the page. The limit of 25 is sent as it stands and
  // the offset is passed through unchanged.
  auto page = run(account::messages_list(*state, recorder(), owner, 25));
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ((*page)["items"].size(), 5u);
  EXPECT_EQ((*page)["unread"], 30);
  EXPECT_EQ(cloud.requests().at(0).target, "/messages?limit=25&offset=25");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "messages-count");
  EXPECT_EQ(events[0].payload, (Value{{"owner", owner}, {"unread", 30}}));

  cloud.script_json("GET", "/messages", 200, R"({"items":[]})");
  // The largest unsigned 32-bit offset is sent unchanged. The scripted reply has no `unread`, so
  // the broadcast count is null.
  ASSERT_TRUE(run(account::messages_list(*state, recorder(), owner, 4294967295u)).ok());
  EXPECT_EQ(cloud.requests().back().target, "/messages?limit=25&offset=4294967295");
  EXPECT_EQ(events.back().payload["unread"], Value());

  cloud.script_json("GET", "/messages", 502, "{}");
  // A failed listing broadcasts nothing, so the event count stays at 2.
  EXPECT_EQ(run(account::messages_list(*state, recorder(), owner, 0)).error(), "502");
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(Messages, ReadingChoosesOneMessageOrEverythingThroughAPoint) {
  int64_t owner = me();
  struct Case {
    std::optional<int64_t> id, through;
    std::optional<std::string> time;
    std::string expected;  // "POST <target> <body>" or the error
  };
  // An id alone marks one message and ignores the time. A through-id needs a time, even an empty
  // one. An id of zero or less, a negative through-id, both id and through-id, or neither of them
  // is refused without a request.
  const Case cases[] = {
      {5, std::nullopt, "ignored", "POST /messages/5/read "},
      {0, std::nullopt, std::nullopt, "invalid message selection"},
      {-3, std::nullopt, std::nullopt, "invalid message selection"},
      {5, 9, std::nullopt, "invalid message selection"},
      {std::nullopt, 0, "", R"(POST /messages/read-all {"through_id":0,"through_time":""})"},
      {std::nullopt, 9, "2026-12-15T00:00:00+00:00",
       R"(POST /messages/read-all {"through_id":9,"through_time":"2026-12-15T00:00:00+00:00"})"},
      {std::nullopt, 9, std::nullopt, "invalid message selection"},
      {std::nullopt, -1, "t", "invalid message selection"},
      {std::nullopt, std::nullopt, "t", "invalid message selection"},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    events.clear();
    std::string r = read(owner, c.id, c.through, c.time);
    if (r == "ok") {
      auto req = cloud.requests().at(0);
      // A successful mark is reduced to method, target and body for comparison with the table.
      r = req.method + " " + req.target + " " + req.body;
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].name, "messages-updated");
      EXPECT_EQ(events[0].payload, Value(owner));
    } else {
      EXPECT_TRUE(cloud.requests().empty());
      EXPECT_TRUE(events.empty());
    }
    EXPECT_EQ(r, c.expected);
  }
  // A reply that is not JSON fails the mark, and nobody is told of a change.
  events.clear();
  // A 204 with an empty body is not JSON, so the mark fails.
  cloud.script_json("POST", "/messages/5/read", 204, "");
  EXPECT_EQ(read(owner, 5, std::nullopt, std::nullopt), "invalid response");
  EXPECT_TRUE(events.empty());
}

TEST_F(Messages, FeedbackGoesOutWithOrWithoutASession) {
  auto send = [&](std::string message, std::string contact, Value diagnostics) {
    auto r = run(account::send_feedback(*state, std::move(message), std::move(contact), std::move(diagnostics)));
    return r ? std::string("ok") : r.error();
  };
  struct Case {
    std::string message, contact;
    Value diagnostics;
    std::string body;
  };
  const std::string version(core::kAppVersion);
  // The message goes out as given. The contact is trimmed of surrounding blanks, including the
  // multi-byte ones in the third case. A contact that is all blanks becomes null. The app version
  // is always added.
  const Case cases[] = {
      {" hi ", "   ", Value(), R"({"message":" hi ","contact":null,"app_version":")" + version + R"(","diagnostics":null})"},
      {"", " me@x ", Value::object(), R"({"message":"","contact":"me@x","app_version":")" + version + R"(","diagnostics":{}})"},
      {"m", "\xe3\x80\x80qq 123\xe3\x80\x80", Value{{"lang", "zh"}},
       R"({"message":"m","contact":"qq 123","app_version":")" + version + R"(","diagnostics":{"lang":"zh"}})"},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    EXPECT_EQ(send(c.message, c.contact, c.diagnostics), "ok");
    auto req = cloud.requests().at(0);
    EXPECT_EQ(req.body, c.body);
    // Without a session, feedback carries no authorization header.
    EXPECT_FALSE(req.has("authorization"));
  }
  cloud.script_json("POST", "/feedback", 401, "");
  // A refused feedback reports the status with its reason phrase.
  EXPECT_EQ(send("m", "", Value()), "feedback failed: 401 Unauthorized");
  cloud.script_json("POST", "/feedback", 200, "not json at all");
  EXPECT_EQ(send("m", "", Value()), "ok");  // the reply's body is not read

  // Once signed in, feedback carries the session's bearer token.
  me();
  EXPECT_EQ(send("m", "", Value()), "ok");
  EXPECT_EQ(cloud.requests().back().header("authorization").rfind("Bearer tok-", 0), 0u);
}
