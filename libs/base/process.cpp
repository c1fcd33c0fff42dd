/*
 * Starts child processes with posix_spawn and, in RunProcess, feeds them input, gathers their
 * output and reaps them. Spawn sets up pipes, redirections and signal state, and gives the
 * parent's pipe ends to its caller. RunProcess then moves the data in one poll loop until the
 * pipes are closed or the time limit passes, and collects the exit status afterwards. StartProcess
 * returns just the pid, so reaping is left to its caller.
 */
#include "libs/base/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

extern char** environ;

namespace tarvale {
namespace {

// The pointers borrow from v, which must stay alive and unchanged while they are in use. The null
// entry ends the array, as exec requires.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() { Close(); }
  void Close() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

struct Spawned {
  pid_t pid;
  int out = -1, err = -1, in = -1;
};

Result<Spawned> Spawn(const ProcessOptions& opts, bool capture, bool feed_stdin) {
  if (opts.argv.empty()) return Fail("exec: no command");
  // A bare name is looked up in this process's PATH, even when opts.env gives the child another
  // one.
  std::string path = opts.argv[0].find('/') == std::string::npos ? LookPath(opts.argv[0]) : opts.argv[0];
  if (path.empty()) {
    return Fail(Errorf("exec: {}: executable file not found in $PATH", Quote(opts.argv[0])));
  }
  Pipe out, err, in;
  if (capture && (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0)) {
    return Fail(Errorf("exec {}: pipe: {}", opts.argv[0], ErrnoText(errno)));
  }
  if (feed_stdin && ::pipe2(in.fds, O_CLOEXEC) != 0) {
    return Fail(Errorf("exec {}: pipe: {}", opts.argv[0], ErrnoText(errno)));
  }
  // The child runs these actions in the order they are added. Closing from 3 up has to come last,
  // since the pipe ends and stdout_fd can have such numbers and must be duplicated first.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (feed_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in.fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fds[1], 2);
  } else {
    if (opts.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stdout_fd, 1);
    if (opts.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stderr_fd, 2);
  }
  // Exec follows this change of directory, so an argv[0] such as ./run is resolved against
  // opts.dir.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  // Only the three standard streams go to the child: sockets of libraries
  // that do not set close-on-exec (Asio) must not live on in it.
  if (opts.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals would be inherited through exec; with these flags the child starts
  // with none blocked and their default actions restored.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // 0 makes the child the leader of a group whose id is its own pid, which RunProcess relies on
    // when it kills -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  auto argv = CStrings(opts.argv);
  std::vector<char*> envp = opts.env ? CStrings(*opts.env) : std::vector<char*>{};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("exec {}: {}", opts.argv[0], ErrnoText(rc)));
  Spawned s{pid};
  if (capture) {
    s.out = out.fds[0];
    s.err = err.fds[0];
    // -1 hands these ends to the caller, so ~Pipe closes only the child's ends on return. If the
    // parent kept a write end open, its reads would never reach end of file.
    out.fds[0] = err.fds[0] = -1;
  }
  if (feed_stdin) {
    s.in = in.fds[1];
    in.fds[1] = -1;
  }
  return s;
}

}  // namespace

std::string LookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path_env = env ? env : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : Split(path_env, ":")) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    // A directory can pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

Result<pid_t> StartProcess(const ProcessOptions& opts) {
  auto s = Spawn(opts, false, false);
  if (!s) return Fail(s.error());
  return s->pid;
}

Result<ProcessResult> RunProcess(const ProcessOptions& opts) {
  auto spawned = Spawn(opts, opts.capture_output, opts.stdin_data.has_value());
  if (!spawned) return Fail(spawned.error());
  ProcessResult result;
  const auto deadline = opts.timeout ? std::chrono::steady_clock::now() + *opts.timeout
                                     : std::chrono::steady_clock::time_point::max();
  std::string_view pending = opts.stdin_data ? std::string_view(*opts.stdin_data) : std::string_view();
  // A blocking write could wait for a child that is itself waiting for its output to be read; with
  // O_NONBLOCK the loop keeps serving both directions.
  if (spawned->in >= 0) ::fcntl(spawned->in, F_SETFL, O_NONBLOCK);
  int fds[3] = {spawned->out, spawned->err, spawned->in};
  if (spawned->in >= 0 && pending.empty()) {
    ::close(fds[2]);
    fds[2] = -1;
  }
  auto kill_child = [&]() {
    if (opts.new_process_group) {
      ::kill(-spawned->pid, SIGKILL);
    } else {
      ::kill(spawned->pid, SIGKILL);
    }
  };
  while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
    pollfd pfds[3];
    // poll skips negative descriptors and sets their revents to 0, so closed streams can keep
    // their place in the array.
    for (int i = 0; i < 3; ++i) pfds[i] = {fds[i], static_cast<short>(i == 2 ? POLLOUT : POLLIN), 0};
    int wait_ms = -1;
    if (opts.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int n = ::poll(pfds, 3, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      result.timed_out = true;
      kill_child();
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: once the child's end is closed there may be only
      // POLLHUP, and the read that returns 0 is what closes the stream.
      if (fds[i] < 0 || !pfds[i].revents) continue;
      char buf[16384];
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    if (fds[2] >= 0 && pfds[2].revents) {
      ssize_t w = ::write(fds[2], pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(fds[2]);
        fds[2] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (true) {
    // Blocks when there is no time limit or the child has already been killed; otherwise it looks
    // about every 10 ms so that the deadline can be checked in between.
    pid_t w = ::waitpid(spawned->pid, &status, opts.timeout && !result.timed_out ? WNOHANG : 0);
    if (w == spawned->pid) break;
    if (w < 0 && errno != EINTR) return Fail(Errorf("wait {}: {}", opts.argv[0], ErrnoText(errno)));
    if (w == 0) {
      // Output already closed (or never captured): the time limit still applies.
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        kill_child();
      } else {
        ::usleep(10000);
      }
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tarvale
