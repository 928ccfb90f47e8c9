#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "shell/scope.hpp"
#include "support/fake_app.hpp"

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
