/*
 * Exercises atomic file replacement, whole-file reading and recursive directory creation against a
 * real temporary directory. Each test gets a new fixture and so a new directory. A write is judged
 * by the contents and mode found at the path, and by the number of directory entries, since a
 * leftover temporary file would raise that number.
 */
#include "libs/base/atomic_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tarvale {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  // Skips dot names of one or two characters, which is how `.` and `..` drop out. A hidden
  // temporary with a longer name still counts.
  int EntryCount() {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' || std::string(e->d_name).size() > 2;
    closedir(d);
    return n;
  }
  testing::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order, and this initialiser calls
  // a method on tmp_.
  const std::string& dir_ = tmp_.Path();
};

TEST_F(AtomicFileTest, ReplacesContentsWithModeAndLeavesNoTemp) {
  std::string path = dir_ + "/config.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0644));
  // The mode differs from the first write, so the check for 0600 proves that the replaced file's
  // 0644 is not carried over.
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(*ReadFile(path), "second");
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(EntryCount(), 1);
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldFile) {
  std::string path = dir_ + "/config.json";
  ASSERT_TRUE(WriteFileAtomic(path, "keep", 0600));
  {
    // The 100-byte write runs over this limit of 16, while "keep" was written before it applied.
    // The block ends the limit's lifetime before the old contents are checked.
    testing::FileSizeLimit limit(16);
    auto r = WriteFileAtomic(path, std::string(100, 'x'), 0600);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("file too large"), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(*ReadFile(path), "keep");
  EXPECT_EQ(EntryCount(), 1);  // the temporary file is gone too
}

TEST_F(AtomicFileTest, MissingDirectoryAndMissingFileAreErrors) {
  auto w = WriteFileAtomic(dir_ + "/nope/x", "data", 0600);
  ASSERT_FALSE(w);
  auto r = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/absent: no such file or directory");
}

// A link is kept and its target replaced, but only a regular file (or none
// yet): a pipe or a device at the end of the link stays what it is.
TEST_F(AtomicFileTest, ThroughALinkOnlyARegularFileIsReplaced) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/target", "old", 0600));
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string link_to;
    bool replaced;
  } cases[] = {{"target", true}, {"not-yet", true}, {"fifo", false}, {dir_ + "/fifo", false}};
  for (const auto& c : cases) {
    // One link name serves all rounds, so the previous link has to go first or symlink would fail
    // with EEXIST.
    const std::string link = dir_ + "/link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(c.link_to.c_str(), link.c_str()), 0);
    auto r = WriteFileAtomic(link, "new", 0600);
    EXPECT_EQ(r.has_value(), c.replaced) << c.link_to;
    struct stat st {};
    // lstat describes the link itself; stat would follow it and hide that a plain file had taken
    // its place.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.link_to;
    if (c.replaced) {
      EXPECT_EQ(ReadFile(link).value_or(""), "new") << c.link_to;
    } else {
      EXPECT_EQ(r.error().Message(), "replace " + dir_ + "/fifo: not a regular file");
    }
  }
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/fifo", "new", 0600));  // no link at all
  EXPECT_EQ(EntryCount(), 4);  // target, not-yet, fifo and the link: no temporary left
}

TEST_F(AtomicFileTest, MkdirAllCreatesParentsWithMode) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  struct stat st {};
  stat(deep.c_str(), &st);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MkdirAll(deep, 0700));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x", 0600));
  // A regular file cannot serve as a parent directory.
  EXPECT_FALSE(MkdirAll(dir_ + "/file/sub", 0700));
}

}  // namespace
}  // namespace tarvale
