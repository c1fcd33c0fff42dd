// Pure pieces of sshfs supervision: its failure reports and the ProxyCommand quoting.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "libs/tunnel/sshfs.h"
#include "libs/base/process.h"

namespace tarvale::tunnel {
namespace {

TEST(MountTest, EarlyExitMessages) {
  auto exited = [](int code) { return code << 8; };  // a wait status
  int killed = SIGKILL;
  struct Case {
    std::string err;
    int status;
    std::string want;
  } cases[] = {
      {"first\n  last words  \n\n \n", exited(1), "sshfs exited (code 1): last words"},
      {"only line", killed, "sshfs exited: only line"},
      {"note\n", exited(0), "sshfs exited: note"},  // no error status: no code
      {"\n \n", killed, "sshfs exited immediately — no stderr output captured"},
      {"", exited(2), "sshfs exited immediately (code 2) with no stderr output"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sshfsEarlyExitError(c.err, c.status).Message(), c.want) << c.err;
  }
  EXPECT_EQ(lastNonBlankLine("a\r\nb\r\n"), "b");
  // After a successful mount there is nothing "immediate" about the end.
  EXPECT_EQ(sshfsExitError("", killed).Message(), "sshfs exited");
  EXPECT_EQ(sshfsExitError("", exited(1)).Message(), "sshfs exited (code 1)");
  EXPECT_EQ(sshfsExitError("lost\n", exited(1)).Message(), "sshfs exited (code 1): lost");
}

TEST(MountTest, ProxyCommandWordsStayOneWordInTheShell) {
  for (std::string word : {"/opt/my tools/tarvale", "it's; rm -rf ~", "$(id) `id` \"q\"", "100%h"}) {
    std::string quoted = shellQuoteForProxyCommand(word);
    // ssh turns "%%" back into "%" before the shell sees the line.
    std::string expanded;
    for (size_t i = 0; i < quoted.size(); ++i) {
      expanded += quoted[i];
      if (quoted[i] == '%' && i + 1 < quoted.size() && quoted[i + 1] == '%') ++i;
    }
    auto r = RunProcess({.argv = {"sh", "-c", "printf '%s|' " + expanded}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, word + "|");
  }
}

}  // namespace
}  // namespace tarvale::tunnel
