#pragma once
// A test fixture that calls commands through the dispatcher of a fake application and reads the
// replies as "ok <json>" or "error <json>".
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/fake_app.hpp"

namespace testing_support {

class CommandTest : public ::testing::Test {
 protected:
  using Value = core::json::Value;

  std::string call(const std::string& command, const Value& args = Value::object()) {
    auto r = app.call(command, args.dump());
    return (r.ok ? "ok " : "error ") + r.json;
  }
  // The reply's value; a failure is reported and gives null.
  Value ok(const std::string& command, const Value& args) {
    auto r = app.call(command, args.dump());
    EXPECT_TRUE(r.ok) << command << ": " << r.json;
    return core::json::parse(r.json).value();
  }
  static std::string err(std::string_view text) { return "error " + core::json::to_text(text); }

  FakeApp app;
};

}  // namespace testing_support
