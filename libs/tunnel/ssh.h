// SSH client connections to a space, carried by the space gateway's WebSocket.
//
// One SshConnection owns one libssh session and a thread that runs it (its own,
// or one of an SshThreads pool shared with other connections); nothing else
// touches libssh. Channels are handed out as plain file descriptors (or
// take over one, for forwarded sockets), and the connection's thread moves
// bytes between them and the SSH channels with flow control in both directions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace tarvale::net {
class SharedLoop;
}

namespace tarvale::tunnel {

// How the remote side of a session channel ended.
struct ChannelExit {
  std::optional<int> status;  // the exit-status request
  std::string signal;         // the exit-signal request's name ("TERM"), empty if none
  Error error;                // set when the connection ended before the channel
};

struct PtyRequest {
  std::string term = "xterm-256color";
  int cols = 80;
  int rows = 24;
};

class SshConnection;

// A session channel. fd() is a socket: what is written to it reaches the
// remote process's standard input (shutdown(fd, SHUT_WR) sends EOF), and the
// process's standard output is read from it (EOF when the remote side sends
// EOF). Standard error comes out of stderr_fd() unless it was merged.
// Destroying the handle closes the channel. A channel of this process's own
// connection, or one the daemon holds and lends (libs/share).
class Channel {
 public:
  struct State;
  virtual ~Channel() = default;

  // Requests before the command starts. Each waits for the server's answer.
  virtual Result<void> RequestPty(const PtyRequest& pty) = 0;
  virtual Result<void> SetEnv(const std::string& name, const std::string& value) = 0;
  // Starting requests; after success the streams flow.
  virtual Result<void> Exec(const std::string& command_line) = 0;
  virtual Result<void> Shell() = 0;
  virtual Result<void> Subsystem(const std::string& name) = 0;

  // Sends EOF right away (for commands whose standard input is not used).
  virtual void CloseStdin() = 0;
  virtual void Resize(int cols, int rows) = 0;

  virtual int fd() const = 0;
  virtual int stderr_fd() const = 0;  // -1 unless standard error is kept separate
  // Hands both ends over to the caller, who closes them: fd() and
  // stderr_fd() answer -1 afterwards, the channel lives on until the handle goes.
  virtual std::pair<int, int> TakeFds() = 0;
  // Readable (never read from it) once Wait would not block; -1 if unknown.
  virtual int ExitFd() const = 0;

  // Blocks until the remote side closed the channel or the connection ended.
  virtual ChannelExit Wait() = 0;
};

// A connection the server forwards from one of our listeners inside the
// space ("forwarded-tcpip"). Attach binds it to a connected socket, which the
// connection takes over; a handle dropped unattached closes the channel.
class IncomingChannel {
 public:
  IncomingChannel(std::shared_ptr<Channel::State> state, int port)
      : state_(std::move(state)), port_(port) {}
  ~IncomingChannel();
  IncomingChannel(const IncomingChannel&) = delete;
  IncomingChannel& operator=(const IncomingChannel&) = delete;

  int port() const { return port_; }  // the listener's port inside the space
  void Attach(int socket_fd);

 private:
  std::shared_ptr<Channel::State> state_;
  int port_;
  bool attached_ = false;
};

// Runs on the connection's thread: it must hand the channel on, not block.
using IncomingHandler = std::function<void(std::unique_ptr<IncomingChannel>)>;

struct SessionOptions {
  enum class Stderr {
    kSeparate,  // on stderr_fd()
    kMerge,     // on fd(), with standard output
    kDiscard,   // read and dropped, so it never holds up standard output
  };
  Stderr stderr_mode = Stderr::kSeparate;
};

// Where session channels come from: a connection of this process, or the
// daemon's shared one.
class SessionOpener {
 public:
  virtual ~SessionOpener() = default;
  // Fails with the server's refusal or when the connection is gone.
  virtual Result<std::unique_ptr<Channel>> OpenSession(const SessionOptions& opts) = 0;
  Result<std::unique_ptr<Channel>> OpenSession() { return OpenSession(SessionOptions{}); }
};

class SshConnection : public SessionOpener {
 public:
  class Core;
  explicit SshConnection(std::shared_ptr<Core> core);
  // Closes every channel and the connection.
  ~SshConnection() override;
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Opens a session channel. Fails with the server's refusal or when the
  // connection is gone.
  using SessionOpener::OpenSession;
  Result<std::unique_ptr<Channel>> OpenSession(const SessionOptions& opts) override;
  // The same without waiting: done gets the channel or why not, on the
  // connection's thread (on the caller's when the connection is gone). It
  // must hand the result on, not block.
  void OpenSessionAsync(const SessionOptions& opts,
                        std::function<void(Result<std::unique_ptr<Channel>>)> done);

  // Opens a direct-tcpip channel to host:port as seen from the space and binds
  // it to socket_fd, which the connection takes over (closed on every path).
  // Bytes flow until both directions have ended.
  Result<void> ForwardSocket(int socket_fd, const std::string& host, int port,
                             const std::string& origin_host = "127.0.0.1", int origin_port = 0);
  // The same without waiting: on_open gets an empty Error once the server
  // confirmed the channel, or why it did not (on the connection's thread, or
  // on the caller's when the connection is gone).
  void ForwardSocketAsync(int socket_fd, const std::string& host, int port,
                          std::function<void(Error)> on_open,
                          const std::string& origin_host = "127.0.0.1", int origin_port = 0);

  // Asks the server to listen at address:port inside the space
  // ("tcpip-forward"); returns the port it bound. Its connections reach
  // handler until CancelRemote or the end of the connection.
  Result<int> ListenRemote(const std::string& address, int port, IncomingHandler handler);
  Result<void> CancelRemote(const std::string& address, int port);

  // Readable (never read from it) once the connection has ended.
  int ClosedFd() const;

  // True until the transport has ended.
  bool Alive() const;
  // Why the connection ended; empty while it is alive.
  Error Err() const;
  // Ends the connection and waits until its thread let go of it; called on a
  // pool thread (from a callback) it does not wait, and the connection ends
  // once that callback has returned.
  void Close();

 private:
  std::shared_ptr<Core> core_;
};

// The client's RSA key, generated on a thread of its own so that the
// generation (a few hundred milliseconds at worst) overlaps the service call
// and the dial that precede its use. Destroying it waits for the thread.
class PendingKey {
 public:
  struct State;
  PendingKey();
  // A key made earlier (by the daemon's pool, as OpenSSH private key text):
  // ready at once; when the text is no key, one is generated as above.
  explicit PendingKey(std::string ready);
  // A fresh key as OpenSSH private key text, for a pool of ready keys.
  static Result<std::string> Generate();
  ~PendingKey();
  PendingKey(const PendingKey&) = delete;
  PendingKey& operator=(const PendingKey&) = delete;
  State& state() { return *state_; }
  // Waits for the key; false when none could be made.
  bool Ready();

 private:
  std::unique_ptr<State> state_;
};

// A fixed number of threads that run the loops of many connections (the
// daemon's), in place of a thread per connection. Callbacks of a pooled
// connection hold up the others on its thread: they must not block. Must
// outlive its connections; what is left at destruction is closed.
class SshThreads {
 public:
  explicit SshThreads(int threads = 2);
  ~SshThreads();
  SshThreads(const SshThreads&) = delete;
  SshThreads& operator=(const SshThreads&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct DialOptions {
  // Bounds the SSH key exchange and authentication once the WebSocket is up.
  int ssh_handshake_timeout_seconds = 30;
  // A key started earlier; without one the dial starts its own once the
  // WebSocket is up, alongside the key exchange. Used once.
  std::shared_ptr<PendingKey> key;
  // Set: the connection runs on one of these threads; unset: on its own.
  SshThreads* threads = nullptr;
  // Set: the gateway WebSocket is pumped on this loop; unset: on its own thread.
  net::SharedLoop* ws_loop = nullptr;
};

// Opens the gateway WebSocket (token appended to the URL), generates a fresh
// RSA-2048 key and runs the SSH handshake as "user" with it. The host key is
// not checked: the gateway token authorised the connection.
Result<std::unique_ptr<SshConnection>> DialSSH(const std::string& ws_url,
                                               const std::string& token, bool insecure,
                                               const DialOptions& opts = {});

// The gateway URL with "?token=" or "&token=" appended.
std::string GatewayURLWithToken(const std::string& ws_url, const std::string& token);

// Runs an SSH client handshake over an already connected byte stream; fd stays
// the caller's and must outlive the connection. For tests and other transports.
Result<std::unique_ptr<SshConnection>> ConnectSSHOverFd(int fd, const DialOptions& opts = {});

}  // namespace tarvale::tunnel
