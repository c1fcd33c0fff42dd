// ~/.tarvale/config.json: the settings and credentials shared by client and daemon.
// Where it and the other files of ~/.tarvale lie: layout.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/rfc3339.h"
#include "libs/config/layout.h"
#include "libs/config/token.h"
#include "libs/sdk/account.h"

namespace tarvale::config {

// Where the client and the daemon look when the file names no address.
inline constexpr const char* kDefaultGatewayURL = "ws://localhost:8081";
inline constexpr const char* kDefaultAPIURL = "http://localhost:8080";  // the daemon's
// Far beyond any real configuration; only a damaged or hostile file gets there.
inline constexpr size_t kMaxConfigBytes = 16u << 20;

struct SSHConfigSettings {
  bool Enabled = false;
};

struct Config {
  std::string APIURL;
  std::string GatewayURL;
  std::string Token;
  std::string TokenExpiresAt;
  std::string RefreshToken;
  std::optional<sdk::UserInfo> User;
  std::vector<std::string> AllowedOrigins;
  std::optional<SSHConfigSettings> SSHConfig;
  bool Insecure = false;
  // How long the daemon keeps an unused shared connection to a space (a Go
  // duration, "10m" when empty); "0" shares none.
  std::string ShareIdle;

  // A usable token: present, and its expiry absent, unparseable or after now.
  bool IsLoggedIn(Time now) const;
  bool IsLoggedIn() const { return IsLoggedIn(Time::Now()); }
  // The active organisation: the user record's org_id, or empty.
  std::string ActiveOrgID() const;
};

Result<Config> Load();
// Writes the whole record, under the file's lock.
Result<void> Save(const Config& cfg);
// The client and the daemon both write the file: a change of some fields
// re-reads it under an advisory lock (a file beside it), applies change and
// writes it back, so that neither undoes what the other wrote meanwhile.
Result<Config> Update(const std::function<void(Config&)>& change);
// The exact bytes Save writes.
std::string Encode(const Config& cfg);
Result<Config> Decode(std::string_view text);

}  // namespace tarvale::config
