// login and register end to end: the browser callback, the password flow on a
// real terminal, and registration.
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pty.h"

namespace tarvale::e2e {
namespace {

// The whole environment for commands started with RunInPty, which do not go through Home::Run.
// Unlike Home::Env it sets TERM, since these commands face a terminal. Inside the tests a plain
// Env(home) means this function, not the method.
std::vector<std::string> Env(const Home& home, const std::string& path = "/usr/bin:/bin") {
  return {"HOME=" + home.Path(), "PATH=" + path, "NO_COLOR=1", "TERM=xterm"};
}

// Covers the two ways login can fail before any credentials are asked for: a server address it
// does not accept, and no address at all. No development server runs here, so both errors must
// come from the client alone.
TEST(LoginTest, ServerIsCheckedFirst) {
  Home home;
  home.WriteConfig(R"({"api_url":"https://keep.example","gateway_url":"ws://g"})");
  // The stored api_url is a good one, so the error can only come from the flag. The path "/v1" is
  // what makes the value more than an origin.
  auto bad = home.Run({"login", "--server", "https://api.example.com/v1"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Error: api-url: must be a bare origin with no path, got \"/v1\"\n");
  // The refused address must not replace the one already saved.
  EXPECT_NE(home.ReadConfig().find("https://keep.example"), std::string::npos);
  // A second Home without a config file is needed because the first one has an api_url that login
  // could fall back on.
  Home empty;
  auto none = empty.Run({"login"});
  EXPECT_EQ(none.err, "Error: no server configured — pass --server <url> (e.g. `tarvale login --server " TARVALE_PUBLIC_URL_TEXT "`)\n");
}

// Signs in at a terminal, checks what was shown and what was stored, then repeats with a wrong
// password in the same Home. The second run relies on the configuration the first one saved.
TEST(LoginTest, PasswordFlowOnATerminal) {
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE});
  Home home;
  // Each pair is a prompt and the answer typed to it; "\r" is what the Enter key sends. The slash
  // added to the URL is there for the api_url check further down.
  auto ok = RunInPty({TARVALE_BIN, "login", "--password", "--server", dev.URL() + "/"}, Env(home),
                     {{"Email:", "ada@example.com\r"}, {"Password:", "correct-horse\r"}});
  EXPECT_EQ(ok.exit_code, 0) << ok.screen;
  EXPECT_NE(ok.screen.find("✓  Logged in as ada@example.com"), std::string::npos) << ok.screen;
  // The screen holds what the terminal displayed, so finding the password there would mean echo
  // was left on while it was typed.
  EXPECT_EQ(ok.screen.find("correct-horse"), std::string::npos) << "the password was echoed";
  auto saved = nlohmann::json::parse(home.ReadConfig());
  EXPECT_EQ(saved["api_url"], dev.URL());  // trailing slash removed
  EXPECT_FALSE(saved["token"].get<std::string>().empty());
  EXPECT_FALSE(saved["refresh_token"].get<std::string>().empty());
  EXPECT_EQ(saved["user"]["email"], "ada@example.com");
  EXPECT_FALSE(saved.contains("allowed_origins"));  // loopback servers are not remembered
  // The file holds the token and the refresh token, so its permission bits must be exactly 0600:
  // readable and writable by the owner and nobody else.
  struct stat st {};
  stat((home.Path() + "/.tarvale/config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No --server this time: the address comes from the api_url saved by the first login, so this
  // run reaches the same server and fails on the password alone.
  auto wrong = RunInPty({TARVALE_BIN, "login", "--password"}, Env(home),
                        {{"Email:", "ada@example.com\r"}, {"Password:", "nope\r"}});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.screen.find("Error: login failed: invalid email or password"), std::string::npos)
      << wrong.screen;
}

// Goes through a script's use of the client in order: login from piped lines, logout, the
// --password-stdin variants, and a token passed by environment variable. The steps share one
// server, and all but the last share one Home, so each starts from the configuration the previous
// one left.
TEST(LoginTest, ScriptsSignInWithoutATerminalUseATokenVariableAndLogOut) {
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE});
  Home home;
  // Standard input is a pipe here, so the email and the password are read as two plain lines in
  // that order.
  auto lines = home.Run({"login", "--password", "--server", dev.URL()}, {}, "ada@example.com\ncorrect-horse\n");
  EXPECT_EQ(lines.exit_code, 0) << lines.err;
  EXPECT_NE(lines.out.find("✓  Logged in as ada@example.com"), std::string::npos) << lines.out;
  EXPECT_EQ(lines.err.find("correct-horse"), std::string::npos);
  // Saved before logout clears it from the file. The last part of the test sends this same token
  // again, so it depends on the development server still accepting it after the logout and the
  // later logins.
  const std::string token = nlohmann::json::parse(home.ReadConfig())["token"];
  ASSERT_FALSE(token.empty());

  auto out = home.Run({"logout"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "✓  Logged out.\n");
  auto saved = nlohmann::json::parse(home.ReadConfig());
  // value() with a default passes both when the key is gone and when it is an empty string; either
  // counts as logged out.
  EXPECT_EQ(saved.value("token", ""), "");
  EXPECT_EQ(saved.value("refresh_token", ""), "");
  EXPECT_EQ(saved["api_url"], dev.URL());  // the next login knows where
  // The server address is still known at this point, so the message must be about the missing
  // login and not about a missing server.
  EXPECT_EQ(home.Run({"spaces", "list"}).err, "Error: not logged in — run: tarvale login\n");

  // None of the cases passes --server; they use the api_url that logout left in place. The first
  // one logs in again, and the other three must fail: no email given, empty input, and a wrong
  // password.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;  // a substring
  } cases[] = {
      {{"login", "--email", "ada@example.com", "--password-stdin"}, "correct-horse\n", 0, ""},
      {{"login", "--password-stdin"}, "correct-horse\n", 1, "Error: --password-stdin needs --email\n"},
      {{"login", "--email", "ada@example.com", "--password-stdin"}, "", 1, "Error: no password on standard input\n"},
      {{"login", "--email", "ada@example.com", "--password-stdin"}, "wrong\n", 1, "login failed: invalid email or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = home.Run(c.args, {}, c.input);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    // An empty err is found in any text, so for the successful case only the exit code is really
    // checked.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }

  // A token from the environment, for CI: no login, no stored token.
  Home ci;
  // Only the server address is configured, so the listing can succeed only through TARVALE_TOKEN.
  ci.WriteConfig(R"({"api_url":")" + dev.URL() + R"("})");
  auto listed = ci.Run({"spaces", "list"}, {"TARVALE_TOKEN=" + token});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("api-refactor"), std::string::npos) << listed.out;
  // A token taken from the environment must stay out of the file, or a CI job would leave it
  // behind on disk.
  EXPECT_EQ(ci.ReadConfig().find(token), std::string::npos);
}

// Registers on a terminal twice with the same address: first with two different passwords, which
// must fail, then with matching ones. The failed attempt must therefore not get in the way of the
// second.
TEST(LoginTest, RegisterOnATerminal) {
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE});
  Home home;
  home.WriteConfig(R"({"api_url":")" + dev.URL() + R"(","gateway_url":"ws://g"})");
  auto mismatch = RunInPty({TARVALE_BIN, "register"}, Env(home),
                           {{"Email:", "cy@example.com\r"},
                            {"Name (optional):", "\r"},
                            {"Password:", "one\r"},
                            {"Confirm password:", "two\r"}});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_NE(mismatch.screen.find("Error: passwords do not match"), std::string::npos);
  // Answering the name prompt with a bare "\r" leaves it empty, which registration has to accept.
  auto ok = RunInPty({TARVALE_BIN, "register"}, Env(home),
                     {{"Email:", "cy@example.com\r"},
                      {"Name (optional):", "\r"},
                      {"Password:", "s3cret-pw\r"},
                      {"Confirm password:", "s3cret-pw\r"}});
  EXPECT_EQ(ok.exit_code, 0) << ok.screen;
  EXPECT_NE(ok.screen.find("✓  Account created and logged in as cy@example.com"), std::string::npos) << ok.screen;
  EXPECT_EQ(ok.screen.find("s3cret-pw"), std::string::npos);
  // Registration also signs the user in: the new account is already stored in the configuration,
  // with no separate login.
  EXPECT_EQ(nlohmann::json::parse(home.ReadConfig())["user"]["email"], "cy@example.com");
}

// A stand-in for xdg-open that plays the browser: it tries the callback with
// requests the command must ignore or refuse (no origin, a foreign page's
// origin, no token), then posts real credentials from the login page's origin.
constexpr const char* kFakeBrowser = R"(#!/bin/sh
url="$1"
port="${url##*port=}"
base="http://127.0.0.1:$port"
{
  echo "$url"
  curl -s -o /dev/null -w '%{http_code}\n' "$base/done"
  curl -s -o /dev/null -w '%{http_code}\n' -X POST -d '{}' "$base/other"
  curl -s -o /dev/null -w '%{http_code}\n' -X OPTIONS "$base/done"
  curl -s -o /dev/null -w '%{http_code}\n' -X POST -H 'Content-Type: text/plain' --data-binary @"$FAKE_AUTH" "$base/done"
  curl -s -o /dev/null -w '%{http_code}\n' -X POST -H "Origin: http://127.0.0.1:1" --data-binary @"$FAKE_AUTH" "$base/done"
  curl -s -o /dev/null -w '%{http_code}\n' -X POST -H "Origin: $PAGE_ORIGIN" -d '{"user":{"email":"x@example.com"}}' "$base/done"
  curl -s -o /dev/null -w '%{http_code}\n' -X POST -H "Origin: $PAGE_ORIGIN" -H 'Content-Type: text/plain' --data-binary @"$FAKE_AUTH" "$base/done"
  echo end
} > "$FAKE_LOG" 2>&1
)";

// Runs login with a script in place of the browser opener. The script takes the callback port from
// the URL it is given, sends seven requests to it and logs each status code. Only the last is a
// complete one, so the test shows both that the earlier ones are turned away and that they do not
// end the wait.
TEST(LoginTest, BrowserCallback) {
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE});
  Home home;
  std::string bin = home.Path() + "/bin";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  // The name must be xdg-open and the mode executable, because the command finds it through PATH,
  // where this directory is put first below.
  ASSERT_TRUE(WriteFileAtomic(bin + "/xdg-open", kFakeBrowser, 0755));
  // Fetches a real session from the development server. Its JSON is saved unchanged and becomes
  // the body that the script posts to the callback.
  auto session = RunProcess({.argv = {"curl", "-s", "-X", "POST", "-d", R"({"email":"ada@example.com"})",
                                      dev.URL() + "/_dev/session"}});
  ASSERT_TRUE(session);
  ASSERT_TRUE(WriteFileAtomic(home.Path() + "/auth.json", session->out, 0600));
  std::string log = home.Path() + "/browser.log";
  // The PATH entry replaces the default one from Home::Env. The other variables are meant for the
  // script, which inherits them through the client.
  auto r = home.Run({"login", "--server", dev.URL()},
                    {"PATH=" + bin + ":/usr/bin:/bin", "FAKE_AUTH=" + home.Path() + "/auth.json", "FAKE_LOG=" + log,
                     "PAGE_ORIGIN=" + dev.URL()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  Opening browser for login...\n✓  Logged in as ada@example.com\n");
  std::string login_url = dev.URL() + "/api/auth/cli-login?port=";
  // Compares only the beginning, since the port that ends the URL differs from run to run.
  EXPECT_EQ(r.err.rfind("  If your browser doesn't open, visit:\n  " + login_url, 0), 0u) << r.err;
  std::string codes;
  // The command can exit as soon as it has the session, while the script is still writing its log.
  // Waits up to 300 × 10 ms, about 3 seconds, for the closing "end" line.
  for (int i = 0; i < 300 && codes.find("end") == std::string::npos; ++i) {
    codes = ReadFile(log).value_or("");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(codes.find(login_url), std::string::npos);
  // In the script's order: a GET, a POST to another path and an OPTIONS give 204; a POST with no
  // origin and one with a foreign origin give 403; the right origin without a token gives 400; the
  // complete post gives 200. The first "\n" ends the logged URL line.
  EXPECT_NE(codes.find("\n204\n204\n204\n403\n403\n400\n200\nend"), std::string::npos) << codes;
  auto saved = nlohmann::json::parse(home.ReadConfig());
  EXPECT_EQ(saved["user"]["email"], "ada@example.com");
}

// xdg-open stand-in for another local user: a program of theirs posts their
// session first, with the login page's origin (any program can send that
// header); then the user's own browser posts theirs.
constexpr const char* kOtherUserFirst = R"(#!/bin/sh
base="http://127.0.0.1:${1##*port=}"
foreign=$(cat "$FOREIGN_AUTH")
{
  setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null -w '%{http_code}\n' -X POST \
    -H "Origin: $PAGE_ORIGIN" -H 'Content-Type: text/plain' --data-binary "$foreign" "$base/done"
  curl -s -o /dev/null -w '%{http_code}\n' -X POST -H "Origin: $PAGE_ORIGIN" -H 'Content-Type: text/plain' \
    --data-binary @"$FAKE_AUTH" "$base/done"
  echo end
} > "$FAKE_LOG" 2>&1
)";

// Both posts carry the login page's origin and a genuine session, so the origin check cannot tell
// them apart. What must decide is which local user sent the request: the one sent under uid 65534
// is refused and login goes on waiting.
TEST(LoginTest, AnotherUsersProgramCannotHandOverASession) {
  // Only root may switch to another uid, and setpriv is the tool the script does it with.
  if (::geteuid() != 0 || LookPath("setpriv").empty()) GTEST_SKIP() << "needs root to post as another user";
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE});
  Home home;
  std::string bin = home.Path() + "/bin";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  ASSERT_TRUE(WriteFileAtomic(bin + "/xdg-open", kOtherUserFirst, 0755));
  for (const char* email : {"ada@example.com", "ben@example.com"}) {
    auto session = RunProcess({.argv = {"curl", "-s", "-X", "POST", "-d", std::string(R"({"email":")") + email + "\"}",
                                        dev.URL() + "/_dev/session"}});
    ASSERT_TRUE(session);
    // Mode 0600 keeps uid 65534 from reading these files. That is why the script loads the foreign
    // session into a variable first and passes the text, not a file name, to the curl it runs as
    // that user.
    ASSERT_TRUE(WriteFileAtomic(home.Path() + "/" + email + ".json", session->out, 0600));
  }
  std::string log = home.Path() + "/browser.log";
  auto r = home.Run({"login", "--server", dev.URL()},
                    {"PATH=" + bin + ":/usr/bin:/bin", "FAKE_AUTH=" + home.Path() + "/ada@example.com.json",
                     "FOREIGN_AUTH=" + home.Path() + "/ben@example.com.json", "FAKE_LOG=" + log,
                     "PAGE_ORIGIN=" + dev.URL()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  Opening browser for login...\n✓  Logged in as ada@example.com\n");
  std::string codes;
  for (int i = 0; i < 300 && codes.find("end") == std::string::npos; ++i) {
    codes = ReadFile(log).value_or("");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The other user's post gets 403 and the user's own gets 200. This script does not log the URL,
  // so the whole file can be compared.
  EXPECT_EQ(codes, "403\n200\nend\n");
  EXPECT_EQ(nlohmann::json::parse(home.ReadConfig())["user"]["email"], "ada@example.com");
}

// xdg-open stand-in that opens the page in headless Chromium, in a session of
// its own so the test can end the whole browser.
constexpr const char* kChromium = R"(#!/bin/sh
exec setsid sh -c 'echo $$ > "$BROWSER_PIDFILE"; exec timeout 60 chromium --headless --no-sandbox \
  --disable-gpu --disable-quic --no-first-run --disable-background-networking --disable-component-update \
  --disable-sync --user-data-dir="$BROWSER_PROFILE" "$0" > "$BROWSER_LOG" 2>&1' "$1"
)";

// Runs the same login with a real browser and the server's own login page, so the page's script,
// the browser's cross-origin rules and the callback are tested together.
TEST(LoginTest, BrowserLoginInHeadlessChromium) {
  if (LookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  DevServerProcess dev({"--fixture", TARVALE_DEMO_FIXTURE});
  // The page fills in and submits the form by itself: nobody types in a headless browser.
  auto scenario = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d",
                                       R"({"login_autofill":{"email":"ada@example.com","password":"correct-horse"}})",
                                       dev.URL() + "/_dev/scenario"}});
  ASSERT_TRUE(scenario && scenario->exit_code == 0);
  Home home;
  std::string bin = home.Path() + "/bin";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  ASSERT_TRUE(WriteFileAtomic(bin + "/xdg-open", kChromium, 0755));
  std::string pidfile = home.Path() + "/browser.pid";
  auto r = home.Run({"login", "--server", dev.URL()},
                    {"PATH=" + bin + ":/usr/bin:/bin", "BROWSER_PIDFILE=" + pidfile,
                     "BROWSER_PROFILE=" + home.Path() + "/profile", "BROWSER_LOG=" + home.Path() + "/browser.log"});
  // The script writes the process id of a session leader, which also leads its process group, and
  // exec keeps that id. The negative number therefore signals the whole group, browser included.
  // This comes before the checks so that an exception from parsing the configuration cannot leave
  // the browser running. The empty test matters because std::stoi throws on an empty string.
  if (auto pid = ReadFile(pidfile); pid && !pid->empty()) ::kill(-std::stoi(*pid), SIGTERM);
  // The browser's log is added to the message because a page that failed to load would show up
  // there and not in the client's errors.
  EXPECT_EQ(r.exit_code, 0) << r.err << ReadFile(home.Path() + "/browser.log").value_or("");
  EXPECT_EQ(r.out, "  Opening browser for login...\n✓  Logged in as ada@example.com\n");
  auto saved = nlohmann::json::parse(home.ReadConfig());
  EXPECT_EQ(saved["user"]["email"], "ada@example.com");
  EXPECT_FALSE(saved["refresh_token"].get<std::string>().empty());
}


// xdg-open stand-in for an attack: a page of another origin (the login page of
// a second service, signed in as someone else) is opened first and posts its
// session to the callback; only then the real login page.
constexpr const char* kForeignThenReal = R"(#!/bin/sh
port="${1##*port=}"
browse() {
  timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$BROWSER_PROFILE-$2" --virtual-time-budget=15000 --dump-dom "$1" >> "$BROWSER_LOG" 2>&1
}
browse "$FOREIGN_BASE/api/auth/cli-login?port=$port" foreign
echo foreign-done >> "$BROWSER_LOG"
exec setsid sh -c 'echo $$ > "$BROWSER_PIDFILE"; exec timeout 60 chromium --headless --no-sandbox \
  --disable-gpu --disable-quic --no-first-run --disable-background-networking --disable-component-update \
  --disable-sync --user-data-dir="$BROWSER_PROFILE" "$0" >> "$BROWSER_LOG" 2>&1' "$1"
)";

// Two servers on different ports are two different origins. The foreign one's page signs in as ben
// and is given the callback port of a login meant for the real one, where ada signs in afterwards.
// The command must refuse the first session and still accept the second.
TEST(LoginTest, APageOfAnotherOriginCannotHandOverASession) {
  if (LookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  DevServerProcess real({"--fixture", TARVALE_DEMO_FIXTURE});
  DevServerProcess foreign({"--fixture", TARVALE_DEMO_FIXTURE});
  // Gives each server the account its page will fill in. The tuples hold pointers because a
  // DevServerProcess owns its process: destroying a copy would stop the server.
  for (auto [dev, email, password] : {std::tuple{&real, "ada@example.com", "correct-horse"},
                                      std::tuple{&foreign, "ben@example.com", "battery-staple"}}) {
    std::string body = std::string(R"({"login_autofill":{"email":")") + email + R"(","password":")" + password + "\"}}";
    auto scenario = RunProcess({.argv = {"curl", "-sf", "-X", "POST", "-d", body, dev->URL() + "/_dev/scenario"}});
    ASSERT_TRUE(scenario && scenario->exit_code == 0);
  }
  Home home;
  std::string bin = home.Path() + "/bin";
  ASSERT_TRUE(MkdirAll(bin, 0755));
  ASSERT_TRUE(WriteFileAtomic(bin + "/xdg-open", kForeignThenReal, 0755));
  std::string pidfile = home.Path() + "/browser.pid", log = home.Path() + "/browser.log";
  // --server names only the real server. The foreign address goes to the script alone, which adds
  // the callback port to it. The foreign browser runs to its end, or to its 60-second limit,
  // before the real page is opened.
  auto r = home.Run({"login", "--server", real.URL()},
                    {"PATH=" + bin + ":/usr/bin:/bin", "BROWSER_PIDFILE=" + pidfile,
                     "BROWSER_PROFILE=" + home.Path() + "/profile", "BROWSER_LOG=" + log,
                     "FOREIGN_BASE=" + foreign.URL()});
  if (auto pid = ReadFile(pidfile); pid && !pid->empty()) ::kill(-std::stoi(*pid), SIGTERM);
  // The script writes this line after the foreign browser has ended, so it shows that the foreign
  // page had its turn first.
  EXPECT_NE(ReadFile(log).value_or("").find("foreign-done"), std::string::npos);
  // The foreign page did sign in and post; the command waited for the real one.
  auto requests = RunProcess({.argv = {"curl", "-sf", foreign.URL() + "/_dev/requests"}});
  ASSERT_TRUE(requests);
  // Without this check the test would also pass if the foreign page had never submitted its form,
  // and nothing would have been refused.
  EXPECT_NE(requests->out.find("/api/auth/login"), std::string::npos);
  EXPECT_EQ(r.exit_code, 0) << r.err << ReadFile(log).value_or("");
  EXPECT_EQ(r.out, "  Opening browser for login...\n✓  Logged in as ada@example.com\n");
  EXPECT_EQ(nlohmann::json::parse(home.ReadConfig())["user"]["email"], "ada@example.com");
}

}  // namespace
}  // namespace tarvale::e2e
