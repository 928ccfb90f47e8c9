#pragma once
// A fake application with a documents folder beside its application folder, and calls that give
// "ok <json>" or "error <json>".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

namespace markdown_test {

namespace fs = std::filesystem;

inline std::string json_text(const std::string& s) { return core::json::to_text(s); }

class MarkdownFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    docs = fs::canonical(fake.folder().parent_path()) / "docs";
    fs::create_directories(docs);
  }

  std::string call(const std::string& command, const std::string& args = "{}") {
    auto r = fake.call(command, args);
    return (r.ok ? "ok " : "error ") + r.json;
  }
  // The error text, or "<ok>".
  std::string failure(const std::string& command, const std::string& args = "{}") {
    auto r = fake.call(command, args);
    if (r.ok) return "<ok>";
    return core::json::parse(r.json).value().get<std::string>();
  }
  // A document that exists and is in the scope.
  fs::path document(const std::string& name, const std::string& text = "# hi\n") {
    fs::path p = docs / name;
    fs::create_directories(p.parent_path());
    testing_support::write_file(p, text);
    allow(p);
    return p;
  }
  void allow(const fs::path& p) { (void)fake.fake_scope().allow_file(p); }
  fs::path drafts() const { return fake.folder() / "markdown-drafts"; }
  fs::path list_file() const { return drafts() / "open-files.json"; }
  void write_list(const std::string& json) {
    fs::create_directories(drafts());
    testing_support::write_file(list_file(), json);
  }
  void remember(const fs::path& p) {
    ASSERT_EQ(call("remember_markdown_open_file", "{\"path\":" + json_text(p.string()) + "}"), "ok null");
  }

  testing_support::FakeApp fake;
  fs::path docs;
};

}  // namespace markdown_test
