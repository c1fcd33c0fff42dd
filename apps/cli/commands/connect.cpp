// `spaces connect` and the hand-over into the interactive terminal that
// `new`, `fork` and `resume --connect` end in.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/clipboard/clipboard.h"
#include "apps/cli/terminal/connect.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/process.h"
#include "libs/cli/args.h"
#include "libs/config/config.h"

namespace tarvale::commands {

api::ReauthFunc renewAccessToken(const Context& ctx) {
  return [&ctx]() -> Result<std::string> {
    config::Config& cfg = ctx.cfg;
    if (cfg.RefreshToken.empty()) return Fail("no refresh token stored");
    auto refreshed =
        config::RefreshToken(cfg, [&ctx](const std::string& token) { return ctx.AnonymousClient()->Refresh(token); });
    if (!refreshed) return Fail(refreshed.error());
    if (!refreshed->saved) {
      // The terminal may be raw: no newline translation.
      ctx.io.Err() << "\r\n⚠  could not save refreshed token: " << refreshed->saved.error().Message() << "\r\n";
      ctx.io.Err().flush();
    }
    return refreshed->auth.Token;
  };
}

Result<void> doConnect(const Context& ctx, api::Client& client, const std::string& space_id,
                       const std::string& mount_path) {
  auto info = client.ConnectSpace(space_id);
  if (!info) return Fail(Errorf("get connect info: {}", info.error()));
  std::string url = tunnel::gatewayURL(ctx.cfg, *info, space_id);
  ctx.io.Err() << "  " << ctx.io.Paint(ui::DimStyle, "Connecting →") << " "
               << ctx.io.Paint(ui::BoldStyle, shortID(space_id)) << "\n";
  ctx.io.Err().flush();

  std::optional<tunnel::MountProcess> mount;
  if (!mount_path.empty()) {
    std::string exe = ExecutablePath().value_or("");
    auto key = mountKey();
    auto started = key ? tunnel::startMount(exe, space_id, mount_path, ctx.io.err_fd, *key)
                       : Result<tunnel::MountProcess>(Fail(key.error()));
    if (!started) {
      ctx.io.Warn("mount failed: " + started.error().Message());
    } else {
      mount = std::move(*started);
      ctx.io.Err() << "  " << ctx.io.Paint(ui::AccentStyle, "Workspace →") << " "
                   << ctx.io.Paint(ui::BoldStyle, mount_path) << "\n";
      ctx.io.Err().flush();
    }
  }
  auto unmount = [&] {
    if (!mount) return;
    tunnel::doUnmount(mount_path);
    // A mount still in use cannot be unmounted and its sshfs never ends:
    // after a while it is ended and the mount detached lazily.
    if (!mount->exit->Take(std::chrono::seconds(10))) {
      tunnel::KillGroup(mount->pid);
      (void)RunProcess({.argv = {"fusermount", "-u", "-z", mount_path}, .timeout = std::chrono::seconds(30)});
      mount->exit->Take();
    }
  };

  client.SetReauth(renewAccessToken(ctx));
  terminal::ImageUploader upload_image = [&client, space_id](std::string bytes) {
    return client.UploadAttachment(space_id, std::move(bytes));
  };
  terminal::FileUploader upload_file = [&client, space_id](const std::string& name, std::string bytes) {
    return client.UploadFile(space_id, name, std::move(bytes));
  };
  terminal::Terminal term{.in_fd = ctx.io.in_fd, .out_fd = ctx.io.out_fd, .err_fd = ctx.io.err_fd,
                          .status = &ctx.io.Err()};
  ctx.io.Out().flush();
  auto r = terminal::Connect(url, info->Token, upload_image, upload_file, ctx.cfg.Insecure, term,
                             clipboard::ReadImage);
  if (!r) {
    unmount();
    if (r.error().Message().empty()) return r;  // a signal ended the session: only its status
    return Fail(Errorf("terminal: {}", r.error()));
  }
  ctx.io.Err() << "\n" << ctx.io.Paint(ui::DimStyle, "  Session closed.") << "\n";
  ctx.io.Err().flush();
  unmount();
  return {};
}

std::unique_ptr<cli::Command> NewConnectCmd(Context& ctx) {
  auto cmd = newCommand("connect <id>", "Connect to an existing session",
                        "  tarvale spaces connect my-session\n  tarvale spaces connect abc12345 --mount");
  cmd->args = cli::RequireArg("id",
                              "  <id>  Session ID, name, or unique prefix.\n"
                              "        Run 'tarvale spaces list' to see your sessions.");
  cmd->valid_args_function = completeSessionIDs(ctx);
  auto mount = std::make_shared<bool>(false);
  cmd->Flags().Bool(mount.get(), "mount", "", false, "Mount session /workspace locally; unmounts when disconnected");
  cmd->run = [&ctx, mount](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    if (*mount) {
      if (auto r = checkSshfs(); !r) return r;
    }
    auto id = resolveSessionID(ctx, **client, args[0]);
    if (!id) return Fail(id.error());
    std::string mount_path;
    if (*mount) {
      auto space = (*client)->GetSpace(*id);
      if (!space) return Fail(Errorf("get space: {}", space.error()));
      mount_path = defaultMountPath(*space);
    }
    return doConnect(ctx, **client, *id, mount_path);
  };
  return cmd;
}

}  // namespace tarvale::commands
