// The subject of a service token, read without checking its signature: the
// service accepting the token is what validates it.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tarvale::daemon::apiclient {

Result<std::string> jwtSubject(std::string_view token);

}  // namespace tarvale::daemon::apiclient
