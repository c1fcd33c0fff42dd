/*
 * Builds errors and walks their cause chains from the outermost error inwards. ExitCode takes the
 * first status it meets, and Is looks for a link that matches the target.
 */
#include "libs/base/error.h"

namespace tarvale {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // Only the address counts: copies share it, while a second Sentinel with the same text gets
  // another.
  e.identity_ = std::make_shared<const char>('\0');
  return e;
}

Error Error::ExitStatus(int status) {
  Error e;
  // 0 means that no status is carried, so a status of 0 is stored as 1.
  e.exit_status_ = status == 0 ? 1 : status;
  return e;
}

int Error::ExitCode() const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->exit_status_ != 0) return e->exit_status_;
  }
  return 1;
}

Error Error::Retext(std::string message) const {
  Error e = *this;
  e.message_ = std::move(message);
  return e;
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.SetCause(std::move(cause));
  return e;
}

void Error::SetCause(Error cause) { cause_ = std::make_shared<const Error>(std::move(cause)); }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->Cause()) {
    // A plain error with the same text as a sentinel matches it in neither direction.
    if (target.identity_) {
      if (e->identity_ == target.identity_) return true;
    } else if (!e->identity_ && e->message_ == target.message_) {
      return true;
    }
  }
  return false;
}

}  // namespace tarvale
