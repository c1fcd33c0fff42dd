// tarvale-daemon: the checks before it starts, the daemon's run, and the
// files it leaves behind removed.
#include "apps/daemon/main/daemon_main.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "apps/daemon/apiclient/client.h"
#include "apps/daemon/config/config.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/main/daemon.h"
#include "libs/base/atomic_file.h"
#include "libs/buildinfo/buildinfo.h"
#include "libs/net/unix_socket.h"

namespace tarvale::daemon {
namespace {

bool IsVersionArg(std::string_view a) {
  return a == "-v" || a == "version" || a == "-version" || a == "--version";
}

Result<void> writePID(const std::string& path) {
  if (auto r = MkdirAll(FileDir(path), 0700); !r) return r;
  return WriteFileAtomic(path, std::to_string(::getpid()) + "\n", 0600);
}

// A token that expired while the machine slept is no reason to give up when
// the refresh token still works.
bool refreshBeforeDeciding(log::Logger& logger, config::Config& cfg) {
  if (cfg.file.RefreshToken.empty()) return false;
  apiclient::Client service(cfg.file.APIURL, cfg.file.Token, cfg.file.Insecure);
  auto refreshed = tarvale::config::RefreshToken(
      cfg.file, [&service](const std::string& token) { return service.API()->Refresh(token); });
  if (!refreshed) {
    logger.Error("token refresh failed", {{"err", refreshed.error().Message()}});
    return false;
  }
  if (!refreshed->saved) logger.Warn("could not save refreshed token", {{"err", refreshed->saved.error().Message()}});
  logger.Info("token refreshed", {{"expires_at", refreshed->auth.ExpiresAt}});
  return cfg.file.IsLoggedIn();
}

// Service managers start user services with a soft limit of 1,024 open
// files; the hard limit is the daemon's to take (every client, tunnel
// connection and mount holds descriptors).
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int Run() {
  // A peer that hangs up mid-write (an sshfs connection on a mount's relay, a
  // client of the local API) is an error to handle, not the end of the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  log::Logger logger(STDOUT_FILENO);
  raiseOpenFileLimit();
  auto cfg = config::Load();
  if (!cfg) {
    logger.Error("load config", {{"err", cfg.error().Message()}});
    return 1;
  }
  if (!cfg->file.IsLoggedIn() && !refreshBeforeDeciding(logger, *cfg)) {
    logger.Error("not logged in — run `tarvale login` first");
    return 1;
  }
  // A socket that answers belongs to a daemon that runs: neither its PID file
  // nor its socket are to be touched.
  if (net::UnixSocketAnswers(cfg->SocketPath)) {
    logger.Error("listen on unix socket",
                 {{"path", cfg->SocketPath}, {"err", "another daemon is serving this socket"}});
    return 1;
  }
  if (auto r = writePID(cfg->PIDFile); !r) {
    logger.Error("write pid file", {{"err", r.error().Message()}});
    return 1;
  }
  // Everything that runs lives in the daemon, so that every thread has
  // ended when the files go: a client waiting for them may start the next
  // daemon at once.
  std::optional<Daemon> daemon(std::in_place, *cfg, logger);
  const std::string port_file = daemon->PortFile();
  int code = 1;
  if (daemon->Start()) {
    daemon->Wait();
    daemon->Stop();
    code = 0;
  }
  daemon.reset();
  ::unlink(port_file.c_str());
  ::unlink(cfg->SocketPath.c_str());
  ::unlink(cfg->PIDFile.c_str());
  return code;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc > 1 && IsVersionArg(argv[1])) {
    std::printf("%s\n", buildinfo::kVersion);
    return 0;
  }
  return Run();
}

}  // namespace tarvale::daemon
