// `spaces mount`: sshfs through `spaces proxy`, supervised until a signal.
#include "libs/tunnel/sshfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"
#include "libs/sshconfig/files.h"

namespace tarvale::commands {
namespace {

using tunnel::doUnmount;
using tunnel::KillGroup;
using tunnel::MountProcess;

constexpr const char* kMountHelp =
    "  <id>          Session ID, name, or unique prefix.\n"
    "  [local-path]  Where to mount /workspace (default: ~/tarvale-mounts/<slug>).\n"
    "                Run 'tarvale spaces list' to see your sessions.";

// Waits for a stop signal or for sshfs to end. The first signal unmounts and
// waits for sshfs; a second one, for a mount that cannot be unmounted (a shell
// still inside it), kills sshfs and detaches the mount lazily.
Result<void> superviseMount(const Context& ctx, MountProcess& mount, const std::string& mount_point, const sigset_t& stop) {
  int signals = 0;
  while (true) {
    if (auto status = mount.exit->Take(std::chrono::milliseconds(0))) {
      if (signals > 0 || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return {};
      // It failed on its own: what it leaves behind is a dead mount.
      doUnmount(mount_point);
      return Fail(tunnel::sshfsExitError(mount.captured->WaitText(std::chrono::seconds(2)), *status));
    }
    timespec tick{0, 200 * 1000 * 1000};
    if (::sigtimedwait(&stop, nullptr, &tick) <= 0) continue;
    if (++signals == 1) {
      ctx.io.Out() << "\n" << ctx.io.Paint(ui::DimStyle, "  Unmounting...") << "\n";
      ctx.io.Out().flush();
      doUnmount(mount_point);
    } else {
      KillGroup(mount.pid);
      (void)RunProcess({.argv = {"fusermount", "-u", "-z", mount_point}, .timeout = std::chrono::seconds(30)});
    }
  }
}

}  // namespace

Result<std::string> mountKey() {
  auto paths = sshconfig::DefaultPaths();
  if (!paths) return Fail(Errorf("ssh key: {}", paths.error()));
  if (auto r = sshconfig::EnsureKey(*paths); !r) return Fail(Errorf("ssh key: {}", r.error()));
  return paths->KeyFile;
}

std::unique_ptr<cli::Command> NewMountCmd(Context& ctx) {
  auto cmd = newCommand("mount <id> [local-path]", "Mount session workspace as a local filesystem (requires sshfs)",
                        "  tarvale spaces mount my-session\n"
                        "  tarvale spaces mount my-session ~/projects/my-session");
  cmd->args = cli::RequireArgRange(1, 2, kMountHelp);
  cmd->valid_args_function = completeSessionIDs(ctx);
  cmd->run = [&ctx](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    if (auto r = checkSshfs(); !r) return r;
    auto id = resolveSessionID(ctx, **client, args[0]);
    if (!id) return Fail(id.error());
    auto space = (*client)->GetSpace(*id);
    if (!space) return Fail(Errorf("get space: {}", space.error()));
    std::string mount_point = args.size() > 1 ? args[1] : defaultMountPath(*space);
    auto exe = ExecutablePath();
    if (!exe) return Fail(Errorf("find executable: {}", exe.error()));
    auto key = mountKey();
    if (!key) return Fail(key.error());

    // The stop signals are taken with sigtimedwait, so they are blocked
    // before any thread starts; sshfs gets the default mask back.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    struct Restore {
      sigset_t old;
      ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    } restore{old};

    auto mount = tunnel::startMount(*exe, *id, mount_point, ctx.io.err_fd, *key);
    if (!mount) return Fail(mount.error());
    ctx.io.Out() << "  " << ctx.io.Paint(ui::AccentStyle, "Workspace →") << " " << ctx.io.Paint(ui::BoldStyle, mount_point) << "\n";
    ctx.io.Out() << ctx.io.Paint(ui::DimStyle, "  Unmount: fusermount -u " + mount_point) << "\n";
    ctx.io.Out().flush();
    return superviseMount(ctx, *mount, mount_point, stop);
  };
  return cmd;
}

}  // namespace tarvale::commands
