// `spaces mount`: sshfs through `spaces proxy`, supervised until a signal.
#include "apps/cli/commands/mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

constexpr auto kProbation = std::chrono::seconds(3);
constexpr const char* kRemoteSource = "agent@tarvale:/home/agent/shared";
constexpr const char* kMountHelp =
    "  <id>          Session ID, name, or unique prefix.\n"
    "  [local-path]  Where to mount /workspace (default: ~/tarvale-mounts/<slug>).\n"
    "                Run 'tarvale spaces list' to see your sessions.";

void KillGroup(pid_t pid) {
  pid_t group = ::getpgid(pid);
  ::kill(group > 0 ? -group : -pid, SIGKILL);
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void ExitQueue::Put(int wait_status) {
  std::lock_guard lock(mu_);
  status_ = wait_status;
  cv_.notify_all();
}

std::optional<int> ExitQueue::Take(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mu_);
  if (timeout) {
    cv_.wait_for(lock, *timeout, [&] { return status_.has_value(); });
  } else {
    cv_.wait(lock, [&] { return status_.has_value(); });
  }
  return status_;
}

std::string CapturedStderr::WaitText(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, timeout, [&] { return done; });
  return text;
}

std::string lastNonBlankLine(const std::string& text) {
  std::string_view rest = text;
  while (true) {
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    if (rest.empty()) return "";
    size_t nl = rest.find_last_of('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    std::string trimmed(TrimSpace(line));
    if (!trimmed.empty()) return trimmed;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
  }
}

namespace {
Error ExitError(const std::string& captured_stderr, int wait_status, bool immediately) {
  std::string line = lastNonBlankLine(captured_stderr);
  int code = -1;
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) code = WEXITSTATUS(wait_status);
  if (!line.empty() && code >= 0) return Errorf("sshfs exited (code {}): {}", code, line);
  if (!line.empty()) return Errorf("sshfs exited: {}", line);
  if (!immediately) return code < 0 ? Error("sshfs exited") : Errorf("sshfs exited (code {})", code);
  if (code < 0) return Error("sshfs exited immediately — no stderr output captured");
  return Errorf("sshfs exited immediately (code {}) with no stderr output", code);
}
}  // namespace

Error sshfsEarlyExitError(const std::string& captured_stderr, int wait_status) {
  return ExitError(captured_stderr, wait_status, true);
}

Error sshfsExitError(const std::string& captured_stderr, int wait_status) {
  return ExitError(captured_stderr, wait_status, false);
}

std::string sshfsOptionValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string shellQuoteForProxyCommand(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Result<MountProcess> startMount(const std::string& exe, const std::string& space_id,
                                const std::string& mount_point) {
  if (auto r = MkdirAll(mount_point, 0755); !r) return Fail(Errorf("create mountpoint: {}", r.error()));
  std::string proxy = shellQuoteForProxyCommand(exe) + " spaces proxy " + shellQuoteForProxyCommand(space_id);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(Errorf("sshfs: pipe: {}", ErrnoText(errno)));
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ProcessOptions opts{
      .argv = {"sshfs", "-f", "-o", "ProxyCommand=" + sshfsOptionValue(proxy), "-o", "StrictHostKeyChecking=no", "-o",
               "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", kRemoteSource, mount_point},
      .new_process_group = true,
      .capture_output = false,
      .stdout_fd = devnull,
      .stderr_fd = err_pipe[1],
  };
  auto pid = StartProcess(opts);
  ::close(err_pipe[1]);
  if (devnull >= 0) ::close(devnull);
  if (!pid) {
    ::close(err_pipe[0]);
    return Fail(Errorf("sshfs: {}", pid.error()));
  }

  MountProcess m;
  m.pid = *pid;
  m.exit = std::make_shared<ExitQueue>();
  m.captured = std::make_shared<CapturedStderr>();
  m.tee = std::make_shared<std::jthread>([fd = err_pipe[0], captured = m.captured] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      (void)!::write(STDERR_FILENO, buf, static_cast<size_t>(n));
      std::lock_guard lock(captured->mu);
      captured->text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::lock_guard lock(captured->mu);
    captured->done = true;
    captured->cv.notify_all();
  });
  m.waiter = std::make_shared<std::jthread>([pid = *pid, exit = m.exit] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    exit->Put(status);
  });

  auto early = m.exit->Take(std::chrono::duration_cast<std::chrono::milliseconds>(kProbation));
  if (!early) return m;
  KillGroup(m.pid);
  // The proxy command may still hold the pipe for a moment after the kill.
  return Fail(sshfsEarlyExitError(m.captured->WaitText(std::chrono::seconds(2)), *early));
}

void doUnmount(const std::string& mount_point) {
  (void)RunProcess({.argv = {"fusermount", "-u", mount_point}, .timeout = std::chrono::seconds(30)});
}

namespace {

// Waits for a stop signal or for sshfs to end. The first signal unmounts and
// waits for sshfs; a second one, for a mount that cannot be unmounted (a shell
// still inside it), kills sshfs and detaches the mount lazily.
Result<void> superviseMount(MountProcess& mount, const std::string& mount_point, const sigset_t& stop) {
  int signals = 0;
  while (true) {
    if (auto status = mount.exit->Take(std::chrono::milliseconds(0))) {
      if (signals > 0 || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return {};
      // It failed on its own: what it leaves behind is a dead mount.
      doUnmount(mount_point);
      return Fail(sshfsExitError(mount.captured->WaitText(std::chrono::seconds(2)), *status));
    }
    timespec tick{0, 200 * 1000 * 1000};
    if (::sigtimedwait(&stop, nullptr, &tick) <= 0) continue;
    if (++signals == 1) {
      ui::Out() << "\n" << ui::DimStyle.Render("  Unmounting...") << "\n";
      ui::Out().flush();
      doUnmount(mount_point);
    } else {
      KillGroup(mount.pid);
      (void)RunProcess({.argv = {"fusermount", "-u", "-z", mount_point}, .timeout = std::chrono::seconds(30)});
    }
  }
}

}  // namespace

std::unique_ptr<cli::Command> NewMountCmd(config::Config& cfg) {
  auto cmd = newCommand("mount <id> [local-path]", "Mount session workspace as a local filesystem (requires sshfs)",
                        "  tarvale spaces mount my-session\n"
                        "  tarvale spaces mount my-session ~/projects/my-session");
  cmd->args = cli::RequireArgRange(1, 2, kMountHelp);
  cmd->valid_args_function = completeSessionIDs(cfg);
  cmd->run = [&cfg](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    auto client = loggedInClient(cfg);
    if (!client) return Fail(client.error());
    if (auto r = checkSshfs(); !r) return r;
    auto id = resolveSessionID(**client, args[0]);
    if (!id) return Fail(id.error());
    auto space = (*client)->GetSpace(*id);
    if (!space) return Fail(Errorf("get space: {}", space.error()));
    std::string mount_point = args.size() > 1 ? args[1] : defaultMountPath(space->Slug);
    auto exe = executablePath();
    if (!exe) return Fail(Errorf("find executable: {}", exe.error()));

    // The stop signals are taken with sigtimedwait, so they are blocked
    // before any thread starts; sshfs gets the default mask back.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    struct Restore {
      sigset_t old;
      ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    } restore{old};

    auto mount = startMount(*exe, *id, mount_point);
    if (!mount) return Fail(mount.error());
    ui::Out() << "  " << ui::AccentStyle.Render("Workspace →") << " " << ui::BoldStyle.Render(mount_point) << "\n";
    ui::Out() << ui::DimStyle.Render("  Unmount: fusermount -u " + mount_point) << "\n";
    ui::Out().flush();
    return superviseMount(*mount, mount_point, stop);
  };
  return cmd;
}

}  // namespace tarvale::commands
