// The release executable (scripts/release.sh, named by TARVALE_RELEASE_BIN):
// it needs nothing beyond the C library, runs from an empty directory with
// the daemon inside it, and is what the download service hands to `upgrade`.
#include <cstdlib>
#include <set>
#include <sstream>

#include <gmock/gmock.h>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/e2e/harness.h"
#include "tests/support/temp_dir.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;

// An unset variable and an empty one both give "", on which the tests skip themselves.
std::string ReleaseBin() {
  const char* bin = std::getenv("TARVALE_RELEASE_BIN");
  return bin ? bin : "";
}

// Everything glibc itself consists of; nothing else may be asked for.
const std::set<std::string> kAllowed = {"libc.so.6",       "libm.so.6",   "libpthread.so.0",
                                        "libdl.so.2",      "librt.so.1",  "libresolv.so.2",
                                        "ld-linux-x86-64.so.2", "linux-vdso.so.1"};

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name comes back.
// "/lib64/ld-linux-x86-64.so.2" gives "ld-linux-x86-64.so.2".
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(ReleaseTest, NeedsNothingButTheCLibraryAndRunsFromAnEmptyDirectory) {
  const std::string release = ReleaseBin();
  if (release.empty()) GTEST_SKIP() << "TARVALE_RELEASE_BIN is not set (scripts/release.sh builds it)";
  auto readelf = RunProcess({.argv = {"readelf", "-d", release}});
  ASSERT_TRUE(readelf && readelf->exit_code == 0);
  std::istringstream dynamic(readelf->out);
  int needed = 0;
  for (std::string line; std::getline(dynamic, line);) {
    const auto open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    // 17 is the length of "Shared library: [", so "Shared library: [libc.so.6]" yields
    // "libc.so.6".
    const std::string name = line.substr(open + 17, line.find(']', open) - open - 17);
    ++needed;
    EXPECT_TRUE(kAllowed.count(name)) << "needs " << name;
  }
  // If readelf worded its lines differently, the loop would match nothing and pass without
  // checking a name.
  EXPECT_GT(needed, 0);
  // readelf lists the direct dependencies; ldd also resolves the libraries those pull in.
  auto ldd = RunProcess({.argv = {"ldd", release}});
  ASSERT_TRUE(ldd && ldd->exit_code == 0);
  std::istringstream loaded(ldd->out);
  for (std::string line; std::getline(loaded, line);) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    // The first word may be a bare name, as in "libc.so.6 => ...", or the loader's full path,
    // which BaseName shortens to fit the set.
    EXPECT_TRUE(kAllowed.count(BaseName(name))) << "loads " << line;
  }

  // Alone in an empty directory, with an environment that names no library path.
  testing::TempDir dir("e2e-release-run");
  testing::TempDir home("e2e-release-home");
  const std::string exe = dir.Path() + "/tarvale";
  ASSERT_EQ(RunProcess({.argv = {"cp", release, exe}})->exit_code, 0);
  const std::vector<std::string> env = {"HOME=" + home.Path(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
  auto help = RunProcess({.argv = {exe, "--help"}, .env = env, .dir = dir.Path()});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->exit_code, 0) << help->err;
  EXPECT_THAT(help->out, HasSubstr("Usage:"));
  // The daemon it carries answers under the daemon's name.
  ASSERT_EQ(::symlink(exe.c_str(), (dir.Path() + "/tarvale-daemon").c_str()), 0);
  // It is the same file reached through a link, so the name it is started under is what selects
  // the daemon.
  auto as_daemon = RunProcess({.argv = {dir.Path() + "/tarvale-daemon", "--version"}, .env = env});
  ASSERT_TRUE(as_daemon);
  EXPECT_EQ(as_daemon->exit_code, 0) << as_daemon->err;
  EXPECT_THAT(as_daemon->out, HasSubstr(TARVALE_VERSION_TEXT));
}

TEST(ReleaseTest, TheDownloadServiceServesItAndUpgradeInstallsIt) {
  const std::string release = ReleaseBin();
  if (release.empty()) GTEST_SKIP() << "TARVALE_RELEASE_BIN is not set (scripts/release.sh builds it)";
  // The version is a label handed to the server, and the upgrade message checked below has to
  // repeat it.
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE, "--release-file", release, "--release-version", "0.8.0"});
  Home home;
  const std::string bin = home.Path() + "/bin";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  // The upgrade replaces the executable it runs from, so it works on a copy and the built one
  // stays as it was for other tests.
  ASSERT_EQ(RunProcess({.argv = {"cp", TARVALE_BIN, bin + "/tarvale"}})->exit_code, 0);
  auto up = RunProcess({.argv = {bin + "/tarvale", "upgrade"},
                        .env = home.Env({"TARVALE_DOWNLOAD_BASE_URL=" + dev.URL()}),
                        .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->exit_code, 0) << up->err;
  EXPECT_THAT(up->out, HasSubstr("Upgraded to tarvale 0.8.0"));
  // The two fallbacks differ on purpose: if neither file could be read, the comparison still
  // fails.
  EXPECT_EQ(ReadFile(bin + "/tarvale").value_or("installed"), ReadFile(release).value_or("released"));
  // Running the installed file shows that it kept its execute permission as well as its bytes.
  auto help = RunProcess({.argv = {bin + "/tarvale", "spaces", "--help"}, .env = home.Env()});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->exit_code, 0) << help->err;
  EXPECT_THAT(help->out, HasSubstr("tarvale spaces [command]"));
}

}  // namespace
}  // namespace tarvale::e2e
