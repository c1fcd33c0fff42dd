// The files the daemon commands write: the systemd unit and the extracted
// daemon executable.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "apps/cli/daemonctl/service.h"
#include "apps/cli/daemonembed/daemonembed.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/support/temp_dir.h"

namespace tarvale::commands {
namespace {

using ::testing::HasSubstr;

TEST(SystemdUnitTest, ValuesAreQuotedAndEscapedOnlyWhenTheyNeedIt) {
  struct Case {
    std::string exe, path, log;
    std::string exec_line, env_line, out_line;
  } cases[] = {
      {"/usr/bin/tarvale-daemon", "/usr/bin:/bin", "/home/u/.tarvale/daemon.log",
       "ExecStart=/usr/bin/tarvale-daemon", "Environment=PATH=/usr/bin:/bin",
       "StandardOutput=append:/home/u/.tarvale/daemon.log"},
      {"/opt/my apps/tarvale-daemon", "/a b:/c", "/home/u/.tarvale/daemon.log",
       "ExecStart=\"/opt/my apps/tarvale-daemon\"", "Environment=\"PATH=/a b:/c\"",
       "StandardOutput=append:/home/u/.tarvale/daemon.log"},
      // "%" is a specifier everywhere, "$" a variable in ExecStart=, quotes and
      // backslashes are escapes inside quotes.
      {"/x/100%\"q\\$d/tarvale-daemon", "/p%h", "/home/50%/daemon.log",
       "ExecStart=\"/x/100%%\\\"q\\\\$$d/tarvale-daemon\"", "Environment=PATH=/p%%h",
       "StandardOutput=append:/home/50%%/daemon.log"},
  };
  for (const auto& c : cases) {
    auto unit = daemonctl::RenderSystemdUnit(c.exe, c.path, c.log);
    ASSERT_TRUE(unit) << c.exe;
    EXPECT_THAT(*unit, HasSubstr("\n" + c.exec_line + "\n")) << c.exe;
    EXPECT_THAT(*unit, HasSubstr("\n" + c.env_line + "\n")) << c.exe;
    EXPECT_THAT(*unit, HasSubstr("\n" + c.out_line + "\n")) << c.exe;
  }
  // A line break would smuggle in directives of its own.
  EXPECT_FALSE(daemonctl::RenderSystemdUnit("/x\nExecStartPre=/bin/evil", "/usr/bin", "/l"));
  EXPECT_FALSE(daemonctl::RenderSystemdUnit("/x", "/usr/bin\n[Service]", "/l"));
}

TEST(DaemonEmbedTest, ExtractWritesBesideTheClientOrFallsBack) {
  testing::TempDir dir("embed");
  const std::string blob = dir.Path() + "/blob";
  ASSERT_TRUE(WriteFileAtomic(blob, std::string(300000, 'x') + "end", 0644));
  ASSERT_TRUE(MkdirAll(dir.Path() + "/bin", 0755));

  auto beside = daemonembed::extractTo(dir.Path() + "/bin/tarvale", dir.Path() + "/state", blob);
  ASSERT_TRUE(beside) << beside.error().Message();
  EXPECT_EQ(*beside, dir.Path() + "/bin/tarvale-daemon");
  EXPECT_EQ(ReadFile(*beside).value_or(""), ReadFile(blob).value_or("?"));
  struct stat st{};
  ASSERT_EQ(::stat(beside->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The client's directory cannot take the file (here: it does not exist).
  auto fallback = daemonembed::extractTo(dir.Path() + "/gone/tarvale", dir.Path() + "/state", blob);
  ASSERT_TRUE(fallback) << fallback.error().Message();
  EXPECT_EQ(*fallback, dir.Path() + "/state/tarvale-daemon");
  ASSERT_EQ(::stat((dir.Path() + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto no_home = daemonembed::extractTo(dir.Path() + "/gone/tarvale", Fail(Error("$HOME is not defined")), blob);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().Message(), "locate home directory: $HOME is not defined");
}

// Several clients (an editor starting many `spaces proxy`) extract at once:
// each writes its own temporary file, so the result is always whole.
TEST(DaemonEmbedTest, ConcurrentExtractionsNeverMix) {
  testing::TempDir dir("embed");
  const std::string blob = dir.Path() + "/blob";
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFileAtomic(blob, bytes, 0644));
  std::vector<std::jthread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 5; ++j) (void)daemonembed::extractTo(dir.Path() + "/tarvale", dir.Path() + "/s", blob);
    });
  }
  clients.clear();
  EXPECT_EQ(ReadFile(dir.Path() + "/tarvale-daemon").value_or(""), bytes);
  auto entries = RunProcess({.argv = {"ls", "-A", dir.Path()}});
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->out, "blob\ntarvale-daemon\n");  // no temporary file left behind
}

}  // namespace
}  // namespace tarvale::commands
