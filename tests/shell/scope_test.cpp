#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/atomic_write.hpp"
#include "shell/scope.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using shell::canonical_form;
using shell::FsScope;
using testing_support::TempDir;

namespace {

// A folder tree with a picked document, its images, a symbolic link into it and one out of it.
struct Tree {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path docs = root / "docs";
  fs::path other = root / "other";

  Tree() {
    fs::create_directories(docs / "notes.assets" / "deeper");
    fs::create_directories(docs / "sub");
    fs::create_directories(other);
    for (const char* f : {"notes.md", "image.png", "photo.JPG", "secret.txt", "notes.assets/a.png",
                          "notes.assets/deeper/b.png", "sub/c.png"}) {
      std::ofstream(docs / f) << "x";
    }
    std::ofstream(other / "key.pem") << "secret";
    std::ofstream(other / "d.png") << "x";
    fs::create_symlink(docs / "secret.txt", root / "link-in");
    fs::create_symlink(other / "key.pem", docs / "leak.txt");
    fs::create_symlink(other / "d.png", docs / "leak.png");
    fs::create_symlink(root / "nowhere", docs / "dangling.txt");
  }
};

}  // namespace

TEST(Scope, CanonicalFormsResolveLinksAndDots) {
  Tree t;
  EXPECT_EQ(canonical_form(t.docs / "sub" / ".." / "notes.md").value(), t.docs / "notes.md");
  EXPECT_EQ(canonical_form(t.root / "link-in").value(), t.docs / "secret.txt");
  // A save target that does not exist yet keeps its name under its real folder.
  EXPECT_EQ(canonical_form(t.docs / "sub" / ".." / "new.md").value(), t.docs / "new.md");
  EXPECT_FALSE(canonical_form(t.docs / "missing-folder" / "new.md").ok());
  EXPECT_FALSE(canonical_form(t.docs / "notes.md" / "child").ok());  // the folder is a file
  EXPECT_FALSE(canonical_form(t.docs / "dangling.txt").ok());         // would write outside
  EXPECT_FALSE(canonical_form("relative/notes.md").ok());
  EXPECT_FALSE(canonical_form(t.docs / "missing" / "..").ok());
}

TEST(Scope, OnlyWhatWasAllowedIsReachable) {
  Tree t;
  FsScope scope;
  EXPECT_FALSE(scope.is_allowed(t.docs / "notes.md"));  // starts empty
  ASSERT_TRUE(scope.allow_file(t.docs / "notes.md").ok());
  EXPECT_TRUE(scope.is_allowed(t.docs / "notes.md"));
  EXPECT_TRUE(scope.is_allowed(t.docs / "sub" / ".." / "notes.md"));
  EXPECT_FALSE(scope.is_allowed(t.docs / "secret.txt"));
  EXPECT_FALSE(scope.is_allowed(t.docs));

  // A picked link stands for the file it names, not for everything it might be compared to.
  ASSERT_TRUE(scope.allow_file(t.root / "link-in").ok());
  EXPECT_TRUE(scope.is_allowed(t.docs / "secret.txt"));
  EXPECT_FALSE(scope.is_allowed(t.docs / "leak.txt"));  // leads to other/key.pem, never allowed

  // A save target that does not exist yet.
  ASSERT_TRUE(scope.allow_file(t.docs / "sub" / "draft.md").ok());
  EXPECT_TRUE(scope.is_allowed(t.docs / "sub" / "draft.md"));
  EXPECT_FALSE(scope.allow_file(t.docs / "dangling.txt").ok());

  // Folders: direct entries, or the whole tree.
  FsScope folders;
  ASSERT_TRUE(folders.allow_directory(t.docs, false).ok());
  EXPECT_TRUE(folders.is_allowed(t.docs / "image.png"));
  EXPECT_FALSE(folders.is_allowed(t.docs / "sub" / "c.png"));
  EXPECT_FALSE(folders.is_allowed(t.docs));
  EXPECT_FALSE(folders.is_allowed(t.docs / "leak.txt"));  // the link leads out of the folder
  EXPECT_FALSE(folders.is_allowed(t.docs / ".." / "other" / "key.pem"));
  ASSERT_TRUE(folders.allow_directory(t.docs, true).ok());
  EXPECT_TRUE(folders.is_allowed(t.docs / "notes.assets" / "deeper" / "b.png"));
  EXPECT_FALSE(folders.is_allowed(t.root / "docs-other" / "x"));  // a sibling with the same prefix
  EXPECT_FALSE(folders.allow_directory(t.docs / "notes.md", true).ok());
}

TEST(Scope, TheLocalFileSchemeServesImagesBesideScopedDocumentsOnly) {
  Tree t;
  FsScope scope;
  EXPECT_FALSE(scope.may_serve(t.docs / "image.png"));
  ASSERT_TRUE(scope.allow_file(t.docs / "notes.md").ok());
  EXPECT_TRUE(scope.may_serve(t.docs / "notes.md"));
  EXPECT_TRUE(scope.may_serve(t.docs / "image.png"));
  EXPECT_TRUE(scope.may_serve(t.docs / "photo.JPG"));
  EXPECT_TRUE(scope.may_serve(t.docs / "notes.assets" / "a.png"));
  EXPECT_FALSE(scope.may_serve(t.docs / "notes.assets" / "deeper" / "b.png"));
  EXPECT_FALSE(scope.may_serve(t.docs / "sub" / "c.png"));
  EXPECT_FALSE(scope.may_serve(t.docs / "secret.txt"));  // not a picture
  EXPECT_FALSE(scope.may_serve(t.docs / "leak.png"));    // a picture elsewhere, reached by a link
  EXPECT_FALSE(scope.may_serve(t.other / "d.png"));
  EXPECT_FALSE(scope.may_serve("/etc/passwd"));
}

TEST(Scope, PickingTheSameFolderOrFileAgainAddsNothing) {
  Tree t;
  FsScope scope;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(scope.allow_directory(t.docs, false).ok());
    ASSERT_TRUE(scope.allow_directory(t.docs / "sub" / "..", false).ok());
    ASSERT_TRUE(scope.allow_file(t.docs / "notes.md").ok());
  }
  EXPECT_EQ(scope.size(), 2u);
  EXPECT_FALSE(scope.is_allowed(t.docs / "sub" / "c.png"));
  ASSERT_TRUE(scope.allow_directory(t.docs, true).ok());  // a wider pick widens the one entry
  EXPECT_EQ(scope.size(), 2u);
  EXPECT_TRUE(scope.is_allowed(t.docs / "sub" / "c.png"));
  ASSERT_TRUE(scope.allow_directory(t.docs, false).ok());  // and a narrower one does not narrow it
  EXPECT_TRUE(scope.is_allowed(t.docs / "sub" / "c.png"));
}

TEST(Scope, OpensReadTheFileInTheScopeWithoutWaiting) {
  Tree t;
  FsScope scope;
  ASSERT_TRUE(scope.allow_directory(t.docs, true).ok());
  ASSERT_EQ(::mkfifo((t.docs / "pipe").c_str(), 0600), 0);
  auto fifo = scope.open_for_read(t.docs / "pipe");  // would wait for a writer if it blocked
  ASSERT_TRUE(fifo.ok()) << fifo.error().text;
  EXPECT_EQ(core::read_open_file(fifo->get(), core::kMiB, "pipe").error(), "not a regular file: pipe");

  auto read = scope.open_for_read(t.docs / "sub" / ".." / "notes.md");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(core::read_open_file(read->get(), core::kMiB, "notes").value(), "x");

  struct Refused {
    fs::path path;
    bool forbidden;
    std::string text;
  };
  const Refused refused[] = {
      {t.docs / "leak.txt", true, "forbidden path: " + (t.docs / "leak.txt").string()},
      {t.other / "key.pem", true, "forbidden path: " + (t.other / "key.pem").string()},
      {t.docs / "missing.md", false, "No such file or directory (os error 2)"},
  };
  for (const auto& r : refused) {
    auto fd = scope.open_for_read(r.path);
    ASSERT_FALSE(fd.ok()) << r.path;
    EXPECT_EQ(fd.error().forbidden, r.forbidden) << r.path;
    EXPECT_EQ(fd.error().text, r.text) << r.path;
  }
  auto folder = scope.open_folder_for_write(t.docs / "sub" / "new.md");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->path, t.docs / "sub");
  EXPECT_EQ(folder->name, "new.md");
  EXPECT_TRUE(scope.open_folder_for_write(t.other / "new.md").error().forbidden);
}

// A process that can write inside a picked folder swaps one of its folders for a link out of the
// scope, again and again, while the pages read, write and show pictures through it.
TEST(Scope, ALinkSwappedInAfterTheCheckLeadsNowhere) {
  Tree t;
  FsScope scope;
  ASSERT_TRUE(scope.allow_directory(t.docs, true).ok());
  ASSERT_TRUE(scope.allow_file(t.docs / "notes.md").ok());
  const fs::path inside = t.docs / "swap", outside = t.other / "swap";
  fs::create_directories(inside);
  fs::create_directories(outside);
  testing_support::write_file(inside / "f.txt", "inside");
  testing_support::write_file(outside / "f.txt", "outside");
  testing_support::write_file(outside / "pic.png", "outside");
  fs::create_symlink(outside, t.docs / "swap-link");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, (t.docs / "swap-link").c_str(), RENAME_EXCHANGE);
  });
  int leaks = 0, served = 0, written = 0, read_inside = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; ++i) {
    if (auto fd = scope.open_for_read(inside / "f.txt")) {
      auto text = core::read_open_file(fd->get(), core::kMiB, "f");
      if (text && *text == "outside") ++leaks;
      if (text && *text == "inside") ++read_inside;
    }
    if (auto fd = scope.open_to_serve(inside / "pic.png")) ++served;
    if (auto folder = scope.open_folder_for_write(inside / "new.txt")) {
      if (core::write_file_atomic_at(folder->dir.get(), folder->path, folder->name, "new")) ++written;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaks, 0);
  EXPECT_EQ(served, 0);  // there is no picture inside the scope at that path
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // How often the check and the open met the folder itself (the ordinary paths are tested above).
  RecordProperty("reads_inside", read_inside);
  RecordProperty("writes_inside", written);
}
