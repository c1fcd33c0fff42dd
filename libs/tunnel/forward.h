// Forwarding ports of a space to this machine and exposing services of this
// machine inside a space, over one SSH connection. Every relayed TCP
// connection is a channel of that connection, pumped by its thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/tunnel/mapping.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::tunnel {

// A listener stopped on its own while the run was still meant to go on.
extern const Error ErrRemoteSessionEnded;  // "remote session ended"
// The SSH connection under a run ended (only with RunOptions::end_on_disconnect).
extern const Error ErrConnectionLost;      // "lost connection to session"

struct RunOptions {
  // One line, without its newline; may be called from any thread, also after
  // the run returned (a channel that was still opening).
  std::function<void(const std::string&)> warn;
  // Return ErrConnectionLost once the connection has ended, for a caller that
  // redials; otherwise listeners stay and new connections only warn.
  bool end_on_disconnect = false;
};

// A bound loopback listener and the space port its connections go to.
struct LocalListener {
  int fd = -1;
  ForwardMapping mapping;
};

// Listens on 127.0.0.1 at the mapping's local port ("listen on :%d: …").
Result<LocalListener> ListenLocal(const ForwardMapping& mapping);

// Run until ctx is cancelled. The connection stays the caller's: several runs
// may share one, and the caller closes it.
Result<void> RunForward(const Context& ctx, SshConnection& conn,
                        const std::vector<ForwardMapping>& mappings, const RunOptions& opts = {});
// The same over listeners already bound; takes them over.
Result<void> RunForwardListeners(const Context& ctx, SshConnection& conn,
                                 std::vector<LocalListener> listeners,
                                 const RunOptions& opts = {});

// Forward runs of many connections on one thread (the daemon's tunnels), in
// place of a thread blocked in RunForwardListeners for each run.
class ForwardHub {
 public:
  ForwardHub();
  // The runs still going end as if their contexts had been cancelled.
  ~ForwardHub();
  ForwardHub(const ForwardHub&) = delete;
  ForwardHub& operator=(const ForwardHub&) = delete;

  // RunForwardListeners without waiting: done gets what that would have
  // returned, on the hub's thread (it must not hold the thread up), once the
  // listeners are closed. conn must outlive the run.
  void Start(const Context& ctx, SshConnection& conn, std::vector<LocalListener> listeners,
             const RunOptions& opts, std::function<void(Result<void>)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Result<void> RunExpose(const Context& ctx, SshConnection& conn,
                       const std::vector<ExposeMapping>& mappings, const RunOptions& opts = {});

// Dial the gateway, announce each mapping on out and run until SIGINT or
// SIGTERM; warnings go to err. A space that went away is reported on err
// and is not an error.
Result<void> Forward(const std::string& ws_url, const std::string& token,
                     const std::vector<ForwardMapping>& mappings, bool insecure, std::ostream& out,
                     std::ostream& err);
Result<void> Expose(const std::string& ws_url, const std::string& token,
                    const std::vector<ExposeMapping>& mappings, bool insecure, std::ostream& out,
                    std::ostream& err);

}  // namespace tarvale::tunnel
