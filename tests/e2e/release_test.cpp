// The release executables (scripts/release.sh and scripts/release-arm64.sh,
// named by TARVALE_RELEASE_BIN and TARVALE_RELEASE_BIN_ARM64): static, so
// they start where there is no C library at all; the arm64 one runs under
// qemu's user-mode emulation; the download service hands each platform its
// own to `upgrade`.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/net_helpers.h"
#include "tests/e2e/pty.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string AmdRelease() { return EnvOr("TARVALE_RELEASE_BIN"); }
std::string ArmRelease() { return EnvOr("TARVALE_RELEASE_BIN_ARM64"); }

ProcessResult Exec(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  auto r = RunProcess({.argv = std::move(argv), .env = std::move(env), .timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : ProcessResult{};
}

TEST(ReleaseTest, EveryPlatformsExecutableIsStatic) {
  if (AmdRelease().empty()) GTEST_SKIP() << "TARVALE_RELEASE_BIN is not set (scripts/release.sh builds it)";
  std::vector<std::pair<std::string, std::string>> builds = {{AmdRelease(), "x86-64"}};
  if (!ArmRelease().empty()) builds.emplace_back(ArmRelease(), "ARM aarch64");
  for (const auto& [path, machine] : builds) {
    SCOPED_TRACE(path);
    EXPECT_THAT(Exec({"file", "-b", path}).out, HasSubstr(machine + ", version 1 (GNU/Linux), statically linked"));
    const auto dynamic = Exec({"readelf", "-d", path});
    EXPECT_THAT(dynamic.out, HasSubstr("There is no dynamic section"));
    EXPECT_THAT(dynamic.out, Not(HasSubstr("NEEDED")));
    const auto headers = Exec({"readelf", "-l", "-W", path});
    EXPECT_THAT(headers.out, HasSubstr("LOAD"));
    EXPECT_THAT(headers.out, Not(HasSubstr("INTERP")));
  }
}

// A root that holds no C library, no loader and no /etc/passwd: only the
// executable, /tmp, /dev, /proc, the CA bundle and /etc/hosts, plus the
// test's own home and session bus. The network is shared, so the
// development server on loopback is reached as from outside.
class NoLibcSandbox {
 public:
  NoLibcSandbox(const std::string& exe, const std::string& home) : home_(home) {
    args_ = {"bwrap", "--die-with-parent", "--ro-bind", exe, "/app/tarvale", "--symlink", "tarvale",
             "/app/tarvale-daemon", "--tmpfs", "/tmp", "--dev", "/dev", "--proc", "/proc",
             "--ro-bind", "/etc/hosts", "/etc/hosts", "--bind", home, home};
    for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt"}) {
      if (::access(bundle, R_OK) == 0) args_.insert(args_.end(), {"--ro-bind", bundle, bundle});
    }
  }
  // A socket of the host's (the session bus) where the sandbox sees it.
  void Share(const std::string& path) { args_.insert(args_.end(), {"--bind", path, path}); }
  std::vector<std::string> Command(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                   const std::string& name = "/app/tarvale") const {
    std::vector<std::string> argv = args_;
    argv.insert(argv.end(), {"--clearenv", "--setenv", "HOME", home_, "--setenv", "PATH", "/app", "--setenv",
                             "NO_COLOR", "1"});
    for (const auto& e : env) {
      const auto eq = e.find('=');
      argv.insert(argv.end(), {"--setenv", e.substr(0, eq), e.substr(eq + 1)});
    }
    argv.push_back(name);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  ProcessResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    return Exec(Command(args, env));
  }

 private:
  std::string home_;
  std::vector<std::string> args_;
};

bool SandboxWorks() {
  auto r = RunProcess({.argv = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "true"}});
  return r && r->exit_code == 0;
}

class StaticReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AmdRelease().empty()) GTEST_SKIP() << "TARVALE_RELEASE_BIN is not set (scripts/release.sh builds it)";
    if (!SandboxWorks()) GTEST_SKIP() << "bubblewrap cannot make a sandbox here";
    home_.LoginAs(dev_, "ada@example.com");
  }
  testing::TempDir data_{"e2e-data"};
  DevServerProcess dev_{{"--fixture", TARVALE_DEMO_FIXTURE, "--data-dir", data_.Path()}};
  Home home_;
};

TEST_F(StaticReleaseTest, RunsEndToEndWhereThereIsNoCLibrary) {
  // The sandbox really has nothing to load: a dynamic program does not start in it.
  EXPECT_NE(NoLibcSandbox("/bin/ls", home_.Path()).Run({}).exit_code, 0) << "the sandbox holds a C library";
  NoLibcSandbox box(AmdRelease(), home_.Path());

  auto help = box.Run({"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("Usage:"));
  auto version = box.Run({"version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr("CLI       " TARVALE_VERSION_TEXT));
  EXPECT_THAT(version.out, HasSubstr(dev_.URL()));
  // Through the gateway: the service by name lookup ("localhost" in the
  // files service), a fresh key, SSH over the WebSocket, the remote status.
  auto exec = box.Run({"spaces", "exec", kSpace, "--", "echo in the space; exit 3"});
  EXPECT_EQ(exec.exit_code, 3) << exec.err;
  EXPECT_EQ(exec.out, "in the space\n");
}

// Started under the daemon's name, the executable is the daemon: a space it
// tracks becoming ready reaches a notification service on the session bus.
TEST_F(StaticReleaseTest, AsTheDaemonItNotifiesThroughTheSessionBus) {
  testing::SessionBus bus(TARVALE_NOTIFY_LISTENER);
  ASSERT_TRUE(bus.ok());
  const std::string address = bus.address();
  const auto start = address.find("unix:path="), end = address.find(',', start);
  ASSERT_NE(start, std::string::npos) << address;
  NoLibcSandbox box(AmdRelease(), home_.Path());
  box.Share(address.substr(start + 10, end - start - 10));
  const std::string dir = home_.Path() + "/.tarvale";
  int log = ::open((dir + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto daemon = StartProcess({.argv = box.Command({}, {"DBUS_SESSION_BUS_ADDRESS=" + address}, "/app/tarvale-daemon"),
                              .capture_output = false, .stdout_fd = log, .stderr_fd = log});
  ::close(log);
  ASSERT_TRUE(daemon);
  auto call = [&](const std::string& method, const std::string& path) {
    return Exec({"curl", "-sS", "--max-time", "15", "-o", "/dev/null", "-w", "%{http_code}", "-X", method,
                     "--unix-socket", dir + "/daemon.sock", "http://daemon" + path});
  };
  auto state = [&](const std::string& s) {
    const std::string body = R"({"space_states":{")" + std::string(kSpaceID) + R"(":")" + s + R"("}})";
    EXPECT_EQ(Exec({"curl", "-sf", "-X", "POST", "-d", body, dev_.URL() + "/_dev/scenario"}).exit_code, 0);
  };
  EXPECT_TRUE(Eventually([&] { return call("GET", "/status").out == "200"; }, std::chrono::seconds(10)))
      << ReadFile(dir + "/daemon.log").value_or("");
  state("bootstrapping");
  EXPECT_EQ(call("POST", std::string("/sessions/") + kSpaceID + "/track").out, "204");
  state("ready");
  EXPECT_TRUE(Eventually([&] { return bus.Seen() == "Tarvale|api-refactor is ready|\n"; }, std::chrono::seconds(20)))
      << bus.Seen() << ReadFile(dir + "/daemon.log").value_or("");
  ::kill(*daemon, SIGTERM);  // bubblewrap's end takes the daemon with it
  ::waitpid(*daemon, nullptr, 0);
}

// Runs argv with linux/arm64 executables handed to qemu by the kernel, the
// way a machine with binfmt support does: a binfmt_misc instance of a private
// user namespace, so nothing outside the test sees the registration and the
// emulated client's own children (upgrade's check of the download) run too.
std::vector<std::string> UnderBinfmt(const std::vector<std::string>& argv) {
  static const std::string kRegister =
      ":tarvale-qemu-aarch64:M::"
      "\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\xb7\\x00:"
      "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:"
      "/usr/bin/qemu-aarch64-static:F";
  std::vector<std::string> cmd = {
      "unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
      "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && printf '%s' \"$0\" "
      ">/proc/sys/fs/binfmt_misc/register && shift && exec \"$@\"",
      kRegister, "-"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

// Kernels before 6.7 have no binfmt_misc per user namespace: there the
// emulator is called by name, which serves everything but a child the
// emulated program starts itself.
bool PrivateBinfmtWorks() {
  static const bool works = [] {
    auto r = RunProcess({.argv = UnderBinfmt({ArmRelease(), "--version"}), .env = std::vector<std::string>{"HOME=/"}});
    return r && r->exit_code == 0;
  }();
  return works;
}

std::vector<std::string> UnderArm64Emulation(std::vector<std::string> argv) {
  if (PrivateBinfmtWorks()) return UnderBinfmt(argv);
  argv.insert(argv.begin(), "/usr/bin/qemu-aarch64-static");
  return argv;
}

class Arm64ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ArmRelease().empty()) GTEST_SKIP() << "TARVALE_RELEASE_BIN_ARM64 is not set (scripts/release-arm64.sh builds it)";
    ASSERT_EQ(::access("/usr/bin/qemu-aarch64-static", X_OK), 0) << "scripts/setup.sh --arm64 installs qemu";
    auto probe = RunProcess({.argv = UnderArm64Emulation({ArmRelease(), "--help"}), .env = home_.Env()});
    ASSERT_TRUE(probe && probe->exit_code == 0)
        << "cannot run arm64 executables under emulation: " << (probe ? probe->err : probe.error().Message());
  }
  ProcessResult Arm(const std::vector<std::string>& args, const std::string& exe) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(UnderArm64Emulation(argv), home_.Env());
  }
  testing::TempDir data_{"e2e-data"};
  Home home_;
};

TEST_F(Arm64ReleaseTest, RunsEndToEndUnderEmulation) {
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE, "--data-dir", data_.Path()});
  home_.LoginAs(dev, "ada@example.com");
  auto help = Arm({"--help"}, ArmRelease());
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("Usage:"));
  auto version = Arm({"version"}, ArmRelease());
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr(dev.URL()));
  // The space runs on this machine: its answer is the host's processor.
  auto exec = Arm({"spaces", "exec", kSpace, "--", "uname", "-m"}, ArmRelease());
  EXPECT_EQ(exec.exit_code, 0) << exec.err;
  EXPECT_EQ(exec.out, Exec({"uname", "-m"}).out);
}

// The arm64 client's interactive shell in a space of another processor: its
// holder cannot run there, so the plain shell opens and one line says why.
TEST_F(Arm64ReleaseTest, TheHolderOfAnotherProcessorFallsBackToThePlainShell) {
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE, "--data-dir", data_.Path()});
  home_.LoginAs(dev, "ada@example.com");
  auto argv = UnderArm64Emulation({ArmRelease(), "spaces", "connect", kSpace});
  argv[0] = LookPath(argv[0]);  // the terminal's program is started by path
  auto r = RunInPty(argv,
                    home_.Env({"TERM=dumb"}),
                    {{"Connecting →", "echo held=${TARVALE_SESSION:-no}\r"}, {"held=no", "exit\r"}},
                    std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  std::string machine = Exec({"uname", "-m"}).out;
  machine = machine.substr(0, machine.find('\n'));
  EXPECT_THAT(r.screen, HasSubstr("processor is " + machine +
                                  ", this client is for arm64 — this shell ends if the connection drops"));
  EXPECT_THAT(r.screen, HasSubstr("Session closed."));
}

// Each platform's client asks for its own platform and installs what the
// download service has for it, not another platform's file.
TEST(UpgradePlatformTest, EachPlatformInstallsItsOwnExecutable) {
  if (AmdRelease().empty()) GTEST_SKIP() << "TARVALE_RELEASE_BIN is not set (scripts/release.sh builds it)";
  std::vector<std::string> serve = {"--fixture", TARVALE_DEMO_FIXTURE, "--release-version", "0.8.0",
                                    "--release-file", "amd64=" + AmdRelease()};
  if (!ArmRelease().empty()) serve.insert(serve.end(), {"--release-file", "arm64=" + ArmRelease()});
  DevServerProcess dev(serve);
  struct Case {
    std::string platform, installed, served;
    bool emulated;
  };
  std::vector<Case> cases = {{"amd64", TARVALE_BIN, AmdRelease(), false}};
  if (!ArmRelease().empty()) cases.push_back({"arm64", ArmRelease(), ArmRelease(), true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    Home home;
    const std::string bin = home.Path() + "/bin/tarvale";
    ASSERT_TRUE(MkdirAll(home.Path() + "/bin", 0755));
    // The installed client differs from the served one by a trailer, which
    // an ELF loader ignores.
    auto bytes = ReadFile(c.installed);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(WriteFileAtomic(bin, *bytes + "installed-before", 0755));
    std::vector<std::string> argv = {bin, "upgrade"};
    if (c.emulated && !PrivateBinfmtWorks()) {
      ADD_FAILURE() << "no private binfmt_misc here, so upgrade's check of the arm64 download cannot run";
      continue;
    }
    if (c.emulated) argv = UnderBinfmt(argv);
    auto up = RunProcess({.argv = argv,
                          .env = home.Env({"TARVALE_DOWNLOAD_BASE_URL=" + dev.URL()}),
                          .timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->exit_code, 0) << up->err;
    EXPECT_THAT(up->out, HasSubstr("Upgraded to tarvale 0.8.0"));
    EXPECT_EQ(Exec({"cmp", bin, c.served}).exit_code, 0) << "the installed file is not linux/" << c.platform << "'s";
  }
  std::vector<std::string> paths;
  for (const auto& r : nlohmann::json::parse(Exec({"curl", "-sf", dev.URL() + "/_dev/requests"}).out)) {
    paths.push_back(r.value("path", ""));
  }
  std::vector<std::string> want = {"/downloads/cli/check?arch=amd64&current=0.7.0&os=linux",
                                   "/downloads/cli/latest/linux/amd64?"};
  if (!ArmRelease().empty()) {
    want.insert(want.end(),
                {"/downloads/cli/check?arch=arm64&current=0.7.0&os=linux", "/downloads/cli/latest/linux/arm64?"});
  }
  EXPECT_EQ(paths, want);
}

}  // namespace
}  // namespace tarvale::e2e
