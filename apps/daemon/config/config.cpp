/*
 * Builds the daemon's settings in layers: paths under the state directory and default URLs, then
 * the decoded config.json, then environment overrides, with the API URL check last. Later layers
 * win, so the order of the steps in Load decides precedence.
 */
#include "apps/daemon/config/config.h"

#include <cstdlib>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"
#include "libs/net/url.h"

namespace tarvale::daemon::config {
namespace {

// An unset variable and one set to nothing both give an empty string, which Load takes as no
// override.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<void> validateAPIURL(std::string_view text) {
  auto u = net::ParseURL(text);
  if (!u || u->host.empty()) return Fail(Errorf("api_url: not a valid URL: {}", Quote(text)));
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(Errorf("api_url: scheme must be http or https, got {}", Quote(u->scheme)));
  }
  if (!u->raw_path.empty() && u->raw_path != "/") {
    return Fail(Errorf("api_url: must be a bare origin with no path, got {}", Quote(text)));
  }
  // A URL ending in a bare '#' has an empty fragment, so the raw text is searched as well.
  if (u->has_query || !u->fragment.empty() || text.find('#') != std::string_view::npos) {
    return Fail(Errorf("api_url: must be a bare origin with no query or fragment: {}", Quote(text)));
  }
  return {};
}

Result<Config> Load() {
  auto state = tarvale::config::stateDir();
  if (!state) return Fail(state.error());
  const std::string& dir = *state;
  Config cfg;
  cfg.SocketPath = dir + "/daemon.sock";
  cfg.PIDFile = dir + "/daemon.pid";
  cfg.LogFile = dir + "/daemon.log";
  cfg.StatePath = dir + "/daemon-state.json";
  cfg.file.APIURL = kDefaultAPIURL;
  cfg.file.GatewayURL = kDefaultGatewayURL;

  auto text = ReadFile(dir + "/config.json", tarvale::config::kMaxConfigBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return cfg;
    return Fail(Errorf("read config: {}", text.error()));
  }
  auto file = tarvale::config::Decode(*text);
  if (!file) return Fail(Errorf("parse config: {}", file.error()));
  // This replaces the whole struct, the defaults set above included, so empty URLs have to be
  // filled in again.
  cfg.file = std::move(*file);
  if (cfg.file.APIURL.empty()) cfg.file.APIURL = kDefaultAPIURL;
  if (cfg.file.GatewayURL.empty()) cfg.file.GatewayURL = kDefaultGatewayURL;
  if (auto v = Env("TARVALE_API_URL"); !v.empty()) cfg.file.APIURL = v;
  if (auto v = Env("TARVALE_DAEMON_SOCK"); !v.empty()) cfg.SocketPath = v;
  if (auto ok = validateAPIURL(cfg.file.APIURL); !ok) return Fail(ok.error());
  return cfg;
}

}  // namespace tarvale::daemon::config
