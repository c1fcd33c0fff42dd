// `spaces exec`, `push` and `pull`: one SSH connection per invocation.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/transfer/transfer.h"
#include "apps/cli/ui/output.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kPushHelp =
    "  <id>          Session ID, name, or unique prefix.\n"
    "  <local-path>  File to upload.\n"
    "  [remote-path] Destination in the pod (default: ~/<filename>).";
constexpr const char* kPullHelp =
    "  <id>          Session ID, name, or unique prefix.\n"
    "  <remote-path> File in the pod to download.\n"
    "  [local-path]  Local destination (default: ./<filename>).";

// Resolves the space and connects; the caller owns the connection.
Result<std::unique_ptr<tunnel::SshConnection>> connectTo(const config::Config& cfg,
                                                         const std::string& arg) {
  auto client = loggedInClient(cfg);
  if (!client) return Fail(client.error());
  auto id = resolveSessionID(**client, arg);
  if (!id) return Fail(id.error());
  return dialSpace(cfg, **client, *id);
}

std::unique_ptr<cli::Command> newPushCmd(config::Config& cfg) {
  auto cmd = newCommand("push <id> <local-path> [remote-path]", "Upload a file into a session pod",
                        "  tarvale spaces push my-session ./diagram.png\n"
                        "  tarvale spaces push my-session ./diagram.png /home/agent/shared/diagram.png");
  cmd->args = cli::RequireArgRange(2, 3, kPushHelp);
  cmd->valid_args_function = completeSessionIDs(cfg);
  cmd->run = [&cfg](cli::Command&, const Args& args) -> Result<void> {
    std::string remote = args.size() > 2 ? args[2] : PathBase(args[1]);
    auto conn = connectTo(cfg, args[0]);
    if (!conn) return Fail(conn.error());
    if (auto r = transfer::Push(**conn, args[1], remote); !r) return Fail(Errorf("push: {}", r.error()));
    (*conn)->Close();
    ui::Success(fmt::format("Uploaded {} → {}", PathBase(args[1]), remote));
    return {};
  };
  return cmd;
}

std::unique_ptr<cli::Command> newPullCmd(config::Config& cfg) {
  auto cmd = newCommand("pull <id> <remote-path> [local-path]", "Download a file from a session pod",
                        "  tarvale spaces pull my-session /home/agent/shared/out.png\n"
                        "  tarvale spaces pull my-session /workspace/report.md ./report.md");
  cmd->args = cli::RequireArgRange(2, 3, kPullHelp);
  cmd->valid_args_function = completeSessionIDs(cfg);
  cmd->run = [&cfg](cli::Command&, const Args& args) -> Result<void> {
    std::string local = args.size() > 2 ? args[2] : PathBase(args[1]);
    auto conn = connectTo(cfg, args[0]);
    if (!conn) return Fail(conn.error());
    if (auto r = transfer::Pull(**conn, args[1], local); !r) return Fail(Errorf("pull: {}", r.error()));
    (*conn)->Close();
    ui::Success(fmt::format("Downloaded {} → {}", args[1], local));
    return {};
  };
  return cmd;
}

std::unique_ptr<cli::Command> newExecCmd(config::Config& cfg) {
  auto cmd = newCommand("exec <id> -- <command>...", "Run a command in a session pod",
                        "  tarvale spaces exec my-session -- ls -la /workspace\n"
                        "  tarvale spaces exec abc12345 -- git status");
  // Everything after the space belongs to the remote command, flags included.
  cmd->interspersed = false;
  cmd->args = [](const cli::Command& c, const Args& args) -> Result<void> {
    if (args.size() >= 2) return {};
    return Fail(fmt::format(
        "missing required arguments\n\n"
        "  <id>         Session ID, name, or unique prefix.\n"
        "  <command>... Command to run inside the pod.\n\n"
        "Run '{} --help' for usage",
        c.CommandPath()));
  };
  cmd->valid_args_function = completeSessionIDs(cfg);
  cmd->run = [&cfg](cli::Command& self, const Args& args) -> Result<void> {
    auto client = loggedInClient(cfg);
    if (!client) return Fail(client.error());
    Args words(args.begin() + 1, args.end());
    if (!words.empty() && words[0] == "--") words.erase(words.begin());
    if (words.empty()) {
      return Fail(fmt::format("no command given after the session id\n\nRun '{} --help' for usage",
                              self.CommandPath()));
    }
    auto id = resolveSessionID(**client, args[0]);
    if (!id) return Fail(id.error());
    auto conn = dialSpace(cfg, **client, *id);
    if (!conn) return Fail(conn.error());
    std::cout.flush();
    auto status = transfer::Exec(**conn, Join(words, " "), STDOUT_FILENO, STDERR_FILENO);
    conn->reset();
    if (!status) return Fail(status.error());
    // The remote status is the command's own, for scripts to see unchanged.
    if (*status != 0) std::exit(*status);
    return {};
  };
  return cmd;
}

}  // namespace

Result<std::unique_ptr<tunnel::SshConnection>> dialSpace(const config::Config& cfg,
                                                         api::Client& client,
                                                         const std::string& space_id) {
  auto info = client.ConnectSpace(space_id);
  if (!info) return Fail(Errorf("get connect info: {}", info.error()));
  auto conn = tunnel::DialSSH(gatewayURL(cfg, *info, space_id), info->Token, cfg.Insecure);
  if (!conn) return Fail(Errorf("connect: {}", conn.error()));
  return conn;
}

void addRemoteCommands(cli::Command& group, config::Config& cfg) {
  group.AddCommand(newExecCmd(cfg));
  group.AddCommand(newPushCmd(cfg));
  group.AddCommand(newPullCmd(cfg));
}

}  // namespace tarvale::commands
