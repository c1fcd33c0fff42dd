// tarvale: the command-line client.
#include <string>
#include <vector>

#include "apps/cli/buildinfo.h"
#include "apps/cli/cmd/tarvale/root.h"
#include "apps/cli/config/config.h"
#include "apps/cli/ui/output.h"
#include "libs/cli/command.h"

int main(int argc, char** argv) {
  using namespace tarvale;
  // Loaded before any argument is looked at: a damaged file stops even --help.
  auto cfg = config::Load();
  if (!cfg) ui::Fatal("error loading config: " + cfg.error().Message());
  auto root = app::NewRootCmd(*cfg, buildinfo::kVersion);
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Execute(*root, args) ? 0 : 1;
}
