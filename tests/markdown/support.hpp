#pragma once
// A fake application with a documents folder beside its application folder, and calls that give
// "ok <json>" or "error <json>".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "markdown/host.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

namespace markdown_test {

namespace fs = std::filesystem;

inline std::string json_text(const std::string& s) { return core::json::to_text(s); }

// The fake application as the Markdown bodies see it, for calls below the dispatcher.
struct FakeHost final : markdown::Host {
  explicit FakeHost(testing_support::FakeApp& f) : f(f) {}
  core::Result<fs::path> app_folder() override { return f.app_local_data_dir(); }
  bool in_scope(const fs::path& p) override { return f.fs_scope().is_allowed(p); }
  core::Status allow_file(const fs::path& p) override { return f.fs_scope().allow_file(p); }
  core::Status open_uri(std::string_view) override { return {}; }
  core::Status reveal(const fs::path&) override { return {}; }
  testing_support::FakeApp& f;
};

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
  void allow(const fs::path& p) { (void)fake.fs_scope().allow_file(p); }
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
