// sshfs supervision: the process in its own group, its standard error kept
// for the report, and the probation that tells a failed mount from a live one.
#include "libs/tunnel/sshfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/strings.h"
#include "libs/sshconfig/format.h"

namespace tarvale::tunnel {
namespace {

constexpr auto kProbation = std::chrono::seconds(3);
constexpr const char* kRemoteSource = "agent@tarvale:/home/agent/shared";

}  // namespace

namespace {
// Admitting no slash and neither dot name keeps the result a single path component. The unsigned
// char parameter matters: std::isalnum is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}
}  // namespace

std::string MountName(const std::string& slug, const std::string& space_id) {
  if (plainName(slug)) return slug;
  // substr takes a shorter ID whole, and an empty one gives an empty string, which plainName
  // refuses, so that case ends at "session".
  if (const std::string id = space_id.substr(0, 8); plainName(id)) return id;
  return "session";
}

std::vector<std::string> sshfsArgv(const SshfsCommand& cmd) {
  std::vector<std::string> argv = {"sshfs"};
  argv.insert(argv.end(), cmd.before.begin(), cmd.before.end());
  for (const auto& o : cmd.options) argv.insert(argv.end(), {"-o", o});
  argv.insert(argv.end(), cmd.after.begin(), cmd.after.end());
  if (!cmd.identity_file.empty()) {
    // Quoted for ssh as the managed configuration writes it, then for sshfs's -o.
    argv.insert(argv.end(),
                {"-o", "IdentityFile=" + sshfsOptionValue(sshconfig::identityArgument(cmd.identity_file))});
  }
  if (cmd.end_of_options) argv.push_back("--");
  argv.insert(argv.end(), {cmd.source, cmd.mount_point});
  return argv;
}

Result<pid_t> StartSshfs(const SshfsCommand& cmd, int stdout_fd, int stderr_fd) {
  return StartProcess({
      .argv = sshfsArgv(cmd),
      .new_process_group = true,
      .capture_output = false,
      .stdout_fd = stdout_fd,
      .stderr_fd = stderr_fd,
  });
}

void KillGroup(pid_t pid) {
  // getpgid fails once the process has been reaped, though others in its group may still run. The
  // fallback then uses pid itself as the group number, which holds because StartSshfs makes sshfs
  // the group's leader.
  pid_t group = ::getpgid(pid);
  ::kill(group > 0 ? -group : -pid, SIGKILL);
}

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
  // The status is copied and stays in place, so a later Take, or one on another thread, gets it at
  // once.
  return status_;
}

std::string CapturedStderr::WaitText(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, timeout, [&] { return done; });
  return text;
}

// Works backwards from the end. With "a\nbad\r\n  \n" the last newline is stripped, the line of
// two blanks trims to nothing, and the next turn strips "\r" and returns "bad".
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
  // -1 means no code worth reporting: a death by signal or an exit with 0. On Linux a wait status
  // of 256 gives code 1, while 9, a SIGKILL, leaves -1.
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
    // A single-quoted shell string cannot contain a quote, so this closes it, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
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
                                const std::string& mount_point, int echo_fd, const std::string& identity_file) {
  if (auto r = MkdirAll(mount_point, 0755); !r) return Fail(Errorf("create mountpoint: {}", r.error()));
  // Quoted for the innermost reader first. The -o escaping goes over the whole string below, since
  // sshfs removes its layer before ssh and the shell see theirs.
  std::string proxy = shellQuoteForProxyCommand(exe) + " spaces proxy " + shellQuoteForProxyCommand(space_id);

  int err_pipe[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. The tee sees the end of
  // the pipe only when every copy of the write end is closed, including the one this function
  // holds.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(Errorf("sshfs: pipe: {}", ErrnoText(errno)));
  // If the open fails, devnull is -1 and sshfs keeps the caller's standard output.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = StartSshfs(
      SshfsCommand{
          .before = {"-f"},
          .options = {"ProxyCommand=" + sshfsOptionValue(proxy), "StrictHostKeyChecking=no",
                      "UserKnownHostsFile=/dev/null", "LogLevel=ERROR"},
          .identity_file = identity_file,
          .source = kRemoteSource,
          .mount_point = mount_point,
      },
      devnull, err_pipe[1]);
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
  // The thread owns the read end and shares only the capture, so m can be moved while it runs.
  // Being a jthread, it is joined when its last owner goes, which blocks until the pipe ends.
  m.tee = std::make_shared<std::jthread>([fd = err_pipe[0], echo_fd, captured = m.captured] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Written before the lock is taken, so a slow echo_fd does not hold up WaitText.
      if (echo_fd >= 0) (void)!::write(echo_fd, buf, static_cast<size_t>(n));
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
  // sshfs itself has ended, but children in its group may hold the pipe open. Killing them lets
  // WaitText see the end early and lets the tee be joined when m is destroyed on return.
  KillGroup(m.pid);
  // The proxy command may still hold the pipe for a moment after the kill.
  return Fail(sshfsEarlyExitError(m.captured->WaitText(std::chrono::seconds(2)), *early));
}

// fusermount refuses a mount that is in use, so the mount can still be there on return.
void doUnmount(const std::string& mount_point) {
  (void)RunProcess({.argv = {"fusermount", "-u", mount_point}, .timeout = std::chrono::seconds(30)});
}


}  // namespace tarvale::tunnel
