#include "apps/cli/commands/login.h"

#include "apps/cli/daemonctl/process.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/format.h"
#include "libs/api/client.h"
#include "libs/buildinfo/buildinfo.h"
#include "apps/cli/commands/validate.h"
#include "libs/daemonclient/client.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/process.h"
#include "libs/cli/args.h"
#include "libs/net/http_server.h"
#include "libs/net/url.h"

namespace tarvale::commands {
namespace {

// Holds at most one set of credentials handed over by the browser.
class HandOver {
 public:
  // Called from the server's handler while the command waits in Take, so the slot is touched only
  // under mu_.
  void Offer(sdk::AuthResponse auth) {
    std::lock_guard lock(mu_);
    if (slot_) return;  // the first one wins
    slot_ = std::move(auth);
    cv_.notify_all();
  }
  std::optional<sdk::AuthResponse> Take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // The predicate covers an offer made before the wait began as well as spurious wake-ups. On a
    // timeout the slot is still empty and the caller gets nullopt.
    cv_.wait_for(lock, wait, [&] { return slot_.has_value(); });
    // Moving from an optional leaves it engaged, so an offer that arrives after a successful Take
    // is still refused.
    return std::move(slot_);
  }

 private:
  std::mutex mu_;  // guards slot_
  std::condition_variable cv_;
  std::optional<sdk::AuthResponse> slot_;
};

void restartDaemon(const Context& ctx);

// Starts xdg-open with the URL as a single argument; no shell sees it, so the ? in the query needs
// no quoting.
void openBrowser(const std::string& url) {
  // Not waited for; when it cannot start, the printed URL is the way in.
  (void)StartProcess({.argv = {"xdg-open", url}});
}

void restartDaemonAfterLogin(const Context& ctx) {
  // No status answer is taken to mean that no daemon is running, and login must not start one.
  if (!ctx.DaemonClient()->GetStatus()) return;
  ctx.io.Info("Restarting daemon to pick up the new credentials…");
  restartDaemon(ctx);
}

void restartDaemon(const Context& ctx) {
  if (!daemonctl::stopAndWaitForDaemon(ctx.io, false)) {
    ctx.io.Warn("Could not stop the daemon — restart it with `tarvale daemon restart` so it picks up this login.");
    return;
  }
  if (ctx.DaemonClient()->GetStatus()) {
    ctx.io.Warn("Daemon did not stop in time — restart it with `tarvale daemon restart` so it picks up this login.");
    return;
  }
  if (!daemonctl::startDaemon(ctx.io, *ctx.DaemonClient())) {
    ctx.io.Warn("Daemon did not come back up — start it with `tarvale daemon start`.");
  }
}

// The session of an authentication reply, into the configuration.
void applyAuth(config::Config& cfg, const sdk::AuthResponse& auth) {
  cfg.Token = auth.Token;
  cfg.TokenExpiresAt = auth.ExpiresAt;
  cfg.RefreshToken = auth.RefreshToken;
  cfg.User = auth.User;
}

Result<void> storeLogin(const Context& ctx, const sdk::AuthResponse& auth) {
  // Changes the shared configuration in memory before saving, so a failed save still leaves this
  // process with the new session.
  applyAuth(ctx.cfg, auth);
  rememberAPIOrigin(ctx.cfg);
  if (auto r = config::Save(ctx.cfg); !r) return Fail(Errorf("save config: {}", r.error()));
  ctx.io.Success("Logged in as " + safe(auth.User.Email));
  restartDaemonAfterLogin(ctx);
  return {};
}

// On a terminal both are asked for. A script gives the e-mail with --email or
// as the first line of standard input, and the password as the next line,
// or as all of standard input with --password-stdin.
Result<void> loginWithPassword(Context& ctx, const std::string& email_flag, bool password_stdin) {
  // With --password-stdin the whole input is the password, which leaves no line to read the e-mail
  // from.
  if (password_stdin && email_flag.empty()) return Fail("--password-stdin needs --email");
  Result<std::string> email = email_flag;
  if (email_flag.empty()) email = ctx.io.Prompt("Email:", false);
  if (!email) return Fail(email.error());
  Result<std::string> password;
  if (password_stdin) {
    password = readPipedSecret(ctx, "password");
  } else if (ctx.io.stdin_tty) {
    password = ctx.io.Prompt("Password:", true);
  } else {
    password = ctx.io.PromptPlain("Password:");
  }
  if (!password) return Fail(password.error());
  auto client = ctx.AnonymousClient();
  auto auth = client->Login(*email, *password);
  if (!auth) return Fail(Errorf("login failed: {}", auth.error()));
  return storeLogin(ctx, *auth);
}

}  // namespace

Result<void> loginWithBrowser(Context& ctx, std::chrono::milliseconds wait) {
  // Declared before the server, whose handler refers to it, so that it is destroyed after the
  // server.
  HandOver slot;
  std::string api_origin = net::OriginOf(ctx.cfg.APIURL);
  const int self = static_cast<int>(::getuid());
  net::HttpServer server({.host = "127.0.0.1", .port = 0, .peer_owner = true}, [&](net::HttpRequest& req,
                                                                                  net::ResponseWriter& w) {
    w.SetHeader("Access-Control-Allow-Origin", "*");
    // Anything but POST /done, such as a browser's OPTIONS preflight, gets an empty 204 and never
    // reaches the slot.
    if (req.path != "/done" || req.method != "POST") return w.SetStatus(204);
    // Only the login page may hand over a session, or the user would be
    // logged in as someone else. The origin check stops other pages; any
    // local program can send that header, so the connection must also come
    // from a program of this user (the browser). The page knows only the
    // port: there is no secret it could send.
    if (req.peer_uid != self || !isLoginPageOrigin(req.Header("Origin"), api_origin)) return w.SetStatus(403);
    auto auth = sdk::Decode<sdk::AuthResponse>(req.body);
    // A reply without a token must not fill the slot, since the first offer wins and would block a
    // usable one.
    if (!auth || auth->Token.empty()) return w.SetStatus(400);
    slot.Offer(std::move(*auth));
    w.SetStatus(200);
  });
  if (auto r = server.Start(); !r) return Fail(Errorf("start callback server: {}", r.error()));
  // The port is known only once Start has succeeded. The page needs it to post back to this
  // process.
  std::string url = ctx.cfg.APIURL + "/api/auth/cli-login?port=" + std::to_string(server.Port());
  ctx.io.Info("Opening browser for login...");
  ctx.io.Err() << ctx.io.Paint(ui::DimStyle, "  If your browser doesn't open, visit:") << "\n  " << ctx.io.Paint(ui::AccentStyle, safe(net::Redacted(url)))
            << "\n";
  ctx.io.Err().flush();
  openBrowser(url);
  // Blocks until the handler offers a session or the wait runs out. The server is stopped in both
  // cases before the result is looked at.
  auto auth = slot.Take(wait);
  server.Stop();
  if (!auth) return Fail("login timed out after 5 minutes");
  return storeLogin(ctx, *auth);
}

std::unique_ptr<cli::Command> NewLoginCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>("login", "Log in to Tarvale");
  cmd->example = std::string("  tarvale login\n  tarvale login --server ") + buildinfo::kPublicURL +
                 "\n  tarvale login --password";
  cmd->args = cli::ArbitraryArgs();
  struct Flags {
    bool password = false, password_stdin = false;
    std::string server, email;
  };
  // Shared with the run lambda because the flags are parsed and read after this function has
  // returned.
  auto flags = std::make_shared<Flags>();
  cmd->Flags().Bool(&flags->password, "password", "", false,
                    "Log in with email and password instead of opening a browser");
  cmd->Flags().Bool(&flags->password_stdin, "password-stdin", "", false,
                    "Log in with email and password, reading the password from standard input");
  cmd->Flags().String(&flags->email, "email", "", "", "Email to log in with (with --password or --password-stdin)");
  cmd->Flags().String(&flags->server, "server", "", "", "Tarvale server URL to log in to (persisted to config)");
  cmd->run = [&ctx, flags](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    if (!flags->server.empty()) {
      if (auto r = validateAPIURL(flags->server); !r) return r;
      // Trailing slashes go because paths are appended with a leading one: a base ending in /
      // would give //api/auth/cli-login. The new URL stays in memory until storeLogin saves it, so
      // a failed login does not write it from here.
      std::string url = flags->server;
      while (!url.empty() && url.back() == '/') url.pop_back();
      ctx.cfg.APIURL = url;
    }
    if (ctx.cfg.APIURL.empty()) {
      return Fail(std::string("no server configured — pass --server <url> (e.g. `tarvale login --server ") +
                  buildinfo::kPublicURL + "`)");
    }
    // --password-stdin selects the password flow by itself, without --password.
    if (flags->password || flags->password_stdin) return loginWithPassword(ctx, flags->email, flags->password_stdin);
    if (!flags->email.empty()) return Fail("--email needs --password or --password-stdin");
    return loginWithBrowser(ctx, kBrowserLoginWait);
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewLogoutCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>("logout", "Log out: remove the stored tokens");
  cmd->long_help =
      "Removes the access and refresh tokens from the configuration. A running daemon\n"
      "is restarted so that it stops using them.";
  cmd->example = "  tarvale logout";
  cmd->args = cli::NoArgs();
  cmd->run = [&ctx](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    // Only the token fields, under the file's lock: the daemon may be saving a refresh.
    auto saved = config::Update([](config::Config& c) {
      c.Token.clear();
      c.TokenExpiresAt.clear();
      c.RefreshToken.clear();
    });
    if (!saved) return Fail(Errorf("save config: {}", saved.error()));
    // The update worked on the configuration handed to its callback, so this process's own copy is
    // cleared separately. The server URL stays, and a later login needs no --server.
    ctx.cfg.Token.clear();
    ctx.cfg.TokenExpiresAt.clear();
    ctx.cfg.RefreshToken.clear();
    ctx.io.Success("Logged out.");
    if (ctx.DaemonClient()->GetStatus()) {
      ctx.io.Info("Restarting daemon so that it stops using the old credentials…");
      restartDaemon(ctx);
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewRegisterCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>("register", "Create a new Tarvale account");
  cmd->example = "  tarvale register";
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [&ctx](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    auto email = ctx.io.Prompt("Email:", false);
    if (!email) return Fail(email.error());
    auto name = ctx.io.Prompt("Name (optional):", false);
    if (!name) return Fail(name.error());
    auto password = ctx.io.Prompt("Password:", true);
    if (!password) return Fail(password.error());
    auto confirm = ctx.io.Prompt("Confirm password:", true);
    if (!confirm) return Fail(confirm.error());
    // Compared before the service is contacted, so a typing mistake creates no account.
    if (*password != *confirm) return Fail("passwords do not match");
    auto client = ctx.AnonymousClient();
    auto auth = client->Register(*email, *password, *name);
    if (!auth) return Fail(Errorf("registration failed: {}", auth.error()));
    applyAuth(ctx.cfg, *auth);
    if (auto r = config::Save(ctx.cfg); !r) return Fail(Errorf("save config: {}", r.error()));
    ctx.io.Success("Account created and logged in as " + safe(auth->User.Email));
    return {};
  };
  return cmd;
}

}  // namespace tarvale::commands
