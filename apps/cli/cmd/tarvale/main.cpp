// tarvale: the command-line client.
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/cmd/tarvale/root.h"
#include "apps/cli/holder/holder.h"
#include "apps/cli/commands/context.h"
#include "apps/cli/ui/io.h"
#include "libs/base/name_services.h"
#include "libs/buildinfo/buildinfo.h"
#include "libs/cli/command.h"
#include "libs/config/config.h"
#ifdef TARVALE_EMBED_DAEMON
#include <string_view>

#include "apps/daemon/main/daemon_main.h"
#endif

int main(int argc, char** argv) {
  using namespace tarvale;
  UseBuiltinNameServices();
  // Inside a space, as the keeper of a shell: nothing of the client's own
  // state is read.
  if (argc > 1 && std::string_view(argv[1]) == holder::kModeArg) return holder::Main(argc, argv);
#ifdef TARVALE_EMBED_DAEMON
  std::string_view name = argc > 0 ? argv[0] : "";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "tarvale-daemon") return daemon::Main(argc, argv);
#endif
  ui::IO io = ui::IO::System();
  // Loaded before any argument is looked at: a damaged file stops even --help.
  auto cfg = config::Load();
  if (!cfg) io.Fatal("error loading config: " + cfg.error().Message());
  commands::Context ctx(*cfg, io);
  auto root = app::NewRootCmd(ctx, buildinfo::kVersion);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto r = cli::Execute(*root, args);
  return r ? 0 : r.error().ExitCode();
}
