// The interactive shell in a space: one SSH session channel with a
// pseudo-terminal, the local terminal raw for its lifetime, window-size
// changes followed, and keyboard input relayed through the paste handling.
#pragma once

#include <signal.h>

#include <iosfwd>
#include <memory>
#include <string>

#include "apps/cli/terminal/paste.h"
#include "libs/base/error.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::terminal {

struct Terminal {
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
  std::ostream* status = nullptr;  // status lines; standard error when unset
};

// Window changes and the signals that end the program are taken by the
// session's own loop: they are blocked in every thread started while this
// lives, the SSH connection's included, so create it before dialling.
class SessionSignals {
 public:
  SessionSignals();
  ~SessionSignals();
  SessionSignals(const SessionSignals&) = delete;
  SessionSignals& operator=(const SessionSignals&) = delete;
  static sigset_t Watched();

 private:
  sigset_t old_;
};

// Returns when the remote shell's session has ended (success, whatever its
// status) or on a set-up failure. After it returns nothing it started reads
// in_fd any more. SIGTERM and SIGHUP during the session restore the terminal
// first and then end the program with 128 + the signal's number.
Result<void> Connect(const std::string& ws_url, const std::string& token, const ImageUploader& upload_image,
                     const FileUploader& upload_file, bool insecure, const Terminal& term = {},
                     const ClipReader& clip = nullptr, std::shared_ptr<tunnel::PendingKey> key = nullptr);
// The same over a connection already made (with SessionSignals alive).
Result<void> ConnectOver(std::unique_ptr<tunnel::SshConnection> conn, const ImageUploader& upload_image,
                         const FileUploader& upload_file, const Terminal& term = {},
                         const ClipReader& clip = nullptr);

// Watches one block of remote output for bracketed paste turning on or off.
void bracketedPasteScanner(std::string_view block, bool& flag);

}  // namespace tarvale::terminal
