// A quick probe of a Unix-domain socket.
#pragma once

#include <string>

namespace tarvale::net {

// Whether something accepts connections on the socket at path.
bool UnixSocketAnswers(const std::string& path);

}  // namespace tarvale::net
