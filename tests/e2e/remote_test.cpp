// `spaces exec`, `push` and `pull` against the development server's gateway.
#include <sys/stat.h>

#include <fstream>
#include <random>

#include <gmock/gmock.h>

#include "libs/base/atomic_file.h"
#include "tests/e2e/harness.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;

// The demo's ready space.
constexpr const char* kSpace = "api-refactor";
constexpr const char* kSpaceID = "3b5d7f91-a2c4-4e6f-8a0b-c1d3e5f7a9b2";

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.LoginAs(dev_, "ada@example.com"); }

  ProcessResult Exec(std::vector<std::string> words) {
    std::vector<std::string> args = {"spaces", "exec", kSpace};
    args.insert(args.end(), words.begin(), words.end());
    return home_.Run(args);
  }
  std::string Local(const std::string& name) { return home_.Path() + "/" + name; }

  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE}};
  Home home_;
};

TEST_F(RemoteTest, ExecPassesOutputAndStatusThrough) {
  struct Case {
    std::vector<std::string> words;
    std::string out, err;
    int code;
  } cases[] = {
      {{"--", "echo out; echo err >&2"}, "out\n", "err\n", 0},
      {{"--", "false"}, "", "", 1},  // the status alone, no error line
      {{"--", "kill -TERM $$"}, "", "", 143},
      // Words are joined without quoting: the remote shell sees `sh -c exit 7`.
      {{"--", "sh", "-c", "exit 7"}, "", "", 0},
      // Flags after the space belong to the remote command.
      {{"ls", "-d", "/home/agent/shared"}, "/home/agent/shared\n", "", 0},
      {{"--", "cat"}, "", "", 0},  // standard input is at its end at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto r = Exec(c.words);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(RemoteTest, ExecNeedsACommand) {
  auto r = Exec({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("missing required arguments\n\n"
                               "  <id>         Session ID, name, or unique prefix.\n"
                               "  <command>... Command to run inside the pod.\n\n"
                               "Run 'tarvale spaces exec --help' for usage"));
  r = Exec({"--"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("no command given after the session id\n\n"
                               "Run 'tarvale spaces exec --help' for usage"));
}

TEST_F(RemoteTest, PushAndPullRoundTripAHundredMegabytes) {
  std::string data(100 * 1024 * 1024, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  ASSERT_TRUE(WriteFileAtomic(Local("big.bin"), data, 0644));

  // Into directories that do not exist yet.
  auto push = home_.Run({"spaces", "push", kSpace, Local("big.bin"), "a/b/big.bin"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  EXPECT_THAT(push.out + push.err, HasSubstr("Uploaded big.bin → a/b/big.bin"));
  auto size = Exec({"--", "wc -c < /home/agent/a/b/big.bin"});
  EXPECT_EQ(size.out, std::to_string(data.size()) + "\n");

  auto pull = home_.Run({"spaces", "pull", kSpace, "a/b/big.bin", Local("back.bin")});
  ASSERT_EQ(pull.exit_code, 0) << pull.err;
  EXPECT_THAT(pull.out + pull.err, HasSubstr("Downloaded a/b/big.bin → " + Local("back.bin")));
  auto back = ReadFile(Local("back.bin"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data) << "the download differs from the upload";
}

TEST_F(RemoteTest, PushDefaultsToTheHomeDirectory) {
  ASSERT_TRUE(WriteFileAtomic(Local("plain.txt"), "plain", 0644));
  auto r = home_.Run({"spaces", "push", kSpace, Local("plain.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("Uploaded plain.txt → plain.txt"));
  EXPECT_EQ(Exec({"--", "cat /home/agent/plain.txt"}).out, "plain");
}

TEST_F(RemoteTest, PullReplacesAFileButKeepsItsPermissions) {
  ASSERT_EQ(Exec({"--", "printf 'new contents' > shared/note.txt"}).exit_code, 0);
  ASSERT_TRUE(WriteFileAtomic(Local("note.txt"), std::string(5000, 'o'), 0640));
  auto r = home_.Run({"spaces", "pull", kSpace, "shared/note.txt", Local("note.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(Local("note.txt")).value_or(""), "new contents");
  struct stat st {};
  ASSERT_EQ(stat(Local("note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(RemoteTest, TransferFailuresSayWhichStepFailed) {
  ASSERT_TRUE(WriteFileAtomic(Local("keep.txt"), "precious", 0644));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"push", kSpace, Local("missing.bin")},
       "Error: push: open local file: open " + Local("missing.bin") + ": no such file or directory"},
      {{"pull", kSpace, "nope.txt", Local("keep.txt")},
       "Error: pull: open remote file: No such file (SSH_FX_NO_SUCH_FILE)"},
      {{"push", kSpace, Local("keep.txt"), "/proc/nope/keep.txt"}, "Error: push: mkdir /proc/nope: "},
      {{"pull", kSpace, "/etc/hostname", Local("no/such/dir/x")},
       "Error: pull: create local file: open " + Local("no/such/dir/x") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"spaces"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = home_.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  EXPECT_EQ(ReadFile(Local("keep.txt")).value_or(""), "precious");
  // A missing local file is noticed only after connecting.
  auto requests = RunProcess({.argv = {"curl", "-sf", dev_.URL() + "/_dev/requests"}});
  ASSERT_TRUE(requests);
  EXPECT_THAT(requests->out, HasSubstr(std::string("/api/spaces/") + kSpaceID));
}

TEST_F(RemoteTest, ARefusedGatewayFailsAtTheWebSocketDial) {
  auto set = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d",
                                  std::string(R"({"status":{"GET /gateway/)") + kSpaceID + R"(":503}})",
                                  dev_.URL() + "/_dev/scenario"}});
  ASSERT_TRUE(set && set->exit_code == 0);
  auto r = Exec({"--", "true"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: connect: websocket dial: bad handshake: 503"));
}

}  // namespace
}  // namespace tarvale::e2e
