/*
 * Keeps the client's settings and login in one JSON file under the home directory. Load reads the
 * file and passes its text to Decode, which fills in a default gateway; Save encodes the whole
 * structure and replaces the file. A caller therefore loads, changes the structure and saves it,
 * and keys this code does not know are lost on the way. Login checks work on the loaded structure
 * alone and contact no server.
 */
#include "apps/cli/config/config.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/base/rfc3339.h"

namespace tarvale::config {

// A token with no expiry, or with one that cannot be parsed, counts as logged in. The comparison
// is strict: at the exact moment of expiry the answer is already false.
bool Config::IsLoggedIn() const {
  if (Token.empty()) return false;
  if (TokenExpiresAt.empty()) return true;
  auto expiry = ParseRFC3339(TokenExpiresAt);
  if (!expiry) return true;
  return Time::Now() < *expiry;
}

std::string Config::ActiveOrgID() const { return User ? User->OrgID : ""; }

Result<std::string> configPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail(Errorf("resolve home dir: {}", Error("$HOME is not defined")));
  return std::string(home) + "/.tarvale/config.json";
}

// Both URLs are written even when empty. The other keys appear only when they carry something, so
// `insecure` is absent rather than false.
std::string Encode(const Config& cfg) {
  sdk::Json j = sdk::Json::object();
  j["api_url"] = cfg.APIURL;
  j["gateway_url"] = cfg.GatewayURL;
  sdk::PutOmitEmpty(j, "token", cfg.Token);
  sdk::PutOmitEmpty(j, "token_expires_at", cfg.TokenExpiresAt);
  sdk::PutOmitEmpty(j, "refresh_token", cfg.RefreshToken);
  if (cfg.User) j["user"] = sdk::ToJson(*cfg.User);
  if (!cfg.AllowedOrigins.empty()) j["allowed_origins"] = cfg.AllowedOrigins;
  if (cfg.SSHConfig) j["ssh_config"] = sdk::Json{{"enabled", cfg.SSHConfig->Enabled}};
  if (cfg.Insecure) j["insecure"] = true;
  return sdk::MarshalIndent(j, 2);
}

// Static rather than anonymous so that sdk::Decode finds it by argument lookup.
static void FromJson(const sdk::Json& j, Config& c) {
  if (!j.is_object()) throw sdk::Json::type_error::create(302, "cannot unmarshal " + std::string(j.type_name()) + " into a configuration object", &j);
  sdk::Read(j, "api_url", c.APIURL);
  sdk::Read(j, "gateway_url", c.GatewayURL);
  sdk::Read(j, "token", c.Token);
  sdk::Read(j, "token_expires_at", c.TokenExpiresAt);
  sdk::Read(j, "refresh_token", c.RefreshToken);
  // An absent or null `user` leaves the optional unset, which ActiveOrgID reports as an empty
  // string. An object fills it, even an empty one.
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) {
    c.User.emplace();
    sdk::FromJson(*it, *c.User);
  }
  sdk::Read(j, "allowed_origins", c.AllowedOrigins);
  if (auto it = j.find("ssh_config"); it != j.end() && !it->is_null()) {
    c.SSHConfig.emplace();
    sdk::Read(*it, "enabled", c.SSHConfig->Enabled);
  }
  sdk::Read(j, "insecure", c.Insecure);
}

Result<Config> Decode(std::string_view text) {
  auto cfg = sdk::Decode<Config>(text);
  if (!cfg) return Fail(Errorf("parse config: {}", cfg.error()));
  // Covers both a missing key and an empty string. api_url gets no default here, and a later Save
  // writes the chosen gateway into the file.
  if (cfg->GatewayURL.empty()) cfg->GatewayURL = kDefaultGatewayURL;
  return cfg;
}

Result<Config> Load() {
  auto path = configPath();
  if (!path) return Fail(path.error());
  auto data = ReadFile(*path);
  if (!data) {
    // A first run has no file yet: that yields a fresh configuration, not an error. Other read
    // failures are reported, so a caller does not mistake an unreadable file for a logged-out user
    // and save over it.
    if (Is(data.error(), ErrNotExist)) {
      Config fresh;
      fresh.GatewayURL = kDefaultGatewayURL;
      return fresh;
    }
    return Fail(Errorf("read config: {}", data.error()));
  }
  return Decode(*data);
}

// The write goes through a temporary file and a rename so that a crash or a full
// disk never leaves a truncated config.json; the daemon reads it concurrently.
Result<void> Save(const Config& cfg) {
  auto path = configPath();
  if (!path) return Fail(path.error());
  std::string dir = path->substr(0, path->rfind('/'));
  // The directory and file modes admit only the owner, because the file holds the access and
  // refresh tokens.
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("create config dir: {}", r.error()));
  if (auto r = WriteFileAtomic(*path, Encode(cfg), 0600); !r) {
    return Fail(Errorf("write config: {}", r.error()));
  }
  return {};
}

Result<void> requireLogin(const Config& cfg) {
  if (cfg.IsLoggedIn()) return {};
  return Fail("not logged in — run: tarvale login");
}

}  // namespace tarvale::config
