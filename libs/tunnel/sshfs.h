// sshfs mounts of a space: the mount point's name and the sshfs launcher,
// shared by `spaces mount` and the daemon's mounts; for `spaces mount` also
// the probation, the standard error and the unmount.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/error.h"

namespace tarvale::tunnel {

// The automatic mount point's name: the space's slug when it is a plain name
// (letters, digits, ".", "-", "_"; not "." or ".."), else the first eight
// characters of its ID when those are, else "session". Either is the
// service's text, and only a plain name stays inside the mounts directory.
std::string MountName(const std::string& slug, const std::string& space_id);

// One sshfs command line, in this order: `before`, each of `options` as
// "-o" and the option, `after`, the key offered besides ssh's own, "--"
// when end_of_options, the source and the mount point.
struct SshfsCommand {
  std::vector<std::string> before;
  std::vector<std::string> options;
  std::vector<std::string> after;
  std::string identity_file;  // empty: none
  bool end_of_options = false;
  std::string source;
  std::string mount_point;
};
std::vector<std::string> sshfsArgv(const SshfsCommand& cmd);
// Starts sshfs as the leader of its own process group; its standard output
// and error go to stdout_fd and stderr_fd, or stay the caller's at -1.
Result<pid_t> StartSshfs(const SshfsCommand& cmd, int stdout_fd = -1, int stderr_fd = -1);

// Holds the wait status of one process, put once, for whoever waits on it.
class ExitQueue {
 public:
  void Put(int wait_status);
  // The status, or nothing when the timeout passed first.
  std::optional<int> Take(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> status_;
};

// What sshfs wrote to its standard error so far.
struct CapturedStderr {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  bool done = false;  // the pipe reached its end

  // Waits up to timeout for the end of the pipe; the text so far.
  std::string WaitText(std::chrono::milliseconds timeout);
};

// A running sshfs: its process (leading its own group) and its exit queue.
struct MountProcess {
  pid_t pid = -1;
  std::shared_ptr<ExitQueue> exit;
  std::shared_ptr<CapturedStderr> captured;
  std::shared_ptr<std::jthread> waiter;  // waits for the process
  std::shared_ptr<std::jthread> tee;     // copies its standard error

  MountProcess() = default;
  MountProcess(MountProcess&&) = default;
  MountProcess& operator=(MountProcess&&) = default;
};

// Starts sshfs on mount_point with `<exe> spaces proxy <id>` as its proxy
// command and waits up to 3 seconds: a process that ends by then is an error.
// sshfs's standard error is also copied to echo_fd unless it is -1. A key
// given as identity_file is offered besides ssh's own.
Result<MountProcess> startMount(const std::string& exe, const std::string& space_id,
                                const std::string& mount_point, int echo_fd, const std::string& identity_file = "");
// SIGKILL to the process group the process leads.
void KillGroup(pid_t pid);
// fusermount -u; its outcome is ignored.
void doUnmount(const std::string& mount_point);

// Pieces of the early-exit report, exposed for tests.
std::string lastNonBlankLine(const std::string& text);
Error sshfsEarlyExitError(const std::string& captured_stderr, int wait_status);
// The same for an sshfs that failed after it had mounted.
Error sshfsExitError(const std::string& captured_stderr, int wait_status);
// Escapes a value for sshfs's -o parser, which splits on "," and takes "\" as escape.
std::string sshfsOptionValue(const std::string& value);
// The word quoted for a POSIX shell, with "%" doubled for ssh's own expansion.
std::string shellQuoteForProxyCommand(const std::string& word);

}  // namespace tarvale::tunnel
