// `tarvale upgrade` against the development server's download service, on a
// copy of the client that the upgrade really replaces.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "tests/support/temp_dir.h"
#include "tests/e2e/harness.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;

class UpgradeTest : public ::testing::Test {
 protected:
  UpgradeTest() : dev_(Args()) {}
  std::vector<std::string> Args() {
    // A real executable for this machine that answers `version` (the
    // client itself is beyond what a download may weigh in a debug build).
    release_ = release_dir_.Path() + "/tarvale-0.8.0";
    release_bytes_ = ReadFile("/bin/true").value_or("") + "\nrelease 0.8.0\n";
    (void)WriteFileAtomic(release_, release_bytes_, 0644);
    return {"--fixture", TARVALE_DEMO_FIXTURE, "--release-file", release_, "--release-version", "0.8.0"};
  }
  void SetUp() override {
    bin_ = home_.Path() + "/bin";
    ASSERT_TRUE(MkdirAll(bin_, 0755));
    ASSERT_EQ(RunProcess({.argv = {"cp", TARVALE_BIN, bin_ + "/tarvale"}})->exit_code, 0);
  }
  ProcessResult Upgrade(std::vector<std::string> args, const std::string& exe = "") {
    args.insert(args.begin(), {exe.empty() ? bin_ + "/tarvale" : exe, "upgrade"});
    auto r = RunProcess({.argv = args, .env = home_.Env({"TARVALE_DOWNLOAD_BASE_URL=" + dev_.URL()}),
                         .timeout = std::chrono::seconds(60)});
    return r ? *r : ProcessResult{};
  }
  // Still the client it was copied from. Compared on disk: copies of a
  // client built with debug information would weigh on every later test's
  // memory figures.
  static bool Unchanged(const std::string& path) {
    auto r = RunProcess({.argv = {"cmp", "-s", path, TARVALE_BIN}});
    return r && r->exit_code == 0;
  }
  void Scenario(const std::string& json) {
    auto r = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", json, dev_.URL() + "/_dev/scenario"}});
    ASSERT_TRUE(r && r->exit_code == 0) << json;
  }
  // The paths (with the queries of downloads) the server received, one per line.
  std::string Requests() {
    auto r = RunProcess({.argv = {"curl", "-sf", dev_.URL() + "/_dev/requests"}});
    std::string out;
    for (const auto& req : nlohmann::json::parse(r ? r->out : "[]", nullptr, false)) out += req.value("path", "") + "\n";
    return out;
  }

  testing::TempDir release_dir_{"e2e-release"};
  std::string release_, release_bytes_;
  DevServerProcess dev_;
  Home home_;
  std::string bin_;
};

TEST_F(UpgradeTest, CheckThenUpgradeThroughALink) {
  auto check = Upgrade({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("Update available: " + std::string(TARVALE_VERSION_TEXT) + " → 0.8.0"));
  EXPECT_TRUE(Unchanged(bin_ + "/tarvale"));
  // Logged out: no API request, no serverApi in the query.
  EXPECT_THAT(Requests(), HasSubstr("/downloads/cli/check?arch=amd64&current=" + std::string(TARVALE_VERSION_TEXT) +
                                    "&os=linux\n"));
  EXPECT_THAT(Requests(), ::testing::Not(HasSubstr("/api/version")));

  home_.LoginAs(dev_, "ada@example.com");
  const std::string link = home_.Path() + "/tarvale-link";
  ASSERT_EQ(::symlink((bin_ + "/tarvale").c_str(), link.c_str()), 0);
  auto up = Upgrade({}, link);
  EXPECT_EQ(up.exit_code, 0) << up.err;
  EXPECT_THAT(up.out, HasSubstr("Upgraded to tarvale 0.8.0"));
  EXPECT_THAT(Requests(), HasSubstr("&os=linux&serverApi=1\n"));
  EXPECT_THAT(Requests(), HasSubstr("/downloads/cli/latest/linux/amd64?serverApi=1\n"));
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link stays; its target is new
  ASSERT_EQ(::stat((bin_ + "/tarvale").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(ReadFile(bin_ + "/tarvale").value_or("") == release_bytes_);
  EXPECT_EQ(RunProcess({.argv = {bin_ + "/tarvale", "version"}, .env = home_.Env()})->exit_code, 0);
  EXPECT_EQ(RunProcess({.argv = {"ls", "-A", bin_}})->out, "tarvale\n");  // no temporary left
}

// A matching digest proves only that the bytes are the announced ones: a
// page, a script, another machine's build or a program that does not answer
// `version` is not installed, and the message says why.
TEST_F(UpgradeTest, OnlyAClientForThisMachineThatRunsIsInstalled) {
  std::string other_machine = release_bytes_;
  other_machine[18] = static_cast<char>(0xF3);  // e_machine: RISC-V
  other_machine[19] = 0;
  const std::string not_elf =
      "Error: installing update: the download is not an executable for this machine — keeping the installed client\n";
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"a web page", "<!doctype html><html><body>Moved</body></html>", not_elf},
      {"a script", "#!/bin/sh\necho tarvale 0.8.0\n", not_elf},
      {"another machine's build", other_machine, not_elf},
      {"a program that fails", ReadFile("/bin/false").value_or(""),
       "Error: installing update: the downloaded client does not run (exit status 1) — keeping the installed "
       "client\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(release_, c.bytes, 0644));
    auto r = Upgrade({});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.error) << c.name;
    EXPECT_TRUE(Unchanged(bin_ + "/tarvale")) << c.name;
    EXPECT_EQ(RunProcess({.argv = {"ls", "-A", bin_}})->out, "tarvale\n") << c.name;
  }
}

TEST_F(UpgradeTest, TheServicesVersionTextCannotDriveTheTerminal) {
  Scenario(R"({"release_version":"0.8.0\u001b]52;c;cHduZWQ=\u0007"})");
  auto check = Upgrade({"--check"});
  EXPECT_THAT(check.out, HasSubstr(" → 0.8.0\uFFFD]52;c;cHduZWQ=\uFFFD\n"));
  auto up = Upgrade({});
  EXPECT_EQ(up.exit_code, 0) << up.err;
  EXPECT_THAT(up.out, HasSubstr("Upgraded to tarvale 0.8.0\uFFFD]52;c;cHduZWQ=\uFFFD\n"));
  for (const auto& text : {check.out, check.err, up.out, up.err}) EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(UpgradeTest, EveryFailureLeavesTheInstalledFileAlone) {
  struct Case {
    std::string fault, error;
  } cases[] = {
      {"error", "Error: checking for updates: unsupported platform for this channel\n"},
      {"unavailable", "Error: checking for updates: server returned 503\n"},
      {"wrong_digest", "Error: checksum mismatch (want "},
      {"upper_digest", "Error: checksum mismatch (want "},
      {"truncated", "Error: checksum mismatch (want "},
      {"empty_digest", "Error: the download service announced no checksum — refusing to install an unverified "
                       "update\n"},
  };
  for (const auto& c : cases) {
    Scenario(R"({"download_fault":")" + c.fault + R"("})");
    auto r = Upgrade({});
    EXPECT_EQ(r.exit_code, 1) << c.fault;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << c.fault;
    EXPECT_TRUE(Unchanged(bin_ + "/tarvale")) << c.fault;
  }
  // --check never downloads, so an unverifiable download does not matter there.
  EXPECT_EQ(Upgrade({"--check"}).exit_code, 0);

  Scenario(R"({"download_fault":"","release_version":")" + std::string(TARVALE_VERSION_TEXT) + R"("})");
  auto latest = Upgrade({});
  EXPECT_EQ(latest.exit_code, 0);
  EXPECT_THAT(latest.out,
              HasSubstr("tarvale " + std::string(TARVALE_VERSION_TEXT) + " is already the latest compatible version"));
  EXPECT_THAT(latest.out, ::testing::Not(HasSubstr("Update available")));
  // An empty base is no base: the build's public address is used (and is not reachable here).
  auto r = RunProcess({.argv = {bin_ + "/tarvale", "upgrade", "--check"},
                       .env = home_.Env({"TARVALE_DOWNLOAD_BASE_URL="}), .timeout = std::chrono::seconds(60)});
  EXPECT_THAT(r->err, HasSubstr("Error: checking for updates: "));
}

// A directory the user cannot write to: nothing changes, and the message
// says what to do. Root writes anywhere, so the client runs as nobody.
TEST_F(UpgradeTest, AnUnwritableDirectoryAsksForSudo) {
  if (::geteuid() != 0 || LookPath("setpriv").empty()) GTEST_SKIP() << "needs root to become another user";
  testing::TempDir root_dir("e2e-ro");
  testing::TempDir nobody_home("e2e-nobody");
  ASSERT_EQ(::chmod(root_dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(nobody_home.Path().c_str(), 0777), 0);
  const std::string exe = root_dir.Path() + "/tarvale";
  ASSERT_EQ(RunProcess({.argv = {"cp", TARVALE_BIN, exe}})->exit_code, 0);
  auto r = RunProcess({.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe, "upgrade"},
                       .env = std::vector<std::string>{"HOME=" + nobody_home.Path(), "PATH=/usr/bin:/bin",
                                                       "NO_COLOR=1", "TARVALE_DOWNLOAD_BASE_URL=" + dev_.URL()},
                       .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_THAT(r->err, HasSubstr("Error: installing update: cannot write to " + root_dir.Path() + " (try sudo): "));
  EXPECT_TRUE(Unchanged(exe));
}

}  // namespace
}  // namespace tarvale::e2e
