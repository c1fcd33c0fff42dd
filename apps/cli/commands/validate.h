// Checks of user-given URLs, shared by `config set` and `login --server`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/config/config.h"
#include "libs/base/error.h"

namespace tarvale::commands {

Result<void> validateAPIURL(std::string_view text);
Result<void> validateGatewayURL(std::string_view text);
// Comma-separated origins; blank text gives an empty list (which clears the setting).
Result<std::vector<std::string>> parseWebOrigins(std::string_view text);
// The Origin of a post to the login callback that may hand over a session:
// the API's own origin or one of the service's web origins.
bool isLoginPageOrigin(std::string_view origin, std::string_view api_origin);
// Adds the API's web origin to the daemon's allowed browser origins (not saved).
void rememberAPIOrigin(config::Config& cfg);

}  // namespace tarvale::commands
