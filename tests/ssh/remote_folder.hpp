#pragma once
// What the SFTP and transfer tests against the real server share: a remote folder the test user
// owns, and the code of a command's reply.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/fake_app.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

// A folder the test user may write in.
struct RemoteFolder {
  TempDir dir;
  RemoteFolder() {
    struct passwd* pw = ::getpwnam(Sshd::kUser);
    if (pw) { EXPECT_EQ(::chown(dir.path().c_str(), pw->pw_uid, pw->pw_gid), 0); }
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
  }
  const std::filesystem::path& path() const { return dir.path(); }
  // Hands everything made in the folder so far to the test user.
  void own() const {
    struct passwd* pw = ::getpwnam(Sshd::kUser);
    if (!pw) return;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      EXPECT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
  }
};

inline std::string code_of(const app::Reply& r) {
  if (r.ok) return "ok";
  auto v = core::json::parse(r.json);
  return v.ok() && v->is_object() ? (*v)["code"].get<std::string>() : r.json;
}

}  // namespace testing_support
