// `spaces exec`, `push` and `pull` against the development server's gateway.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pty.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The demo's ready space.
constexpr const char* kSpace = "api-refactor";
// The same space by its identifier, which the gateway's path, the API's path and the server's data
// directory use in place of the name.
constexpr const char* kSpaceID = "3b5d7f91-a2c4-4e6f-8a0b-c1d3e5f7a9b2";

// The same size and seed give the same bytes, so a test can build its input and its expected
// output in separate calls. Whole 8-byte words are filled and a remainder stays zero: at 700 *
// 1024 + 13 bytes the last 5 are zero.
std::string RandomData(size_t size, uint64_t seed) {
  std::string data(size, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  return data;
}

// Follows symbolic links and keeps the set-ID and sticky bits along with the permissions. A
// missing file gives 0, which matches none of the modes expected here.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The temporary files of transfers to dir/name.
std::vector<std::string> Temporaries(const std::string& dir, const std::string& name) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception. For target.bin the prefix looked for is ".target.bin.tarvale-".
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("." + name + ".tarvale-")) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

// Every entry below root, by path: its kind, mode and contents (a link's
// text, a file's hash).
std::map<std::string, std::string> Tree(const std::string& root) {
  // Keys are relative to root, so copies at different places compare equal with a plain ==.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The iterator does not descend into links to directories, so a link shows up as one entry and
  // nothing behind it is listed. A root that cannot be opened gives an empty map.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    std::string rel = p.lexically_relative(root).string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The mode goes in with its file type bits, so a regular file with 0640 starts with "100640 "
    // and a link or directory in its place would not compare equal.
    std::string what = fmt::format("{:o} ", st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      what += std::filesystem::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      // Short enough for a failure message to show.
      what += std::to_string(std::hash<std::string>()(ReadFile(p.string()).value_or("?")));
    }
    out[rel] = what;
  }
  return out;
}

// Every test of both fixtures runs twice: on a connection of the command's
// own, and with a daemon running, over the connection it shares.
enum class Via { kOwn, kDaemon };
std::string ViaName(const ::testing::TestParamInfo<Via>& info) {
  return info.param == Via::kOwn ? "Direct" : "Shared";
}

class ViaTest : public ::testing::TestWithParam<Via> {
 protected:
  // data_dir: the spaces' files in data_, for the test to see.
  explicit ViaTest(bool data_dir) : dev_(ServerArgs(data_dir)) {}
  std::vector<std::string> ServerArgs(bool data_dir) const {
    std::vector<std::string> args = {"--fixture", TARVALE_DEMO_FIXTURE};
    if (data_dir) args.insert(args.end(), {"--data-dir", data_.Path()});
    return args;
  }
  void Login() {
    home_.LoginAs(dev_, "ada@example.com");
    if (GetParam() == Via::kDaemon) {
      daemon_.emplace(home_);
      ASSERT_TRUE(daemon_->AwaitSharing()) << daemon_->Log();
    }
  }
  // Over the daemon, no command may have connected by itself: the service
  // then saw no connect of the space but the daemon's own.
  void TearDown() override {
    if (!daemon_ || daemon_->Count("shared connection failed") > 0 || dev_killed_) return;
    EXPECT_EQ(RequestCount(dev_, "GET", std::string("/api/spaces/") + kSpaceID + "/connect"),
              daemon_->Count("shared connection open"))
        << daemon_->Log();
  }

  testing::TempDir data_{"e2e-data"};
  DevServerProcess dev_;
  Home home_;
  std::optional<DaemonProcess> daemon_;  // after what it uses
  bool dev_killed_ = false;
};

class RemoteTest : public ViaTest {
 protected:
  RemoteTest() : ViaTest(false) {}
  void SetUp() override { Login(); }

  // The words go straight after the space's name, so a caller that wants the "--" separator has to
  // pass it itself.
  ProcessResult Exec(std::vector<std::string> words) {
    std::vector<std::string> args = {"spaces", "exec", kSpace};
    args.insert(args.end(), words.begin(), words.end());
    return home_.Run(args);
  }
  std::string Local(const std::string& name) { return home_.Path() + "/" + name; }
};

TEST_P(RemoteTest, ExecPassesOutputAndStatusThrough) {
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

// -i and -t, as docker exec and ssh -t have them; after the space, words
// still belong to the remote command.
TEST_P(RemoteTest, ExecForwardsInputAndAsksForATerminalWhenTold) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;  // a substring of standard output
    bool whole;       // out is all of it
  } cases[] = {
      {{"-i", kSpace, "--", "wc -l"}, "a\nb\n", "2\n", true},
      {{"--interactive", kSpace, "--", "cat"}, RandomData(3 << 20, 5), RandomData(3 << 20, 5), true},
      {{kSpace, "--", "wc -c"}, "ignored\n", "0\n", true},  // without -i: no input
      {{"-t", kSpace, "--", "tty"}, std::nullopt, "/dev/", false},
      {{"-t", kSpace, "--", "test -t 1 && echo terminal"}, std::nullopt, "terminal\r\n", true},
      {{kSpace, "--", "test -t 1 || echo none"}, std::nullopt, "none\n", true},
      {{"-it", kSpace, "--", "read l; echo got:$l"}, "hello\n", "got:hello\r\n", false},
      {{kSpace, "echo", "-t"}, std::nullopt, "-t\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"spaces", "exec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = home_.Run(args, {}, c.input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.whole) {
      EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes: " << r.out.substr(0, 200);
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.out));
    }
  }
  // A pseudo-terminal has no separate error stream, and the status still comes through.
  auto t = home_.Run({"spaces", "exec", "-t", kSpace, "--", "echo oops >&2; exit 3"});
  EXPECT_EQ(t.exit_code, 3);
  EXPECT_EQ(t.out, "oops\r\n");
  EXPECT_EQ(t.err, "");
}

TEST_P(RemoteTest, StandardInputAndOutputStandForTheLocalFile) {
  const std::string data = RandomData(5 << 20, 11);
  auto push = home_.Run({"spaces", "push", kSpace, "-", "piped/data.bin"}, {}, data);
  ASSERT_EQ(push.exit_code, 0) << push.err;
  EXPECT_EQ(push.out, "✓  Uploaded standard input → piped/data.bin\n");
  // In order, though the replies of many reads in flight may not be.
  auto pull = home_.Run({"spaces", "pull", kSpace, "piped/data.bin", "-"});
  ASSERT_EQ(pull.exit_code, 0) << pull.err;
  EXPECT_TRUE(pull.out == data) << pull.out.size();
  auto missing = home_.Run({"spaces", "pull", kSpace, "piped/nope", "-"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("Error: pull: open remote file: No such file"));
}

// Ctrl-C ends the command here, and with it the one in the space.
TEST_P(RemoteTest, AnInterruptedExecEndsItsRemoteCommand) {
  // This run's own: the other kind may run beside it.
  const std::string seconds = "765." + std::to_string(::getpid());
  auto running = [&] {
    auto r = RunProcess({.argv = {"pgrep", "-f", "^sleep " + seconds}});  // not the client, whose words these are too
    return r && r->exit_code == 0;
  };
  auto pid = StartProcess({.argv = {TARVALE_BIN, "spaces", "exec", kSpace, "--", "exec", "sleep", seconds},
                           .env = home_.Env()});
  ASSERT_TRUE(pid);
  for (int i = 0; i < 1000 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(running());
  ::kill(*pid, SIGINT);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  for (int i = 0; i < 1000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running());
}

TEST_P(RemoteTest, ExecNeedsACommand) {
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

TEST_P(RemoteTest, PushAndPullRoundTripAHundredMegabytes) {
  std::string data = RandomData(100 * 1024 * 1024, 42);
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

TEST_P(RemoteTest, PushDefaultsToTheHomeDirectory) {
  ASSERT_TRUE(WriteFileAtomic(Local("plain.txt"), "plain", 0644));
  auto r = home_.Run({"spaces", "push", kSpace, Local("plain.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("Uploaded plain.txt → plain.txt"));
  EXPECT_EQ(Exec({"--", "cat /home/agent/plain.txt"}).out, "plain");
}

TEST_P(RemoteTest, DirectoriesReceiveFilesUnderTheirOwnNames) {
  ASSERT_TRUE(WriteFileAtomic(Local("notes.txt"), "notes", 0644));
  ASSERT_TRUE(MkdirAll(Local("into"), 0755));
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      // An existing remote directory, with and without the slash.
      {{"push", kSpace, Local("notes.txt"), "shared"}, "Uploaded notes.txt → shared/notes.txt"},
      {{"push", kSpace, Local("notes.txt"), "shared/"}, "Uploaded notes.txt → shared/notes.txt"},
      // A slash names a directory, made when missing.
      {{"push", kSpace, Local("notes.txt"), "fresh/"}, "Uploaded notes.txt → fresh/notes.txt"},
      {{"pull", kSpace, "shared/notes.txt", Local("into")},
       "Downloaded shared/notes.txt → " + Local("into") + "/notes.txt"},
      {{"pull", kSpace, "fresh/notes.txt", Local("into/")},
       "Downloaded fresh/notes.txt → " + Local("into/") + "notes.txt"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"spaces"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = home_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.said));
  }
  EXPECT_EQ(Exec({"--", "cat shared/notes.txt fresh/notes.txt"}).out, "notesnotes");
  EXPECT_EQ(ReadFile(Local("into/notes.txt")).value_or(""), "notes");
  // Not a progress line in sight: standard error is no terminal here.
  auto quiet = home_.Run({"spaces", "push", kSpace, Local("notes.txt"), "shared/"});
  EXPECT_EQ(quiet.err.find('\r'), std::string::npos) << quiet.err;
}

TEST_P(RemoteTest, ProgressIsDrawnOnATerminal) {
  ASSERT_TRUE(WriteFileAtomic(Local("big.bin"), RandomData(8 * 1024 * 1024, 7), 0644));
  std::vector<std::string> env = {"HOME=" + home_.Path(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "TERM=xterm"};
  auto push = RunInPty({TARVALE_BIN, "spaces", "push", kSpace, Local("big.bin"), "big.bin"}, env, {});
  ASSERT_EQ(push.exit_code, 0) << push.screen;
  // Redrawn in place, ending at the whole size, then the usual line.
  EXPECT_THAT(push.screen, HasSubstr("\rbig.bin  8.0 MiB / 8.0 MiB  100%"));
  EXPECT_THAT(push.screen, HasSubstr("Uploaded big.bin → big.bin"));
  auto pull = RunInPty({TARVALE_BIN, "spaces", "pull", kSpace, "big.bin", Local("back.bin")}, env, {});
  ASSERT_EQ(pull.exit_code, 0) << pull.screen;
  EXPECT_THAT(pull.screen, HasSubstr("\rbig.bin  8.0 MiB / 8.0 MiB  100%"));
}

TEST_P(RemoteTest, PullReplacesAFileButKeepsItsPermissions) {
  ASSERT_EQ(Exec({"--", "printf 'new contents' > shared/note.txt"}).exit_code, 0);
  ASSERT_TRUE(WriteFileAtomic(Local("note.txt"), std::string(5000, 'o'), 0640));
  auto r = home_.Run({"spaces", "pull", kSpace, "shared/note.txt", Local("note.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(Local("note.txt")).value_or(""), "new contents");
  struct stat st {};
  ASSERT_EQ(stat(Local("note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_P(RemoteTest, TransferFailuresSayWhichStepFailed) {
  ASSERT_TRUE(WriteFileAtomic(Local("keep.txt"), "precious", 0644));
  ASSERT_EQ(Exec({"--", "printf precious > keep.txt"}).exit_code, 0);
  ASSERT_TRUE(MkdirAll(Local("somedir"), 0755));
  ASSERT_EQ(::mkfifo(Local("fifo").c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"push", kSpace, Local("missing.bin")},
       "Error: push: open local file: open " + Local("missing.bin") + ": no such file or directory"},
      // Refused before the remote file is touched.
      {{"push", kSpace, Local("somedir"), "keep.txt"},
       "Error: push: open local file: open " + Local("somedir") + ": is a directory — use -r to copy a directory\n"},
      {{"pull", kSpace, "/home/agent", Local("somewhere")},
       "Error: pull: open remote file: open /home/agent: is a directory — use -r to copy a directory\n"},
      {{"push", kSpace, "-"}, "Error: push from standard input (-) needs a remote path\n"},
      {{"push", kSpace, Local("fifo"), "keep.txt"},
       "Error: push: open local file: open " + Local("fifo") + ": not a regular file"},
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
  EXPECT_EQ(Exec({"--", "cat keep.txt"}).out, "precious");
  // A missing local file is noticed only after connecting.
  auto requests = RunProcess({.argv = {"curl", "-sf", dev_.URL() + "/_dev/requests"}});
  ASSERT_TRUE(requests);
  EXPECT_THAT(requests->out, HasSubstr(std::string("/api/spaces/") + kSpaceID));
}

TEST_P(RemoteTest, ARefusedGatewayFailsAtTheWebSocketDial) {
  auto set = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d",
                                  std::string(R"({"status":{"GET /gateway/)") + kSpaceID + R"(":503}})",
                                  dev_.URL() + "/_dev/scenario"}});
  ASSERT_TRUE(set && set->exit_code == 0);
  auto r = Exec({"--", "true"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: connect: websocket dial: bad handshake: 503"));
}

// Transfers with the space's directory in view on this machine.
class RemoteFilesTest : public ViaTest {
 protected:
  RemoteFilesTest() : ViaTest(true) {}
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(space_, 0755));
    Login();
  }
  // Slows the gateway down, so that a transfer can be cut short while under way.
  void SlowDown() {
    auto set = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", R"({"gateway_delay_ms":50})",
                                    dev_.URL() + "/_dev/scenario"}});
    ASSERT_TRUE(set && set->exit_code == 0);
  }
  std::string Local(const std::string& name) { return home_.Path() + "/" + name; }

  // Starts tarvale with its output going to a file.
  pid_t Start(const std::vector<std::string>& args) {
    // Both streams share this descriptor, so Output() returns them together, and O_TRUNC drops
    // what an earlier run in the same test wrote.
    int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv = {TARVALE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = StartProcess({.argv = argv,
                             .env = home_.Env(),
                             .capture_output = false,
                             .stdout_fd = out,
                             .stderr_fd = out});
    ::close(out);
    EXPECT_TRUE(pid) << pid.error().Message();
    // Callers must check for -1 before they signal the process, because kill() with -1 addresses
    // every process the user may signal.
    return pid ? *pid : -1;
  }
  std::string Output() { return ReadFile(output_).value_or(""); }
  // Waits until a transfer to target is under way: its temporary file beside
  // target, or target itself, has taken in data. False when the program ended first.
  bool AwaitTransfer(pid_t pid, const std::string& target) {
    std::error_code ec;
    // For a missing target file_size returns the largest value of its type, so the size of one
    // that appears later counts as a change.
    auto before = std::filesystem::file_size(target, ec);
    std::string dir = FileDir(target), name = std::filesystem::path(target).filename();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& t : Temporaries(dir, name)) {
        // The temporary may be renamed or removed between the listing and this call. file_size
        // then returns its huge error value, which is above 0, so the error code has to be checked
        // too.
        if (std::filesystem::file_size(t, ec) > 0 && !ec) return true;
      }
      if (std::filesystem::file_size(target, ec) != before && !ec) return true;
      // The zeroed structure matters: with WNOHANG waitid also returns 0 while the child is still
      // running, and then si_pid is 0 rather than pid.
      siginfo_t info{};
      // WNOWAIT leaves the ended child unreaped, so Wait() can still collect its status
      // afterwards.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Returns the raw wait status, which callers take apart with WIFEXITED and WEXITSTATUS. It
  // blocks until the child ends and reaps it, so call it once per process.
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  std::string space_ = data_.Path() + "/" + kSpaceID;  // the space's /home/agent
  std::string output_ = home_.Path() + "/tarvale.out";
};

TEST_P(RemoteFilesTest, AStopSignalLeavesTheOldFileAndNoTemporaries) {
  struct Case {
    bool push;
    int signal, status;
  } cases[] = {{true, SIGINT, 130}, {false, SIGTERM, 143}};
  SlowDown();
  std::string old = RandomData(1 << 20, 1), big = RandomData(64 << 20, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.push ? "push" : "pull");
    // The transfer replaces dir/target.bin, with its temporary file beside it.
    std::string dir = c.push ? space_ : home_.Path();
    std::string target = dir + "/target.bin";
    ASSERT_TRUE(WriteFileAtomic(target, old, 0640));
    ASSERT_TRUE(WriteFileAtomic((c.push ? home_.Path() : space_) + "/source.bin", big, 0644));
    pid_t pid = c.push ? Start({"spaces", "push", kSpace, Local("source.bin"), "target.bin"})
                       : Start({"spaces", "pull", kSpace, "source.bin", Local("target.bin")});
    ASSERT_GT(pid, 0);
    bool under_way = AwaitTransfer(pid, target);
    ::kill(pid, c.signal);
    int status = Wait(pid);
    ASSERT_TRUE(under_way) << "ended before it was cut: " << Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
    EXPECT_EQ(Output(), "");  // the status says it all
    EXPECT_TRUE(ReadFile(target).value_or("") == old) << "the old file changed";
    EXPECT_EQ(Mode(target), 0640u);
    EXPECT_THAT(Temporaries(space_, "target.bin"), IsEmpty());
    EXPECT_THAT(Temporaries(home_.Path(), "target.bin"), IsEmpty());
  }
}

// At a long round trip a large upload goes over several channels, each
// writing its own share: the file must arrive whole and in order.
TEST_P(RemoteFilesTest, AnUploadSplitOverChannelsArrivesWhole) {
  SlowDown();
  const std::string data = RandomData((20 << 20) + 12345, 11);
  ASSERT_TRUE(WriteFileAtomic(Local("striped.bin"), data, 0640));
  auto r = home_.Run({"spaces", "push", kSpace, Local("striped.bin"), "striped.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ReadFile(space_ + "/striped.bin").value_or("") == data) << "the upload differs";
  EXPECT_THAT(Temporaries(space_, "striped.bin"), IsEmpty());
}

TEST_P(RemoteFilesTest, ADroppedConnectionLeavesTheOldRemoteFile) {
  SlowDown();
  std::string old = RandomData(1 << 20, 3);
  ASSERT_TRUE(WriteFileAtomic(space_ + "/target.bin", old, 0640));
  ASSERT_TRUE(WriteFileAtomic(Local("source.bin"), RandomData(64 << 20, 4), 0644));
  pid_t pid = Start({"spaces", "push", kSpace, Local("source.bin"), "target.bin"});
  ASSERT_GT(pid, 0);
  bool under_way = AwaitTransfer(pid, space_ + "/target.bin");
  dev_.Kill();
  dev_killed_ = true;
  int status = Wait(pid);
  ASSERT_TRUE(under_way) << "ended before it was cut: " << Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_THAT(Output(), HasSubstr("Error: push: upload: sftp: connection lost"));
  EXPECT_TRUE(ReadFile(space_ + "/target.bin").value_or("") == old) << "the old file changed";
}

TEST_P(RemoteFilesTest, PushKeepsPermissionsAndWritesThroughSymbolicLinks) {
  mode_t umask = ::umask(0);
  ::umask(umask);
  ASSERT_TRUE(WriteFileAtomic(space_ + "/real.txt", "old", 0640));
  ASSERT_EQ(::symlink("real.txt", (space_ + "/link.txt").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(Local("new.txt"), "new", 0600));
  struct Case {
    std::string name;
    std::optional<mode_t> before;
    mode_t after;
  } cases[] = {
      {"private.txt", 0600, 0600},
      {"open.txt", 0666, 0666},  // beyond what the server's umask gives a new file
      {"new.txt", std::nullopt, 0666 & ~umask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string remote = space_ + "/" + c.name;
    if (c.before) {
      ASSERT_TRUE(WriteFileAtomic(remote, "old", 0600));
      ASSERT_EQ(::chmod(remote.c_str(), *c.before), 0);
    }
    auto r = home_.Run({"spaces", "push", kSpace, Local("new.txt"), c.name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(remote).value_or(""), "new");
    EXPECT_EQ(Mode(remote), c.after);
  }
  auto r = home_.Run({"spaces", "push", kSpace, Local("new.txt"), "link.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(space_ + "/link.txt"));
  EXPECT_EQ(ReadFile(space_ + "/real.txt").value_or(""), "new");
  EXPECT_EQ(Mode(space_ + "/real.txt"), 0640u);
  EXPECT_THAT(Temporaries(space_, "real.txt"), IsEmpty());
}

// A tree with what a copy must keep: modes, empty files and directories,
// links inside and outside it, and more small files than go at once.
void MakeTree(const std::string& root) {
  ASSERT_TRUE(MkdirAll(root + "/sub/deeper", 0755));
  ASSERT_TRUE(MkdirAll(root + "/emptydir", 0755));
  ASSERT_TRUE(MkdirAll(root + "/many", 0755));
  ASSERT_TRUE(WriteFileAtomic(root + "/a.txt", "alpha", 0640));
  ASSERT_TRUE(WriteFileAtomic(root + "/sub/b.bin", RandomData(700 * 1024 + 13, 9), 0755));
  ASSERT_TRUE(WriteFileAtomic(root + "/sub/deeper/empty", "", 0600));
  // Sizes grow by 37 bytes, from an empty f000 to 5513 bytes in f149, so files swapped with one
  // another would show up as different contents.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(WriteFileAtomic(fmt::format("{}/many/f{:03}", root, i), std::string(static_cast<size_t>(i * 37), 'x'),
                                0644));
  }
  // One link is relative and one absolute. Tree compares their text without following them, so it
  // does not matter whether /etc/hostname exists.
  ASSERT_EQ(::symlink("sub/b.bin", (root + "/inside").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (root + "/outside").c_str()), 0);
  // The directory modes are set explicitly, so the umask has no say in them, and both still let
  // the owner in to copy the contents.
  ASSERT_EQ(::chmod((root + "/emptydir").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root + "/sub").c_str(), 0750), 0);
}

TEST_P(RemoteFilesTest, RecursiveCopiesKeepTheTreeModesAndLinks) {
  MakeTree(Local("tree"));
  const auto want = Tree(Local("tree"));

  // A slash names a directory (made when missing): the tree goes into it.
  auto push = home_.Run({"spaces", "push", "-r", kSpace, Local("tree"), "dest/"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  EXPECT_THAT(push.out + push.err, HasSubstr("Uploaded tree → dest/tree"));
  EXPECT_EQ(Tree(space_ + "/dest/tree"), want);
  // Again, into what now exists: the same place, overwritten in place.
  ASSERT_TRUE(WriteFileAtomic(Local("tree/a.txt"), "beta", 0640));
  push = home_.Run({"spaces", "push", "--recursive", kSpace, Local("tree"), "dest"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  EXPECT_EQ(ReadFile(space_ + "/dest/tree/a.txt").value_or(""), "beta");
  EXPECT_FALSE(std::filesystem::exists(space_ + "/dest/tree/tree"));

  // Pulled to a new name, then into an existing directory.
  auto pull = home_.Run({"spaces", "pull", "-r", kSpace, "dest/tree", Local("back")});
  ASSERT_EQ(pull.exit_code, 0) << pull.err;
  EXPECT_EQ(Tree(Local("back")), Tree(Local("tree")));
  ASSERT_TRUE(MkdirAll(Local("into"), 0755));
  pull = home_.Run({"spaces", "pull", "-r", kSpace, "dest/tree/", Local("into")});
  ASSERT_EQ(pull.exit_code, 0) << pull.err;
  EXPECT_THAT(pull.out + pull.err, HasSubstr("→ " + Local("into") + "/tree"));
  EXPECT_EQ(Tree(Local("into/tree")), Tree(Local("tree")));

  // No temporary left on either side.
  for (const auto& root : {space_ + "/dest", Local("back"), Local("into")}) {
    for (const auto& [path, what] : Tree(root)) EXPECT_EQ(path.find(".tarvale-"), std::string::npos) << path;
  }
  // Without -r a directory is still refused.
  auto plain = home_.Run({"spaces", "push", kSpace, Local("tree"), "x"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_THAT(plain.err, HasSubstr("is a directory"));
}

TEST_P(RemoteFilesTest, APullNeverWritesThroughALocalSymbolicLink) {
  ASSERT_TRUE(MkdirAll(space_ + "/src/sub", 0755));
  ASSERT_TRUE(WriteFileAtomic(space_ + "/src/sub/planted", "x", 0644));
  // What is already there: src/sub is a link to a directory outside.
  ASSERT_TRUE(MkdirAll(Local("dest/src"), 0755));
  ASSERT_TRUE(MkdirAll(Local("outside"), 0755));
  ASSERT_EQ(::symlink(Local("outside").c_str(), Local("dest/src/sub").c_str()), 0);
  auto pull = home_.Run({"spaces", "pull", "-r", kSpace, "src", Local("dest")});
  EXPECT_EQ(pull.exit_code, 1);
  EXPECT_THAT(pull.err, HasSubstr("mkdir " + Local("dest/src/sub")));
  EXPECT_THAT(Tree(Local("outside")), IsEmpty());
}

// Commands never depend on the daemon: stopped, killed (its sockets left
// behind) or started again between two commands, each command still runs;
// a daemon that dies under a running command ends it as a dropped
// connection would.
TEST(SharedConnectionTest, CommandsGoOnWhateverBecomesOfTheDaemon) {
  testing::TempDir data("e2e-data");
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE, "--data-dir", data.Path()});
  Home home;
  home.LoginAs(dev, "ada@example.com");
  const std::string connect = std::string("/api/spaces/") + kSpaceID + "/connect";
  auto connects = [&] { return RequestCount(dev, "GET", connect); };
  auto echo = [&](const std::string& word, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"spaces", "exec"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {kSpace, "--", "echo", word});
    auto r = home.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, word + "\n");
  };
  ASSERT_TRUE(WriteFileAtomic(home.Path() + "/up.txt", "up", 0644));
  {
    DaemonProcess daemon(home);
    ASSERT_TRUE(daemon.AwaitSharing());
    echo("one");
    echo("two");
    EXPECT_EQ(connects(), 1);  // the daemon's, for both
    echo("own", {"--no-share"});
    EXPECT_EQ(connects(), 2);
    // A token of its own (another sign-in) is not the daemon's to stand in for.
    const std::string stored = nlohmann::json::parse(home.ReadConfig()).value("token", "");
    std::string token = stored;
    // Tokens of one second are alike: a new sign-in gets its own in the next.
    for (int i = 0; i < 30 && token == stored; ++i) {
      auto other = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", R"({"email":"ada@example.com"})",
                                        dev.URL() + "/_dev/session"}});
      ASSERT_TRUE(other && other->exit_code == 0);
      token = nlohmann::json::parse(other->out).value("token", "");
      if (token == stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(token, stored);
    auto r = home.Run({"spaces", "exec", kSpace, "--", "echo", "mine"}, {"TARVALE_TOKEN=" + token});
    EXPECT_EQ(r.out, "mine\n") << r.err;
    EXPECT_EQ(connects(), 3);
    daemon.Stop(SIGKILL);
    ASSERT_EQ(::access((home.Path() + "/.tarvale/daemon-share.sock").c_str(), F_OK), 0);
    echo("three");
    EXPECT_EQ(home.Run({"spaces", "push", kSpace, home.Path() + "/up.txt", "up.txt"}).exit_code, 0);
    EXPECT_EQ(home.Run({"spaces", "pull", kSpace, "up.txt", home.Path() + "/down.txt"}).exit_code, 0);
    EXPECT_EQ(ReadFile(home.Path() + "/down.txt").value_or(""), "up");
    EXPECT_EQ(connects(), 6);
  }
  {
    DaemonProcess daemon(home);
    ASSERT_TRUE(daemon.AwaitSharing());
    echo("four");
    EXPECT_EQ(connects(), 7);
    EXPECT_EQ(daemon.Count("shared connection open"), 2);  // one a daemon: they share the log
    // Killed under a running command: the command's connection is gone.
    const std::string begun = data.Path() + "/" + kSpaceID + "/begun";
    auto running = std::async(std::launch::async, [&] {
      return home.Run({"spaces", "exec", kSpace, "--", "echo begun; touch begun; sleep 5; echo late"});
    });
    // The space's files are this machine's: the command has begun once the file is there.
    for (int i = 0; i < 1000 && ::access(begun.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    daemon.Stop(SIGKILL);
    auto r = running.get();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "begun\n");
    EXPECT_THAT(r.err, HasSubstr("Error: run: ssh connection closed"));
  }
  {
    DaemonProcess daemon(home);
    ASSERT_TRUE(daemon.AwaitSharing());
    daemon.Stop(SIGTERM);
    echo("five");
  }
}

INSTANTIATE_TEST_SUITE_P(Connections, RemoteTest, ::testing::Values(Via::kOwn, Via::kDaemon), ViaName);
INSTANTIATE_TEST_SUITE_P(Connections, RemoteFilesTest, ::testing::Values(Via::kOwn, Via::kDaemon), ViaName);

}  // namespace
}  // namespace tarvale::e2e
