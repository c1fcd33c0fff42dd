#include "libs/daemonclient/client.h"

namespace tarvale::daemonclient {

const Error ErrNotRunning = Error::Sentinel("daemon not running");

Result<Status> Client::GetStatus() { return Fail(ErrNotRunning); }

}  // namespace tarvale::daemonclient
