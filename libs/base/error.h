// Error values with wrapped causes, and Result<T>.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace tarvale {

// An error message plus an optional wrapped cause. Sentinel errors (made with
// Error::Sentinel) carry an identity so that Is() recognises them anywhere in a
// chain even after they were copied or wrapped.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  static Error Sentinel(std::string message);
  // message is the full text; cause stays reachable through Cause() and Is().
  static Error Wrap(std::string message, Error cause);
  // The same error (identity and cause) under another text: a shared library
  // names a sentinel, the program that shows it words it for its users.
  Error Retext(std::string message) const;

  // Ends the program with `status` and prints nothing more: what there was to
  // say is said (a remote command's status, a message already shown).
  static Error ExitStatus(int status);

  const std::string& Message() const { return message_; }
  // The status the program ends with: the one carried in the chain, else 1.
  int ExitCode() const;
  const Error* Cause() const { return cause_.get(); }
  bool Empty() const { return message_.empty() && !identity_ && !cause_ && exit_status_ == 0; }

  // True when this error or one of its causes is `target` (same sentinel identity;
  // for non-sentinels, the same message).
  bool Is(const Error& target) const;

  void SetCause(Error cause);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const char> identity_;
  int exit_status_ = 0;  // 0: none carried
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

namespace detail {
template <typename T>
void AdoptCause(Error& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!out.Cause()) out.SetCause(arg);
  }
}
}  // namespace detail

// Formats like fmt::format; the first Error argument becomes the wrapped cause
// (the "%w" of the message formats), the others print their text only.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error out(fmt::vformat(format, fmt::make_format_args(args...)));
  (detail::AdoptCause(out, args), ...);
  return out;
}

}  // namespace tarvale

template <>
struct fmt::formatter<tarvale::Error> : fmt::formatter<std::string_view> {
  auto format(const tarvale::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
