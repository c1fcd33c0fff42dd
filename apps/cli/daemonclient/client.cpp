/*
 * Hands back one shared sentinel error that callers can match with Is.
 */
#include "apps/cli/daemonclient/client.h"

namespace tarvale::daemonclient {

const Error ErrNotRunning = Error::Sentinel("daemon not running");

Result<Status> GetStatus() { return Fail(ErrNotRunning); }

}  // namespace tarvale::daemonclient
