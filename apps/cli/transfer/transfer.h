// Files in and out of a space over SFTP, and remote commands, on an open SSH
// connection.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::transfer {

// Ends a transfer early from another thread (a signal watcher). The first Stop
// cancels it: the transfer ends on its error path, which removes its
// temporary files, and fails with ErrCanceled. A further Stop also cuts the
// transfer's channel, for a cleanup waiting on a server that no longer answers.
class Stopper {
 public:
  Stopper();
  ~Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  void Stop();
  // Readable once stopped.
  int fd() const { return event_fd_; }

  // The channel a second Stop shuts down; -1 detaches it before it closes.
  void Attach(int channel_fd);
  // Further channels of the same transfer, each detached before it closes.
  void AttachExtra(int channel_fd);
  void DetachExtra(int channel_fd);

 private:
  int event_fd_;
  std::mutex mu_;
  int stops_ = 0;        // guarded by mu_
  int channel_fd_ = -1;  // guarded by mu_
  std::vector<int> extra_fds_;  // guarded by mu_
};

class ProgressMeter;

struct CopyOptions {
  Stopper* stop = nullptr;
  ProgressMeter* progress = nullptr;  // none when standard error is no terminal
  // A directory is copied with everything in it (see PushTree, PullTree).
  bool recursive = false;
};

// Copies a local regular file to remote_path, making missing remote
// directories. A remote_path ending in "/" or naming a remote directory
// receives the file under its own name, as scp does. The upload goes to a
// temporary file beside the target that replaces it only once complete, so a
// failure or a stop never leaves a half-written or emptied file behind. An
// existing file keeps its permissions; a new one gets the server's default.
// Returns the remote path written.
Result<std::string> Push(tunnel::SshConnection& conn, const std::string& local_path,
                         const std::string& remote_path, const CopyOptions& opts = {});
// Copies a remote file to local_path; an existing local directory (or a path
// ending in "/") receives it under its remote name. The download goes to a
// temporary file beside the target that replaces it only once complete, so a
// failure never leaves a half-written or emptied file behind. Returns the
// local path written.
Result<std::string> Pull(tunnel::SshConnection& conn, const std::string& remote_path,
                         const std::string& local_path, const CopyOptions& opts = {});
// Copies a remote file to fd as it arrives, in order (a pipe, a terminal).
Result<void> PullToFd(tunnel::SshConnection& conn, const std::string& remote_path, int fd,
                      Stopper* stop = nullptr);
// Writes everything readable from src_fd to remote_path, the way Push does.
Result<void> writeRemote(tunnel::SshConnection& conn, int src_fd, const std::string& remote_path,
                         Stopper* stop = nullptr);

struct ExecOptions {
  // Relayed to the command's standard input until it ends (then EOF is
  // sent); -1: the command reads EOF at once.
  int in_fd = -1;
  // A pseudo-terminal for the command (its standard error then comes with
  // its output, as on any terminal).
  std::optional<tunnel::PtyRequest> pty;
  // Readable: stop waiting and fail with ErrCanceled (the channel closes).
  int cancel_fd = -1;
  // Called with the running channel, and with nullptr before it goes, for
  // window-size changes from another thread.
  std::function<void(tunnel::Channel*)> attach;
};

// Runs command_line, passing its standard output and error to out_fd and
// err_fd. The remote exit status; 128 + n for a command ended by signal n
// (128 for a signal without a known number). An error means the command was
// not run or did not report how it ended.
Result<int> Exec(tunnel::SshConnection& conn, const std::string& command_line, int out_fd,
                 int err_fd, const ExecOptions& opts = {});

}  // namespace tarvale::transfer
