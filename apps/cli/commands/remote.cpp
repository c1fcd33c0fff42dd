// `spaces exec`, `push` and `pull`: one SSH connection per invocation.

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/keys.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/transfer/progress.h"
#include "apps/cli/transfer/exec.h"
#include "apps/cli/transfer/transfer.h"
#include "apps/cli/ui/output.h"
#include "libs/base/signals.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kNoShareHelp =
    "Connect by itself, not over the daemon's shared connection (also TARVALE_NO_SHARING=1)";

constexpr const char* kPushHelp =
    "  <id>          Session ID, name, or unique prefix.\n"
    "  <local-path>  File to upload.\n"
    "  [remote-path] Destination in the pod (default: ~/<filename>).";
constexpr const char* kPullHelp =
    "  <id>          Session ID, name, or unique prefix.\n"
    "  <remote-path> File in the pod to download.\n"
    "  [local-path]  Local destination (default: ./<filename>).";

// Takes SIGINT and SIGTERM while a transfer runs and stops it, so that it
// ends on its error path, which removes its temporary files. Blocked before
// the connection's threads start, so that none of them dies of the signal
// instead. A second signal cuts the transfer short (see transfer::Stopper).
class TransferSignals {
 public:
  TransferSignals() : watch_({SIGINT, SIGTERM}, [this](int) { stopper_.Stop(); }) {}
  transfer::Stopper& stopper() { return stopper_; }
  int Finish() { return watch_.Finish(); }

 private:
  transfer::Stopper stopper_;
  SignalWatch watch_;  // after stopper_: stops calling it before it goes
};

using TransferFn = std::function<Result<void>(tunnel::SessionOpener&, transfer::Stopper&)>;

// A progress line on standard error when it is a terminal; nothing otherwise.
std::optional<transfer::ProgressMeter> progressFor(const Context& ctx) {
  if (!ctx.io.stderr_tty || ctx.io.err_fd < 0) return std::nullopt;
  winsize ws{};
  int width = ::ioctl(ctx.io.err_fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 80;
  return transfer::ProgressMeter(ctx.io.err_fd, width);
}

// Resolves the space, connects and runs fn. Ended by SIGINT or SIGTERM, the
// command exits with 128 + the signal's number, as if the signal had ended it.
Result<void> runTransfer(Context& ctx, const std::string& arg, const std::string& verb, bool direct,
                         const TransferFn& fn) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  // A key of its own, when needed, is made while the space is looked up.
  SpaceLinker linker(ctx, direct);
  auto id = resolveSessionID(ctx, **client, arg);
  if (!id) return Fail(id.error());
  TransferSignals signals;
  auto link = linker.Link(**client, *id);
  Result<void> r;
  if (!link) {
    r = Fail(link.error());
  } else {
    r = fn(link->opener(), signals.stopper());
    if (!r) r = Fail(Errorf("{}: {}", verb, r.error()));
    link->Close();
  }
  int sig = signals.Finish();
  if (!r && sig != 0) return Fail(Error::ExitStatus(128 + sig));
  return r;
}

struct SpacesCopyOptions {
  bool recursive = false;
  bool no_share = false;
};

using CopyFn = Result<std::string> (*)(tunnel::SessionOpener&, const std::string& from, const std::string& to,
                                       const transfer::CopyOptions&);

// push and pull of a path: from → to, with a progress meter; returns the path written.
Result<std::string> copyPath(Context& ctx, const std::string& space, const std::string& verb, CopyFn copy,
                             const std::string& from, const std::string& to, const SpacesCopyOptions& o) {
  auto meter = progressFor(ctx);
  std::string written;
  auto r = runTransfer(ctx, space, verb, o.no_share, [&](tunnel::SessionOpener& conn, transfer::Stopper& stop) -> Result<void> {
    auto path = copy(conn, from, to, {.stop = &stop, .progress = meter ? &*meter : nullptr, .recursive = o.recursive});
    if (!path) return Fail(path.error());
    written = *path;
    return {};
  });
  if (!r) return Fail(r.error());
  return written;
}

// args: the space, the local path, the remote path if given.
Result<void> runSpacesPush(Context& ctx, const Args& args, const SpacesCopyOptions& o) {
  if (args[1] == "-") {
    if (args.size() < 3) return Fail("push from standard input (-) needs a remote path");
    auto r = runTransfer(ctx, args[0], "push", o.no_share, [&](tunnel::SessionOpener& conn, transfer::Stopper& stop) {
      return transfer::writeRemote(conn, ctx.io.in_fd, args[2], &stop);
    });
    if (!r) return r;
    ctx.io.Success(fmt::format("Uploaded standard input → {}", args[2]));
    return {};
  }
  std::string remote = args.size() > 2 ? args[2] : PathBase(args[1]);
  auto written = copyPath(ctx, args[0], "push", transfer::Push, args[1], remote, o);
  if (!written) return Fail(written.error());
  ctx.io.Success(fmt::format("Uploaded {} → {}", PathBase(args[1]), *written));
  return {};
}

// args: the space, the remote path, the local path if given.
Result<void> runSpacesPull(Context& ctx, const Args& args, const SpacesCopyOptions& o) {
  if (args.size() > 2 && args[2] == "-") {
    // Standard output carries the file and nothing else.
    ctx.io.Out().flush();
    return runTransfer(ctx, args[0], "pull", o.no_share, [&](tunnel::SessionOpener& conn, transfer::Stopper& stop) {
      return transfer::PullToFd(conn, args[1], ctx.io.out_fd, &stop);
    });
  }
  std::string local = args.size() > 2 ? args[2] : PathBase(args[1]);
  auto written = copyPath(ctx, args[0], "pull", transfer::Pull, args[1], local, o);
  if (!written) return Fail(written.error());
  ctx.io.Success(fmt::format("Downloaded {} → {}", args[1], *written));
  return {};
}

using CopyRun = Result<void> (*)(Context&, const Args&, const SpacesCopyOptions&);

std::unique_ptr<cli::Command> newCopyCmd(Context& ctx, std::string use, std::string short_help, std::string example,
                                         const char* arg_help, CopyRun run) {
  auto cmd = newCommand(std::move(use), std::move(short_help), std::move(example));
  cmd->args = cli::RequireArgRange(2, 3, arg_help);
  cmd->valid_args_function = completeSessionIDs(ctx);
  auto o = std::make_shared<SpacesCopyOptions>();
  cmd->Flags().Bool(&o->recursive, "recursive", "r", false, "Copy a directory with everything in it");
  cmd->Flags().Bool(&o->no_share, "no-share", "", false, kNoShareHelp);
  cmd->run = [&ctx, o, run](cli::Command&, const Args& args) { return run(ctx, args, *o); };
  return cmd;
}

std::unique_ptr<cli::Command> newPushCmd(Context& ctx) {
  return newCopyCmd(ctx, "push <id> <local-path> [remote-path]", "Upload a file into a session pod",
                    "  tarvale spaces push my-session ./diagram.png\n"
                    "  tarvale spaces push my-session ./diagram.png /home/agent/shared/diagram.png",
                    kPushHelp, runSpacesPush);
}

std::unique_ptr<cli::Command> newPullCmd(Context& ctx) {
  return newCopyCmd(ctx, "pull <id> <remote-path> [local-path]", "Download a file from a session pod",
                    "  tarvale spaces pull my-session /home/agent/shared/out.png\n"
                    "  tarvale spaces pull my-session /workspace/report.md ./report.md",
                    kPullHelp, runSpacesPull);
}

struct SpacesExecOptions {
  bool interactive = false, tty = false, no_share = false;
};

// The local terminal's size, or 80×24.
std::pair<int, int> windowSize(const Context& ctx) {
  for (int fd : {ctx.io.in_fd, ctx.io.out_fd, ctx.io.err_fd}) {
    winsize ws{};
    if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  }
  return {80, 24};
}

// With -it on a terminal, keys go to the remote command as typed (Ctrl-C
// included), so the local terminal is raw while it runs; window changes
// follow it, and SIGTERM or SIGHUP end it with the terminal given back first.
class ExecTerminal {
 public:
  ExecTerminal(const Context& ctx, bool raw)
      : ctx_(ctx),
        cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        watch_({SIGWINCH, SIGTERM, SIGHUP}, [this](int sig) { Signal(sig); }) {
    if (raw && ::tcgetattr(ctx.io.in_fd, &saved_) == 0) {
      termios mode = saved_;
      ::cfmakeraw(&mode);
      raw_ = ::tcsetattr(ctx.io.in_fd, TCSANOW, &mode) == 0;
    }
  }
  ~ExecTerminal() {
    watch_.Finish();
    if (raw_) ::tcsetattr(ctx_.io.in_fd, TCSANOW, &saved_);
    ::close(cancel_);
  }
  int cancel_fd() const { return cancel_; }
  void Attach(tunnel::Channel* ch) {
    std::lock_guard lock(mu_);
    channel_ = ch;
  }
  int Finish() { return watch_.Finish(); }

 private:
  void Signal(int sig) {
    if (sig == SIGWINCH) {
      std::lock_guard lock(mu_);
      auto [cols, rows] = windowSize(ctx_);
      if (channel_) channel_->Resize(cols, rows);
      return;
    }
    uint64_t one = 1;
    (void)!::write(cancel_, &one, sizeof one);
  }

  const Context& ctx_;
  int cancel_;
  termios saved_{};
  bool raw_ = false;
  std::mutex mu_;                      // guards channel_
  tunnel::Channel* channel_ = nullptr;
  SignalWatch watch_;  // last: stops calling Signal before the rest goes
};

// args: the space, then the remote command's words (after an optional "--").
Result<void> runSpacesExec(Context& ctx, const cli::Command& self, const Args& args, const SpacesExecOptions& o) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  Args words(args.begin() + 1, args.end());
  if (!words.empty() && words[0] == "--") words.erase(words.begin());
  if (words.empty()) {
    return Fail(fmt::format("no command given after the session id\n\nRun '{} --help' for usage", self.CommandPath()));
  }
  SpaceLinker linker(ctx, o.no_share);
  auto id = resolveSessionID(ctx, **client, args[0]);
  if (!id) return Fail(id.error());
  transfer::ExecOptions opts;
  std::optional<ExecTerminal> term;
  if (o.tty) {
    auto [cols, rows] = windowSize(ctx);
    const char* name = std::getenv("TERM");
    opts.pty = tunnel::PtyRequest{.term = name && *name ? name : "xterm-256color", .cols = cols, .rows = rows};
    // Before the connection's threads start, so that none of them takes the signals.
    term.emplace(ctx, o.interactive && ctx.io.stdin_tty);
    opts.cancel_fd = term->cancel_fd();
    opts.attach = [&term](tunnel::Channel* ch) { term->Attach(ch); };
  }
  if (o.interactive) opts.in_fd = ctx.io.in_fd;
  auto link = linker.Link(**client, *id);
  if (!link) return Fail(link.error());
  ctx.io.Out().flush();
  auto status = transfer::Exec(link->opener(), Join(words, " "), ctx.io.out_fd, ctx.io.err_fd, opts);
  link->Close();
  int sig = term ? term->Finish() : 0;
  term.reset();  // the terminal as it was, before anything more is written
  if (!status && sig != 0) return Fail(Error::ExitStatus(128 + sig));
  if (!status) return Fail(status.error());
  // The remote status is the command's own, for scripts to see unchanged.
  if (*status != 0) return Fail(Error::ExitStatus(*status));
  return {};
}

std::unique_ptr<cli::Command> newExecCmd(Context& ctx) {
  auto cmd = newCommand("exec <id> -- <command>...", "Run a command in a session pod",
                        "  tarvale spaces exec my-session -- ls -la /workspace\n"
                        "  tarvale spaces exec abc12345 -- git status");
  // Everything after the space belongs to the remote command, flags included.
  cmd->interspersed = false;
  cmd->args = [](const cli::Command& c, const Args& args) -> Result<void> {
    if (args.size() >= 2) return {};
    return Fail(fmt::format(
        "missing required arguments\n\n"
        "  <id>         Session ID, name, or unique prefix.\n"
        "  <command>... Command to run inside the pod.\n\n"
        "Run '{} --help' for usage",
        c.CommandPath()));
  };
  auto o = std::make_shared<SpacesExecOptions>();
  cmd->Flags().Bool(&o->interactive, "interactive", "i", false,
                    "Pass standard input to the command (end of input closes it)");
  cmd->Flags().Bool(&o->tty, "tty", "t", false, "Run the command on a pseudo-terminal");
  cmd->Flags().Bool(&o->no_share, "no-share", "", false, kNoShareHelp);
  cmd->valid_args_function = completeSessionIDs(ctx);
  cmd->run = [&ctx, o](cli::Command& self, const Args& args) { return runSpacesExec(ctx, self, args, *o); };
  return cmd;
}

}  // namespace

void addRemoteCommands(cli::Command& group, Context& ctx) {
  group.AddCommand(newExecCmd(ctx));
  group.AddCommand(newPushCmd(ctx));
  group.AddCommand(newPullCmd(ctx));
}

}  // namespace tarvale::commands
