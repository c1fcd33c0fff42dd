// The `spaces` group, the top-level stop/resume/fork, and what every space
// command shares: resolvers, completion, provisioning progress.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <string_view>

#include "libs/api/client.h"
#include "apps/cli/commands/context.h"
#include "libs/config/config.h"
#include "libs/cli/command.h"
#include "libs/spacedial/dial.h"
#include "libs/tunnel/sshfs.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewSpacesCmd(Context& ctx);
std::unique_ptr<cli::Command> NewStopCmd(Context& ctx);
std::unique_ptr<cli::Command> NewResumeCmd(Context& ctx);
std::unique_ptr<cli::Command> NewForkCmd(Context& ctx);

// 36 characters with exactly four "-": used as an id without asking the service.
bool isFullID(std::string_view text);
Result<std::string> resolveSessionID(const Context& ctx, api::Client& client, const std::string& text);
Result<std::string> resolveManifestID(api::Client& client, const std::string& text);
Result<std::string> resolveForkVolumeID(const Context& ctx, api::Client& client, const std::string& text);

cli::CompletionFunc completeSessionIDs(Context& ctx);
cli::CompletionFunc completeManifestIDs(Context& ctx);

std::string stateTag(const Context& ctx, std::string_view state);
// A tunnel's or mount's status with its coloured mark.
std::string tunnelStatusTag(const Context& ctx, const std::string& status);
std::string stopReasonCell(const Context& ctx, const sdk::Space& space);
// The in-progress steps already written as lines of their own, when standard
// error is no terminal: each step and detail once, not every tick.
struct ProgressLog {
  std::set<std::pair<std::string, std::string>> written;
};
// Draws ev; on a terminal an in-progress step is redrawn in place, otherwise
// it gets its own line once (when log is given).
void printProgressEvent(const Context& ctx, const sdk::ProgressEvent& ev, ProgressLog* log = nullptr);

struct ProvisionResult {
  bool ready = false;
  bool finished = false;
};
ProvisionResult streamProvisionProgress(const Context& ctx, api::Client& client, const std::string& space_id);
bool awaitProvision(const Context& ctx, api::Client& client, const std::string& space_id);

std::unique_ptr<cli::Command> NewProxyCmd(Context& ctx);
std::unique_ptr<cli::Command> NewConnectCmd(Context& ctx);
// How the interactive shell is kept. By default it runs under a session
// holder in the space, so that it survives a dropped connection.
struct ShellChoice {
  bool hold = true;
  bool resume = false;  // re-attach the newest shell left without a client
  std::chrono::seconds keep_detached{8 * 3600};
};
// Opens the interactive terminal in the space, with the workspace mounted
// around it when mount_path is not empty.
Result<void> doConnect(const Context& ctx, api::Client& client, const std::string& space_id,
                       const std::string& mount_path, const ShellChoice& shell = {});
// The re-authentication hook of the interactive session: a refresh with the
// stored refresh token, saved to the configuration.
api::ReauthFunc renewAccessToken(const Context& ctx);
// A space id, name, prefix, or the SSH host name slug.org-slug[.tarvale].
Result<std::string> resolveProxyTarget(const Context& ctx, api::Client& client, const std::string& text);

// exec, push and pull.
void addRemoteCommands(cli::Command& group, Context& ctx);
std::unique_ptr<cli::Command> NewMountCmd(Context& ctx);
// The daemon's tracking of a space: its state watched, its ports forwarded.
std::unique_ptr<cli::Command> NewTrackCmd(Context& ctx);
std::unique_ptr<cli::Command> NewUntrackCmd(Context& ctx);

Result<void> checkSshfs();
// The tarvale key of the managed SSH configuration (~/.tarvale/ssh/id_tarvale),
// made as the daemon makes it when missing: what mounts offer, so that a user
// without a key of their own can mount.
Result<std::string> mountKey();
// ~/tarvale-mounts/ and the mount point's name (tunnel::MountName).
std::string defaultMountPath(const sdk::Space& space);

}  // namespace tarvale::commands
