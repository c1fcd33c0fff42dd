// The `spaces` group, the top-level stop/resume/fork, and what every space
// command shares: resolvers, completion, provisioning progress.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apps/cli/api/client.h"
#include "apps/cli/config/config.h"
#include "libs/cli/command.h"
#include "libs/tunnel/ssh.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewSpacesCmd(config::Config& cfg);
std::unique_ptr<cli::Command> NewStopCmd(config::Config& cfg);
std::unique_ptr<cli::Command> NewResumeCmd(config::Config& cfg);
std::unique_ptr<cli::Command> NewForkCmd(config::Config& cfg);

// 36 characters with exactly four "-": used as an id without asking the service.
bool isFullID(std::string_view text);
Result<std::string> resolveSessionID(api::Client& client, const std::string& text);
Result<std::string> resolveManifestID(api::Client& client, const std::string& text);
Result<std::string> resolveForkVolumeID(api::Client& client, const std::string& text);

cli::CompletionFunc completeSessionIDs(config::Config& cfg);
cli::CompletionFunc completeManifestIDs(config::Config& cfg);

std::string stateTag(std::string_view state);
std::string stopReasonCell(const sdk::Space& space);
void printProgressEvent(const sdk::ProgressEvent& ev);

struct ProvisionResult {
  bool ready = false;
  bool finished = false;
};
ProvisionResult streamProvisionProgress(api::Client& client, const std::string& space_id);
bool awaitProvision(api::Client& client, const std::string& space_id);

std::unique_ptr<cli::Command> NewProxyCmd(config::Config& cfg);
// The ws_url of the reply, or the configured gateway + "/connect/" + id.
std::string gatewayURL(const config::Config& cfg, const sdk::ConnectResponse& reply, const std::string& space_id);
// A space id, name, prefix, or the SSH host name slug.org-slug[.tarvale].
Result<std::string> resolveProxyTarget(api::Client& client, const std::string& text);

// Connects to a space's SSH server through its gateway.
Result<std::unique_ptr<tunnel::SshConnection>> dialSpace(const config::Config& cfg, api::Client& client,
                                                         const std::string& space_id);
// exec, push and pull.
void addRemoteCommands(cli::Command& group, config::Config& cfg);
std::unique_ptr<cli::Command> NewMountCmd(config::Config& cfg);

Result<void> checkSshfs();
std::string defaultMountPath(const std::string& slug);

}  // namespace tarvale::commands
