/*
 * Builds commands, and gives them a logged-in client with its organisation or a secret read from
 * standard input. The helpers keep no state of their own and report failure through Result.
 * activeOrg checks the login before the organisation, so a user lacking both hears about the login
 * first.
 */
#include "apps/cli/commands/common.h"

#include <unistd.h>

#include <cerrno>
#include <istream>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> newCommand(std::string use, std::string short_help, std::string example) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  cmd->example = std::move(example);
  return cmd;
}

std::unique_ptr<cli::Command> newCommandWithArgs(std::string use, std::string short_help,
                                                 cli::ArgsValidator args) {
  auto cmd = newCommand(std::move(use), std::move(short_help));
  cmd->args = std::move(args);
  return cmd;
}

Result<ActiveOrg> activeOrg(const Context& ctx) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  std::string org = ctx.cfg.ActiveOrgID();
  if (org.empty()) return Fail("no active org");
  return ActiveOrg{std::move(*client), org};
}

Result<std::string> readPipedSecret(const Context& ctx, std::string_view what) {
  constexpr size_t kMaxSecret = 1u << 20;
  std::string data;
  char buf[8192];
  // Reads on until the data exceeds the limit, so an oversized secret is refused below rather than
  // silently cut.
  while (data.size() <= kMaxSecret) {
    ssize_t n;
    if (ctx.io.in_fd >= 0) {
      n = ::read(ctx.io.in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errorf("read {} from standard input: {}", what, ErrnoText(errno)));
    } else {
      ctx.io.In().read(buf, sizeof buf);
      n = ctx.io.In().gcount();
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() > kMaxSecret) return Fail(Errorf("{} on standard input is larger than 1 MiB", what));
  // The order takes off one "\r\n" as well as one "\n"; further line ends stay part of the secret.
  if (data.ends_with("\n")) data.pop_back();
  if (data.ends_with("\r")) data.pop_back();
  if (data.empty()) return Fail(Errorf("no {} on standard input", what));
  return data;
}

}  // namespace tarvale::commands
