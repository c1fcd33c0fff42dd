/*
 * Adds the --json switch and prints records.
 */
#include "apps/cli/commands/json_output.h"

#include <ostream>

namespace tarvale::commands {

std::shared_ptr<bool> addJSONFlag(cli::Command& cmd) {
  // Flags() gets only the raw pointer, so the caller must keep the returned one.
  auto on = std::make_shared<bool>(false);
  cmd.Flags().Bool(on.get(), "json", "", false, "Print the records as JSON");
  return on;
}

void printJSON(const Context& ctx, const sdk::Json& value) {
  ctx.io.Out() << sdk::MarshalIndent(value, 2) << "\n" << std::flush;
}

}  // namespace tarvale::commands
