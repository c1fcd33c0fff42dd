// `tarvale completions`: set-up of the start-up files, and completion in real
// bash, zsh and fish shells that load what set-up wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/support/temp_dir.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pty.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Cuts the client's path at its last slash, so /a/b/tarvale gives /a/b. Env() puts the result
// first on PATH, because the start-up lines call the client by its bare name. A path without a
// slash comes back whole, since rfind then gives npos.
std::string BinDir() {
  const std::string bin = TARVALE_BIN;
  return bin.substr(0, bin.rfind('/'));
}

// googletest builds a new fixture object per test, so home_ is new each time and a start-up file
// written by one test does not count as installed in the next.
class CompletionsSetupTest : public ::testing::Test {
 protected:
  // A failed read gives "<missing>", which lets a test tell a file that is not there from one that
  // is empty.
  std::string File(const std::string& name) const { return ReadFile(home_.Path() + "/" + name).value_or("<missing>"); }
  // A failed ASSERT in here returns from Write alone. The failure is recorded, but the calling
  // test goes on.
  void Write(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/" + name, text, 0644));
  }
  // Names the shell outright, so detection through $SHELL plays no part. Tests of the detection
  // call home_.Run themselves.
  ProcessResult Setup(const std::string& shell, bool dry_run = false) const {
    std::vector<std::string> args = {"completions", "setup", "--shell", shell};
    if (dry_run) args.push_back("--dry-run");
    return home_.Run(args);
  }
  Home home_;
};

TEST_F(CompletionsSetupTest, ZshAppendsOnceAfterAMissingFinalLineFeed) {
  // The text ends without a line feed, so set-up has to add one before its own line. Without it
  // the file would hold `export EDITOR=visource <(...)`, and neither command would work.
  Write(".zshrc", "export EDITOR=vi");
  // Set-up takes the shell name in any case, while `completions generate ZSH` is refused further
  // down.
  auto first = Setup("ZSH");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string rc = home_.Path() + "/.zshrc";
  EXPECT_EQ(first.out, "installed completions in " + rc + "\nrun: source " + rc + "\n");
  // The second run has to recognise the line left by the first. The content check below would
  // otherwise see the source line twice.
  auto second = Setup("zsh");
  EXPECT_EQ(second.out, "completions already installed in " + rc + "\n");
  EXPECT_EQ(File(".zshrc"), "export EDITOR=vi\nsource <(tarvale completions generate zsh)\n");
  struct stat st {};
  ASSERT_EQ(::stat(rc.c_str(), &st), 0);
  // Appending must keep the mode that Write gave the file. The mask drops the file-type bits that
  // st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CompletionsSetupTest, BashPrefersBashrcAndAMentionCountsAsInstalled) {
  // There is no source line here, just the words `tarvale completions` in a comment, and that is
  // enough for set-up to leave the file alone.
  Write(".bashrc", "# tarvale completions: added by hand\n");
  auto r = Setup("bash");
  EXPECT_EQ(r.out, "completions already installed in " + home_.Path() + "/.bashrc\n");
  EXPECT_EQ(File(".bashrc"), "# tarvale completions: added by hand\n");
  EXPECT_EQ(File(".bash_profile"), "<missing>");
}

TEST_F(CompletionsSetupTest, BashAppendsToAnExistingBashProfileAsItIs) {
  // With no .bashrc in the home, set-up turns to .bash_profile. Because that file is already
  // there, it gets the source line alone, without the `. ~/.profile` line that a newly made one
  // starts with.
  Write(".bash_profile", "PATH=$HOME/bin:$PATH\n");
  ASSERT_EQ(Setup("bash").exit_code, 0);
  EXPECT_EQ(File(".bash_profile"), "PATH=$HOME/bin:$PATH\nsource <(tarvale completions generate bash)\n");
}

TEST_F(CompletionsSetupTest, DryRunsWriteNothing) {
  Write(".zshrc", "x\n");
  const std::string rc = home_.Path() + "/.zshrc";
  EXPECT_EQ(Setup("zsh", true).out,
            "[dry-run] would append to " + rc + ":\n  source <(tarvale completions generate zsh)\n");
  EXPECT_EQ(File(".zshrc"), "x\n");
  const std::string fish = home_.Path() + "/.config/fish/completions/tarvale.fish";
  EXPECT_EQ(Setup("fish", true).out,
            "[dry-run] would write to " + fish + ":\n  tarvale completions generate fish | source\n");
  EXPECT_EQ(File(".config/fish/completions/tarvale.fish"), "<missing>");
  // Neither bash file exists at this point. A real run would create .bash_profile, so the dry run
  // must neither claim an install nor leave that file behind.
  EXPECT_EQ(Setup("bash", true).out.find("installed"), std::string::npos);
  EXPECT_EQ(File(".bash_profile"), "<missing>");
  // With the line already in place, a dry run gives the same answer as a real run instead of
  // announcing an append.
  Write(".zshrc", "source <(tarvale completions generate zsh)\n");
  EXPECT_EQ(Setup("zsh", true).out, "completions already installed in " + rc + "\n");
}

TEST_F(CompletionsSetupTest, FishReplacesAFileWithoutTheMarker) {
  ASSERT_TRUE(MkdirAll(home_.Path() + "/.config/fish/completions", 0755));
  // This text names tarvale but lacks the words `tarvale completions`, so it does not count as
  // installed. Fish's file holds nothing but the completion, so it is replaced whole, where the
  // bash and zsh files are appended to.
  Write(".config/fish/completions/tarvale.fish", "complete -c tarvale -a stale\n");
  // No --shell is passed, so the shell is taken from the last part of $SHELL: /usr/bin/fish gives
  // fish.
  auto r = home_.Run({"completions", "setup"}, {"SHELL=/usr/bin/fish"});
  const std::string fish = home_.Path() + "/.config/fish/completions/tarvale.fish";
  EXPECT_EQ(r.out, "installed completions in " + fish + "\nfish will pick these up automatically in new sessions\n");
  EXPECT_EQ(File(".config/fish/completions/tarvale.fish"), "tarvale completions generate fish | source\n");
}

TEST_F(CompletionsSetupTest, ShellsAndArgumentsThatAreRefused) {
  // One command line with its extra environment and what it must produce. out is compared whole,
  // but err is only searched for, so an empty err matches any error text and does not prove that
  // there was none.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string out, err;
  };
  const std::string unsupported_sh = "Error: unsupported shell \"sh\"; supported: zsh, bash, fish, powershell\n";
  // Rows with an empty env expect this text, so Home::Run must not pass on the SHELL of whoever
  // runs the tests.
  const std::string no_shell = "Error: cannot detect shell: $SHELL is not set; use --shell to specify\n";
  // A refused name is quoted as it was typed, so "Tcsh" keeps its capital. pwsh is taken as
  // another name for powershell, and its row exits with 0 because printing the manual steps counts
  // as success.
  const Case cases[] = {
      {{"completions", "setup"}, {"SHELL=/bin/sh"}, 1, "", unsupported_sh},
      {{"completions", "setup"}, {}, 1, "", no_shell},
      {{"completions", "generate"}, {}, 1, "", no_shell},
      {{"completions", "generate", "ZSH"}, {}, 1, "",
       "Error: unsupported shell \"ZSH\"; supported: zsh, bash, fish, powershell\n"},
      {{"completions", "generate", "bash", "zsh"}, {}, 1, "", "Error: accepts at most 1 arg(s), received 2\n"},
      {{"completions", "setup", "--shell", "Tcsh"}, {}, 1, "",
       "Error: unsupported shell \"Tcsh\"; supported: zsh, bash, fish, powershell\n"},
      {{"completions", "setup", "--shell", "pwsh", "--dry-run"}, {}, 0,
       "PowerShell auto-setup is not supported due to profile path variability across PS versions.\n"
       "To install completions manually, add this line to your PowerShell profile ($PROFILE):\n\n"
       "  Invoke-Expression (& tarvale completions generate powershell | Out-String)\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = home_.Run(c.args, c.env);
    // The last argument labels a failing row. A row's args must not be empty, since back() on an
    // empty vector is undefined.
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args.back();
  }
  // The rows share one home, so a single check after the loop covers them: three absent files join
  // into three markers.
  EXPECT_EQ(File(".zshrc") + File(".bashrc") + File(".bash_profile"), "<missing><missing><missing>");
  auto ps = home_.Run({"completions", "generate", "pwsh"});
  EXPECT_THAT(ps.out, HasSubstr("Register-ArgumentCompleter -CommandName 'tarvale'"));
}

TEST_F(CompletionsSetupTest, AnUnreadableStartupFileIsReportedAndLeftAlone) {
  Write(".zshrc", "secret\n");
  const std::string rc = home_.Path() + "/.zshrc";
  // Mode 0 takes the read permission from the owner too, so the client's read fails unless it runs
  // as root.
  ASSERT_EQ(::chmod(rc.c_str(), 0), 0);
  std::vector<std::string> argv = {TARVALE_BIN, "completions", "setup", "--shell", "zsh"};
  // Holds a copy of the client for the root case, because the user it is switched to may be unable
  // to reach the directory of TARVALE_BIN.
  testing::TempDir bin_dir("e2e-bin");
  if (::geteuid() == 0) {
    // Root reads any file, so the client runs as nobody.
    if (LookPath("setpriv").empty()) GTEST_SKIP() << "needs setpriv to become another user";
    // The other user has to enter both directories: 0755 lets it run the copy, and 0777 lets it
    // also write in the home. That leaves the mode of .zshrc as the obstacle under test.
    ASSERT_EQ(::chmod(bin_dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home_.Path().c_str(), 0777), 0);
    ASSERT_EQ(RunProcess({.argv = {"cp", TARVALE_BIN, bin_dir.Path() + "/tarvale"}})->exit_code, 0);
    argv[0] = bin_dir.Path() + "/tarvale";
    // This comes after argv[0] was replaced. In the other order the assignment would overwrite
    // `setpriv` instead of the client's path.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  // Started directly rather than through Home::Run, because argv may begin with setpriv instead of
  // the client.
  auto r = RunProcess({.argv = argv, .env = home_.Env(), .timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_THAT(r->err, HasSubstr("Error: read " + rc + ": "));
  // The file must be readable again before File() can compare its content when the test itself is
  // not root.
  ASSERT_EQ(::chmod(rc.c_str(), 0644), 0);
  EXPECT_EQ(File(".zshrc"), "secret\n");
}

// Real shells, loading completion the way set-up left it, against the service's spaces.
class CompletionsShellTest : public ::testing::Test {
 protected:
  // The slugs, states and manifest IDs expected below come from the demo fixture, so a change to
  // that file changes what these tests must expect.
  CompletionsShellTest() : dev_({"--fixture", TARVALE_DEMO_FIXTURE}) {}
  void SetUp() override { home_.LoginAs(dev_, "ada@example.com"); }
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    auto env = home_.Env({"PATH=" + BinDir() + ":/usr/bin:/bin", "TERM=xterm"});
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // A run that fails to give a result is recorded as a test failure and returned as a default
  // ProcessResult, so callers can read its fields without checking first.
  ProcessResult Shell(const std::vector<std::string>& argv) const {
    auto r = RunProcess({.argv = argv, .env = Env(), .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r);
    return r ? *r : ProcessResult{};
  }
  DevServerProcess dev_;
  Home home_;
};

TEST_F(CompletionsShellTest, BashLoginShellCompletesCommandsFlagsAndSpaces) {
  // A login shell's PATH comes from /etc/profile and then the user's ~/.profile.
  ASSERT_TRUE(MkdirAll(home_.Path() + "/bin", 0755));
  // Once ~/.profile has put ~/bin on PATH, this link is what the login shell finds, whatever
  // /etc/profile made of the PATH from Env().
  ASSERT_EQ(::symlink(TARVALE_BIN, (home_.Path() + "/bin/tarvale").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/.profile", "PATH=\"$HOME/bin:$PATH\"\n", 0644));
  ASSERT_EQ(home_.Run({"completions", "setup", "--shell", "bash"}).exit_code, 0);
  // A new ~/.bash_profile must not hide ~/.profile from login shells.
  EXPECT_EQ(ReadFile(home_.Path() + "/.bash_profile").value_or(""),
            "[ -f ~/.profile ] && . ~/.profile\nsource <(tarvale completions generate bash)\n");
  // `complete -p` prints the registration and sed takes the function name after -F. t then calls
  // that function as bash does on Tab: COMP_WORDS holds the words and COMP_CWORD the index of the
  // last one, so `t tarvale sp` passes two words and index 1. An empty last word stands for a
  // cursor after a blank. The case `--manifest = c` copies how bash splits `--manifest=c` at the
  // equals sign.
  const std::string script = R"(
fn=$(complete -p tarvale | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
t() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); "$fn"; echo "$*|${COMPREPLY[*]}"; }
t tarvale sp
t tarvale spaces co
t tarvale spaces new --ma
t tarvale spaces new --manifest b
t tarvale spaces new --manifest = c
t tarvale --insecure --api-url "$API" spaces connect ''
t tarvale spaces connect api-refactor ''
t tarvale completions generate f
)";
  // The server's address is known only at run time, so it goes in front of the fixed script as an
  // assignment. --login makes bash read ~/.bash_profile, which a plain `bash -c` does not do.
  auto r = Shell({"bash", "--login", "-c", "API=" + dev_.URL() + "\n" + script});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Left of the bar is the line that was typed, right of it the replies. Manifest replies are bare
  // IDs because bash replaces just the last word, and nothing is offered once connect has its
  // slug.
  EXPECT_EQ(r.out,
            "tarvale sp|spaces\n"
            "tarvale spaces co|connect\n"
            "tarvale spaces new --ma|--manifest\n"
            "tarvale spaces new --manifest b|b2e4d6f8-1c3e-4a7b-9b2d-4f6c8e0a2b31\n"
            "tarvale spaces new --manifest = c|c3d5e7f9-2d4f-4b8c-8c3e-5a7d9f1b3c42\n"
            "tarvale --insecure --api-url " + dev_.URL() + " spaces connect |api-refactor notebook-cleanup\n"
            "tarvale spaces connect api-refactor |\n"
            "tarvale completions generate f|fish\n");
}

TEST_F(CompletionsShellTest, FishCompletesWithDescriptions) {
  ASSERT_EQ(home_.Run({"completions", "setup", "--shell", "fish"}).exit_code, 0);
  // --no-config keeps fish from loading its configuration, so the home's completions directory is
  // put on the search path by hand. `complete -C` prints the candidates for a line, with a tab
  // before each description.
  auto r = Shell({"fish", "--no-config", "-c",
                  "set -g fish_complete_path ~/.config/fish/completions $fish_complete_path; "
                  "complete -C 'tarvale sp'; complete -C 'tarvale spaces co'; "
                  "complete -C 'tarvale spaces connect '; complete -C 'tarvale spaces new --mani'; complete -C 'tarvale spaces new --manifest=a'"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A space is described by its state. `--manifest=a` is one word to fish, so the candidate comes
  // back with the flag in front, unlike in bash.
  EXPECT_EQ(r.out,
            "spaces\tManage sessions\n"
            "connect\tConnect to an existing session\n"
            "api-refactor\tready\n"
            "notebook-cleanup\tstopped\n"
            "--manifest\tManifest ID to use for the session\n"
            "--manifest=a1f3c5e7-0b2d-4f69-8a1c-3e5b7d9f1a20\tClaude Code\n");
}

TEST_F(CompletionsShellTest, ZshCompletesOnATerminalWhenTabIsPressed) {
  // compinit has to run before the line that set-up appends, as it provides the compdef command.
  // With -i it passes over directories it would otherwise ask about, and such a question would
  // hold up the scripted typing. The missing final line feed is again left for set-up to add.
  ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/.zshrc", "autoload -Uz compinit && compinit -i -d ~/.zcompdump", 0644));
  ASSERT_EQ(home_.Run({"completions", "setup", "--shell", "zsh"}).exit_code, 0);
  // Each step waits for its first text on the screen and then types the second. `sp` and Tab give
  // `spaces` and a blank, so `co` can follow directly. \x15 is Ctrl-U, which clears the line so
  // that `exit` runs alone. The literal is split after it because the e of exit is a hex digit and
  // would join the escape.
  auto r = RunInPty({"/usr/bin/zsh", "-i"}, Env({"PS1=ready> "}),
                    {{"ready> ", "tarvale sp\t"},
                     {"tarvale spaces", "co\t"},
                     {"connect", "n\t"},
                     {"notebook-cleanup", "\x15" "exit\r"}},
                    std::chrono::seconds(30), 24, 100);
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_THAT(r.screen, Not(HasSubstr("command not found"))) << r.screen;
}

// Spaces whose slugs are shell code and whose state carries terminal
// escapes (a title and a clipboard write), completed in real shells on a
// terminal: the completed line runs nothing, the listing drives nothing.
class CompletionsHostileTest : public ::testing::Test {
 protected:
  CompletionsHostileTest() : dev_({"--fixture", Fixture()}) {}
  void SetUp() override { home_.LoginAs(dev_, "ada@example.com"); }
  // Uses the demo's first space as a template and replaces the list with two copies that differ in
  // slug, name and state. It runs while dev_ is being built, since the server takes the path as an
  // argument.
  std::string Fixture() const {
    auto demo = nlohmann::json::parse(ReadFile(TARVALE_DEMO_FIXTURE).value_or("{}"));
    nlohmann::json space = demo["spaces"][0];
    // Dropped so that the two copies do not both carry the original's id and volume.
    for (const char* key : {"id", "ports", "files", "space_volume_id"}) space.erase(key);
    demo["spaces"] = nlohmann::json::array();
    for (const auto& [slug, state] : {std::pair{VSlug(), std::string("ready\x1b]0;owned\a\x1b]52;c;cHduZWQ=\a")},
                                      std::pair{ZSlug(), std::string("stopped")}}) {
      space["slug"] = slug;
      space["name"] = slug;
      space["state"] = state;
      demo["spaces"].push_back(space);
    }
    const std::string path = dir_.Path() + "/fixture.json";
    EXPECT_TRUE(WriteFileAtomic(path, demo.dump(), 0644));
    return path;
  }
  // The two slugs start a command in different ways if they reach the shell unquoted: `$(...)` is
  // expanded inside a word, and `;` ends the command before it. Each would leave its own file for
  // Ran() to find. Their first letters differ, so one typed letter picks one slug.
  std::string VSlug() const { return "v$(touch " + dir_.Path() + "/ran-v)"; }
  std::string ZSlug() const { return "z;touch " + dir_.Path() + "/ran-z"; }
  // Looks for files rather than screen text, because touch prints nothing when it succeeds.
  bool Ran() const {
    return ::access((dir_.Path() + "/ran-v").c_str(), F_OK) == 0 ||
           ::access((dir_.Path() + "/ran-z").c_str(), F_OK) == 0;
  }
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    auto env = home_.Env({"PATH=" + BinDir() + ":/usr/bin:/bin", "TERM=xterm"});
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // With "tarvale spaces connect <first>" typed: Tab completes the slug,
  // then printf goes in front of the line and Enter runs it, so each word
  // comes out as it is, unless the slug ran.
  static std::vector<PtyStep> CompleteAndRun(const std::string& first, const std::string& slug) {
    // `touch` shows up on the screen once the slug has been completed, so the second step waits
    // for it. \x01 is Ctrl-A, which moves to the start of the line. printf puts each word in its
    // own brackets, so a slug split at its blank would not come out as `<slug>`.
    return {{"tarvale spaces connect " + first, "\t"},
            {"touch", "\x01printf '<%s>\\n' \r"},
            {"<" + slug + ">", "exit\r"}};
  }

  // Must stay above dev_: members are built in the order of their declaration, and building dev_
  // calls Fixture(), which writes into this directory.
  testing::TempDir dir_{"e2e-hostile"};
  DevServerProcess dev_;
  Home home_;
};

TEST_F(CompletionsHostileTest, BashQuotesWhatItCompletes) {
  // The prompt is set here because the first step waits for `ready> ` before it types.
  ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/.bashrc", "PS1='ready> '\nsource <(tarvale completions generate bash)\n",
                              0644));
  for (const auto& [first, slug] : {std::pair{std::string("v"), VSlug()}, std::pair{std::string("z"), ZSlug()}}) {
    // Each slug gets a shell of its own, since the steps end by leaving it.
    std::vector<PtyStep> steps = {{"ready> ", "tarvale spaces connect " + first}};
    for (auto& step : CompleteAndRun(first, slug)) steps.push_back(step);
    // The 200 columns leave room for a slug with its temporary path, which a narrower terminal
    // could wrap in the middle of the text searched for.
    auto r = RunInPty({"/usr/bin/bash", "--rcfile", home_.Path() + "/.bashrc", "-i"}, Env(), steps,
                      std::chrono::seconds(30), 24, 200);
    EXPECT_EQ(r.exit_code, 0) << r.screen;
    EXPECT_THAT(r.screen, HasSubstr("<" + slug + ">\r\n")) << r.screen;
  }
  EXPECT_FALSE(Ran());
}

TEST_F(CompletionsHostileTest, ZshListsStatesWithoutTheirEscapesAndQuotesWhatItCompletes) {
  ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/.zshrc", "autoload -Uz compinit && compinit -i -d ~/.zcompdump", 0644));
  ASSERT_EQ(home_.Run({"completions", "setup", "--shell", "zsh"}).exit_code, 0);
  // Tab after a blank lists both spaces. Seeing `stopped` means that the listing has been drawn,
  // and Ctrl-U then clears the line for the second completion.
  std::vector<PtyStep> steps = {{"ready> ", "tarvale spaces connect \t"}, {"stopped", "\x15tarvale spaces connect z"}};
  for (auto& step : CompleteAndRun("z", ZSlug())) steps.push_back(step);
  auto r = RunInPty({"/usr/bin/zsh", "-i"}, Env({"PS1=ready> "}), steps, std::chrono::seconds(30), 24, 200);
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_THAT(r.screen, HasSubstr("<" + ZSlug() + ">\r\n")) << r.screen;
  // The control characters go and the printable rest stays: without its ESC and BEL bytes, the
  // state reads as `ready]0;owned]52;c;` and the clipboard text.
  EXPECT_THAT(r.screen, HasSubstr("ready]0;owned]52;c;cHduZWQ=")) << r.screen;
  // This searches the whole output, so zsh's own start-up must not set a title here either.
  EXPECT_THAT(r.screen, Not(HasSubstr("\x1b]"))) << r.screen;
  EXPECT_FALSE(Ran());
}

}  // namespace
}  // namespace tarvale::e2e
