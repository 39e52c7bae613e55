// The temporary runtime root removes its own folder and nothing else, and
// never falls back to a folder that is not its own.

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempRuntimeRoot.h"

namespace {

// lstat looks at the entry itself, so a dangling link still counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(TempRuntimeRoot, RemovesItsFolderButNothingALinkInsideLeadsTo) {
  TempRuntimeRoot outside("tavo-outside", {/*domainDirs=*/false, /*setRuntimeDir=*/false});
  const std::string kept = outside.file("kept");
  FILE* f = fopen(kept.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  // Declared outside the block, since root is destroyed at its end and the path is checked
  // afterwards.
  std::string path;
  {
    TempRuntimeRoot root("tavo-root");
    path = root.path();
    EXPECT_TRUE(exists(root.file("domain_A")));
    EXPECT_TRUE(exists(root.file("domain_R")));
    ASSERT_EQ(symlink(outside.path().c_str(), root.file("link").c_str()), 0);
  }
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(kept));
}

TEST(TempRuntimeRoot, AForkedChildLeavesItToItsMaker) {
  auto* root = new TempRuntimeRoot("tavo-root", {/*domainDirs=*/false, /*setRuntimeDir=*/false});
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child runs the destructor explicitly, since _exit would not run it for a heap object;
    // _exit then keeps the child out of the parent's checks below.
    delete root;
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string path = root->path();
  EXPECT_TRUE(exists(path));
  delete root;
  EXPECT_FALSE(exists(path));
}

TEST(TempRuntimeRootDeathTest, AbortsWhenItCannotMakeItsFolder) {
  // The threadsafe style starts the test binary anew for the death test instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The slash puts the folder under a parent that is not there, so mkdtemp fails.
  EXPECT_DEATH(TempRuntimeRoot("no-such-folder/root", {/*domainDirs=*/false, /*setRuntimeDir=*/false}),
               "TempRuntimeRoot: mkdtemp");
}

}  // namespace
