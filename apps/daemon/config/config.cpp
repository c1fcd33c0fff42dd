#include "apps/daemon/config/config.h"

#include <cstdlib>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"
#include "libs/cli/values.h"
#include "libs/net/url.h"

namespace tarvale::daemon::config {
namespace {

// An unset variable and one set to nothing both give an empty string, which Load takes as no
// override.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void setFiles(Config& cfg, tarvale::config::Layout files) {
  cfg.files = std::move(files);
  cfg.SocketPath = cfg.files.DaemonSocket;
  cfg.PIDFile = cfg.files.DaemonPIDFile;
  cfg.LogFile = cfg.files.DaemonLogFile;
  cfg.StatePath = cfg.files.DaemonStateFile;
}

}  // namespace

Result<void> validateAPIURL(std::string_view text) {
  auto c = net::CheckBareOrigin(text, "http", "https");
  switch (c.fault) {
    case net::OriginFault::kNone:
      return {};
    case net::OriginFault::kInvalid:
      return Fail(Errorf("api_url: not a valid URL: {}", Quote(text)));
    case net::OriginFault::kScheme:
      return Fail(Errorf("api_url: scheme must be http or https, got {}", Quote(c.url.scheme)));
    case net::OriginFault::kPath:
      return Fail(Errorf("api_url: must be a bare origin with no path, got {}", Quote(text)));
    case net::OriginFault::kQueryOrFragment:
      break;
  }
  return Fail(Errorf("api_url: must be a bare origin with no query or fragment: {}", Quote(text)));
}

Result<Config> Load() {
  auto state = tarvale::config::StateDir();
  if (!state) return Fail(state.error());
  Config cfg;
  setFiles(cfg, tarvale::config::LayoutOf(*state));
  cfg.file.APIURL = tarvale::config::kDefaultAPIURL;
  cfg.file.GatewayURL = tarvale::config::kDefaultGatewayURL;

  auto text = ReadFile(cfg.files.ConfigFile, tarvale::config::kMaxConfigBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return cfg;
    return Fail(Errorf("read config: {}", text.error()));
  }
  auto file = tarvale::config::Decode(*text);
  if (!file) return Fail(Errorf("parse config: {}", file.error()));
  cfg.file = std::move(*file);
  if (cfg.file.APIURL.empty()) cfg.file.APIURL = tarvale::config::kDefaultAPIURL;
  if (auto v = Env(tarvale::config::kAPIURLEnv); !v.empty()) cfg.file.APIURL = v;
  setFiles(cfg, tarvale::config::WithEnvironment(cfg.files));
  if (auto ok = validateAPIURL(cfg.file.APIURL); !ok) return Fail(ok.error());
  if (!cfg.file.ShareIdle.empty()) {
    auto idle = cli::ParseGoDuration(cfg.file.ShareIdle);
    if (!idle || idle->count() < 0) return Fail(Errorf("share_idle: not a duration: {}", Quote(cfg.file.ShareIdle)));
    cfg.ShareIdle = std::chrono::duration_cast<std::chrono::milliseconds>(*idle);
  }
  return cfg;
}

}  // namespace tarvale::daemon::config
