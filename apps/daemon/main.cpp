// tarvale-daemon: start-up, the wait for a stop signal and shutdown. The
// local API and the managers hang off this as they arrive.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "apps/daemon/config/config.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/logprune/logprune.h"
#include "libs/base/atomic_file.h"
#include "libs/base/context.h"
#include "libs/base/signals.h"
#include "libs/buildinfo/buildinfo.h"

namespace tarvale::daemon {
namespace {

constexpr auto kPruneEvery = std::chrono::hours(1);

bool IsVersionArg(std::string_view a) {
  return a == "-v" || a == "version" || a == "-version" || a == "--version";
}

Result<void> writePID(const std::string& path) {
  if (auto r = MkdirAll(FileDir(path), 0700); !r) return r;
  return WriteFileAtomic(path, std::to_string(::getpid()) + "\n", 0600);
}

int Run() {
  log::Logger logger(STDOUT_FILENO);
  auto cfg = config::Load();
  if (!cfg) {
    logger.Error("load config", {{"err", cfg.error().Message()}});
    return 1;
  }
  if (!cfg->file.IsLoggedIn()) {
    logger.Error("not logged in — run `tarvale login` first");
    return 1;
  }
  if (auto r = writePID(cfg->PIDFile); !r) {
    logger.Error("write pid file", {{"err", r.error().Message()}});
    return 1;
  }
  Context root = Context::Background().WithCancel();
  SignalWatch signals({SIGINT, SIGTERM}, [root](int) { root.Cancel(); });

  std::jthread prune([&logger, &root, path = cfg->LogFile] {
    const char* when = "log prune (startup)";
    do {
      if (auto r = logprune::PruneOnce(path); !r) {
        logger.Warn(when, {{"err", r.error().Message()}, {"path", path}});
      }
      when = "log prune (tick)";
    } while (root.Wait(kPruneEvery));
  });

  logger.Info("daemon started", {{"version", buildinfo::kVersion},
                                 {"api_url", cfg->file.APIURL},
                                 {"insecure", cfg->file.Insecure ? "true" : "false"}});
  while (root.Wait(std::chrono::hours(24))) {
  }
  logger.Info("shutting down");
  prune.join();
  logger.Info("shutdown complete");
  ::unlink(cfg->PIDFile.c_str());
  return 0;
}

}  // namespace
}  // namespace tarvale::daemon

int main(int argc, char** argv) {
  if (argc > 1 && tarvale::daemon::IsVersionArg(argv[1])) {
    std::printf("%s\n", tarvale::buildinfo::kVersion);
    return 0;
  }
  return tarvale::daemon::Run();
}
