// `tarvale run` and `tarvale runs`: headless agent runs, and the follower
// that streams a run's transcript (also used by `deputies launch --follow`).
#pragma once

#include <memory>
#include <string>

#include "apps/cli/commands/context.h"
#include "libs/api/client.h"
#include "libs/cli/command.h"
#include "libs/sdk/run.h"

namespace tarvale::commands {

std::unique_ptr<cli::Command> NewRunCmd(Context& ctx);
std::unique_ptr<cli::Command> NewRunsCmd(Context& ctx);

// Streams the run's events to standard output, then prints a summary from a
// fresh fetch, whatever ended the stream. Fails when that fetch does, and
// with exit_status when the run failed, was cancelled or timed out.
Result<void> followRun(const Context& ctx, api::Client& client, const std::string& run_id,
                       bool exit_status = false);
std::string formatSecs(int64_t s);
std::string truncateRun(std::string_view text, size_t n);
// The one line `runs timeout` prints for the returned run.
std::string describeTimeout(const std::string& action, int64_t secs, const sdk::Run& run);

}  // namespace tarvale::commands
