// The desired-state file: what it accepts, what identifies a record, how it is written.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "apps/daemon/state/store.h"
#include "libs/base/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace tarvale::daemon::state {
namespace {

TEST(StoreTest, RecordsAreAddedOnceRemovedByIdentityAndSurviveALoad) {
  testing::TempDir dir;
  // The "state" directory does not exist yet; the first saved record has to create it.
  const std::string path = dir.Path() + "/state/daemon-state.json";
  Store s(path);
  ASSERT_TRUE(s.Load());  // no file: empty
  ASSERT_TRUE(s.AddTunnel("a", "forward", "8080:80"));
  // Adding the same record again succeeds without storing a second one, so callers need not look
  // first.
  ASSERT_TRUE(s.AddTunnel("a", "forward", "8080:80"));
  ASSERT_TRUE(s.AddTunnel("a", "expose", "3000"));
  ASSERT_TRUE(s.AddTunnel("b", "forward", "9000"));
  ASSERT_TRUE(s.AddMount("a", "/workspace", "/m/1"));
  // The local path is not part of a mount's identity, so this adds nothing and "/m/1" stays.
  ASSERT_TRUE(s.AddMount("a", "/workspace", "/m/other"));  // same space and remote path
  ASSERT_TRUE(s.RemoveTunnel("a", "expose", "3000"));

  // A second store on the same path sees only what reached the disk: three distinct tunnels less
  // the removed one leaves two.
  Store again(path);
  ASSERT_TRUE(again.Load());
  ASSERT_EQ(again.Tunnels().size(), 2u);
  EXPECT_EQ(again.Tunnels()[0], (DesiredTunnel{"a", "forward", "8080:80"}));
  ASSERT_EQ(again.Mounts().size(), 1u);
  EXPECT_EQ(again.Mounts()[0].LocalPath, "/m/1");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Drops the tunnels and mounts of one space together; the tunnel of "b" stays.
  ASSERT_TRUE(again.RemoveSpace("a"));
  EXPECT_EQ(again.Tunnels(), (std::vector<DesiredTunnel>{{"b", "forward", "9000"}}));
  EXPECT_TRUE(again.Mounts().empty());
}

TEST(StoreTest, NullListsAreEmptyAndADamagedFileIsAnError) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/daemon-state.json";
  // A list that is null or absent reads as an empty one.
  for (const char* text : {R"({"tunnels":null,"mounts":null})", "{}", R"({"tunnels":[]})"}) {
    ASSERT_TRUE(WriteFileAtomic(path, text, 0600));
    Store s(path);
    ASSERT_TRUE(s.Load()) << text;
    EXPECT_TRUE(s.Tunnels().empty() && s.Mounts().empty()) << text;
  }
  // Broken at different depths: cut-off JSON, a top level that is no object, a list that is an
  // object, and a field of the wrong type. Each fails the whole load instead of passing as empty.
  for (const char* text : {"{", "[]", R"({"tunnels":{}})", R"({"tunnels":[{"space_id":1}]})"}) {
    ASSERT_TRUE(WriteFileAtomic(path, text, 0600));
    Store s(path);
    EXPECT_FALSE(s.Load()) << text;
  }
}

}  // namespace
}  // namespace tarvale::daemon::state
