// `spaces connect` and the hand-over into the interactive terminal that
// `new`, `fork` and `resume --connect` end in.
#include <termios.h>

#include <cerrno>
#include <cstdlib>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/keys.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/clipboard/clipboard.h"
#include "apps/cli/terminal/connect.h"
#include "apps/cli/terminal/held.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/cli/args.h"
#include "libs/config/config.h"

namespace tarvale::commands {

api::ReauthFunc renewAccessToken(const Context& ctx) {
  return [&ctx]() -> Result<std::string> {
    config::Config& cfg = ctx.cfg;
    if (cfg.RefreshToken.empty()) return Fail("no refresh token stored");
    auto refreshed =
        config::RefreshToken(cfg, [&ctx](const std::string& token) { return ctx.AnonymousClient()->Refresh(token); });
    if (!refreshed) return Fail(refreshed.error());
    if (!refreshed->saved) {
      // The terminal may be raw: no newline translation.
      ctx.io.Err() << "\r\n⚠  could not save refreshed token: " << refreshed->saved.error().Message() << "\r\n";
      ctx.io.Err().flush();
    }
    return refreshed->auth.Token;
  };
}

namespace {

// How long a client keeps trying to come back to its shell; the
// environment can shorten it (tests).
std::chrono::seconds reattachLimit() {
  if (const char* v = std::getenv("TARVALE_RECONNECT_LIMIT"); v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end == '\0' && n > 0) return std::chrono::seconds(n);
  }
  return std::chrono::minutes(5);
}

std::string resumeHint(const std::string& space_id) {
  return "tarvale spaces connect " + shortID(space_id) + " --resume";
}

struct TerminalParts {
  terminal::ImageUploader upload_image;
  terminal::FileUploader upload_file;
  terminal::Terminal term;
};

// The shell under a session holder; falls back to a plain shell on the same
// connection where the holder cannot run (and says why). Returns what to say
// after "Session closed.", if anything.
Result<std::string> heldShell(const Context& ctx, api::Client& client, const std::string& space_id,
                       const std::string& url, const std::string& token, const ShellChoice& shell,
                       const TerminalParts& parts) {
  // Nothing is started in the space for a terminal that cannot go raw.
  if (termios probe{}; ::tcgetattr(parts.term.in_fd, &probe) != 0) {
    return Fail(Errorf("set raw mode: {}", Error(ErrnoText(errno))));
  }
  terminal::SessionSignals signals;
  auto conn = tunnel::DialSSH(url, token, ctx.cfg.Insecure, {.key = ConnectionKey(ctx)});
  if (!conn) return Fail(conn.error());
  auto dim = [&ctx](const std::string& s) { return ctx.io.Paint(ui::DimStyle, s); };
  auto fallback = [&](const Error& why) -> Result<std::string> {
    if (shell.resume) return Fail(Errorf("cannot resume a shell: {}", why));
    ctx.io.Err() << "  " << dim(why.Message() + " — this shell ends if the connection drops") << "\n";
    ctx.io.Err().flush();
    auto r = terminal::ConnectOver(std::move(*conn), parts.upload_image, parts.upload_file, parts.term,
                                   clipboard::ReadImage);
    if (!r) return Fail(r.error());
    return std::string();
  };
  auto placement = terminal::HolderFor();
  if (!placement) return fallback(placement.error());
  terminal::HeldOptions opts{
      .redial = [&](std::shared_ptr<tunnel::PendingKey> key) -> Result<std::unique_ptr<tunnel::SshConnection>> {
        auto again = client.ConnectSpace(space_id);  // a fresh gateway token
        if (!again) return Fail(Errorf("get connect info: {}", again.error()));
        return tunnel::DialSSH(spacedial::GatewayURL(ctx.cfg, *again, space_id), again->Token, ctx.cfg.Insecure,
                               {.key = std::move(key)});
      },
      .new_key = [&ctx] { return ConnectionKey(ctx); },
      .placement = *placement,
      .keep_detached = shell.keep_detached,
      .give_up_after = reattachLimit(),
      .dim = dim,
  };
  const std::string which = shell.resume ? "latest" : "new";
  auto attached = terminal::AttachHeld(*conn, opts, which, 0, terminal::LocalSize(parts.term));
  // Placed once per version: the first connect of a version (or after a
  // damaged copy) puts it there and tries again.
  auto unplaced = [](const Error& e) { return Is(e, terminal::ErrHolderNotPlaced) || Is(e, terminal::ErrHolderDamaged); };
  if (!attached && unplaced(attached.error())) {
    const bool damaged = Is(attached.error(), terminal::ErrHolderDamaged);
    if (auto placed = terminal::PlaceHolder(**conn, *placement, damaged); !placed) return fallback(placed.error());
    attached = terminal::AttachHeld(*conn, opts, which, 0, terminal::LocalSize(parts.term));
    if (!attached && unplaced(attached.error())) {
      return fallback(Error::Wrap("it does not run there (" + attached.error().Message() + ")",
                                  terminal::ErrHolderUnavailable));
    }
  }
  if (!attached && shell.resume && Is(attached.error(), terminal::ErrNoHeldShell)) {
    return Fail(Error("no shell was left running in this session — connect without --resume for a new one"));
  }
  if (!attached && Is(attached.error(), terminal::ErrHolderUnavailable)) return fallback(attached.error());
  if (!attached) return Fail(attached.error());
  if (const int n = attached->detached_others; n > 0 && !shell.resume) {
    ctx.io.Err() << "  "
                 << dim(std::to_string(n) + (n == 1 ? " shell is" : " shells are") +
                        " still running here without a client — " + resumeHint(space_id) +
                        " re-attaches the newest")
                 << "\n";
    ctx.io.Err().flush();
  }
  auto end = terminal::RunHeld(std::move(*attached), opts, parts.upload_image, parts.upload_file, parts.term,
                               clipboard::ReadImage);
  if (!end) return Fail(end.error());
  if (*end == terminal::HeldEnd::kGaveUp) {
    return "The shell is still running in the session — " + resumeHint(space_id) + " re-attaches it";
  }
  return std::string();
}

}  // namespace

Result<void> doConnect(const Context& ctx, api::Client& client, const std::string& space_id,
                       const std::string& mount_path, const ShellChoice& shell) {
  auto info = client.ConnectSpace(space_id);
  if (!info) return Fail(Errorf("get connect info: {}", info.error()));
  std::string url = spacedial::GatewayURL(ctx.cfg, *info, space_id);
  ctx.io.Err() << "  " << ctx.io.Paint(ui::DimStyle, "Connecting →") << " "
               << ctx.io.Paint(ui::BoldStyle, shortID(space_id)) << "\n";
  ctx.io.Err().flush();

  std::optional<tunnel::MountProcess> mount;
  if (!mount_path.empty()) {
    std::string exe = ExecutablePath().value_or("");
    auto key = mountKey();
    auto started = key ? tunnel::startMount(exe, space_id, mount_path, ctx.io.err_fd, *key)
                       : Result<tunnel::MountProcess>(Fail(key.error()));
    if (!started) {
      ctx.io.Warn("mount failed: " + started.error().Message());
    } else {
      mount = std::move(*started);
      ctx.io.Err() << "  " << ctx.io.Paint(ui::AccentStyle, "Workspace →") << " "
                   << ctx.io.Paint(ui::BoldStyle, mount_path) << "\n";
      ctx.io.Err().flush();
    }
  }
  auto unmount = [&] {
    if (!mount) return;
    tunnel::doUnmount(mount_path);
    // A mount still in use cannot be unmounted and its sshfs never ends:
    // after a while it is ended and the mount detached lazily.
    if (!mount->exit->Take(std::chrono::seconds(10))) {
      tunnel::KillGroup(mount->pid);
      (void)RunProcess({.argv = {"fusermount", "-u", "-z", mount_path}, .timeout = std::chrono::seconds(30)});
      mount->exit->Take();
    }
  };

  client.SetReauth(renewAccessToken(ctx));
  TerminalParts parts{
      .upload_image = [&client, space_id](std::string bytes) {
        return client.UploadAttachment(space_id, std::move(bytes));
      },
      .upload_file = [&client, space_id](const std::string& name, std::string bytes) {
        return client.UploadFile(space_id, name, std::move(bytes));
      },
      .term = {.in_fd = ctx.io.in_fd, .out_fd = ctx.io.out_fd, .err_fd = ctx.io.err_fd, .status = &ctx.io.Err()},
  };
  ctx.io.Out().flush();
  Result<std::string> r = std::string();
  if (shell.hold) {
    r = heldShell(ctx, client, space_id, url, info->Token, shell, parts);
  } else if (auto plain = terminal::Connect(url, info->Token, parts.upload_image, parts.upload_file,
                                            ctx.cfg.Insecure, parts.term, clipboard::ReadImage, ConnectionKey(ctx));
             !plain) {
    r = Fail(plain.error());
  }
  if (!r) {
    unmount();
    if (r.error().Message().empty()) return Fail(r.error());  // a signal ended the session: only its status
    if (shell.resume) return Fail(r.error());
    return Fail(Errorf("terminal: {}", r.error()));
  }
  ctx.io.Err() << "\n" << ctx.io.Paint(ui::DimStyle, "  Session closed.") << "\n";
  if (!r->empty()) ctx.io.Err() << "  " << ctx.io.Paint(ui::DimStyle, *r) << "\n";
  ctx.io.Err().flush();
  unmount();
  return {};
}

std::unique_ptr<cli::Command> NewConnectCmd(Context& ctx) {
  auto cmd = newCommand("connect <id>", "Connect to an existing session",
                        "  tarvale spaces connect my-session\n  tarvale spaces connect abc12345 --mount");
  cmd->args = cli::RequireArg("id",
                              "  <id>  Session ID, name, or unique prefix.\n"
                              "        Run 'tarvale spaces list' to see your sessions.");
  cmd->valid_args_function = completeSessionIDs(ctx);
  struct Flags {
    bool mount = false, resume = false, plain = false;
    std::chrono::nanoseconds keep = std::chrono::hours(8);
  };
  auto flags = std::make_shared<Flags>();
  cmd->Flags().Bool(&flags->mount, "mount", "", false, "Mount session /workspace locally; unmounts when disconnected");
  cmd->Flags().Bool(&flags->resume, "resume", "", false,
                    "Re-attach the newest shell left running in the session by a closed or dropped client");
  cmd->Flags().Bool(&flags->plain, "no-holder", "", false,
                    "Open a plain shell that ends when the connection drops");
  cmd->Flags().Duration(&flags->keep, "keep-detached", "", std::chrono::hours(8),
                        "How long a shell left without a client stays in the session");
  auto mount = std::shared_ptr<bool>(flags, &flags->mount);
  cmd->run = [&ctx, mount, flags](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    if (flags->resume && flags->plain) return Fail(Error("--resume needs the session holder: leave out --no-holder"));
    if (flags->keep < std::chrono::seconds(1)) return Fail(Error("--keep-detached must be at least 1s"));
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    if (*mount) {
      if (auto r = checkSshfs(); !r) return r;
    }
    auto id = resolveSessionID(ctx, **client, args[0]);
    if (!id) return Fail(id.error());
    std::string mount_path;
    if (*mount) {
      auto space = (*client)->GetSpace(*id);
      if (!space) return Fail(Errorf("get space: {}", space.error()));
      mount_path = defaultMountPath(*space);
    }
    ShellChoice shell{.hold = !flags->plain,
                      .resume = flags->resume,
                      .keep_detached = std::chrono::duration_cast<std::chrono::seconds>(flags->keep)};
    return doConnect(ctx, **client, *id, mount_path, shell);
  };
  return cmd;
}

}  // namespace tarvale::commands
