// `tarvale ports auto-forward`: every port that starts listening in the space
// is forwarded to the same local port, or the next free one.
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/ports.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/signals.h"
#include "libs/cli/args.h"
#include "libs/tunnel/forward.h"
#include "libs/spacedial/dial.h"

namespace tarvale::commands {
namespace {

constexpr auto kTick = std::chrono::seconds(5);

// Shared by the ticks and the forwarders, which leave the table when they end.
struct Bookkeeping {
  std::mutex mu;                                  // guards everything below
  std::set<int64_t> seen;                         // space ports tried, never again
  std::map<int64_t, int> local;                   // space port → local port, while forwarded
  std::map<int64_t, tarvale::Context> forwarders; // space port → its forwarder's context
};

// What the table shows, to tell a change from the same table again.
std::string tableState(const std::vector<sdk::PortInfo>& ports, const std::map<int64_t, int>& shown) {
  std::string state;
  for (const auto& p : ports) state += fmt::format("{} {} {}\n", p.Port, p.Scheme, p.Process);
  for (const auto& [remote, local] : shown) state += fmt::format("{}>{}\n", remote, local);
  return state;
}

// The forwarders of one connection, one per space port, started as ports appear.
class Forwarders {
 public:
  Forwarders(Context& ctx, tarvale::Context run, tunnel::SshConnection& conn) : ctx_(ctx), run_(run), conn_(conn) {
    opts_.warn = [this](const std::string& line) {
      std::lock_guard lock(err_mu_);
      ctx_.io.Err() << line << '\n';
      ctx_.io.Err().flush();
    };
  }
  ~Forwarders() {
    {
      std::lock_guard lock(book_.mu);
      for (auto& [port, child] : book_.forwarders) child.Cancel();
    }
    tasks_.clear();  // joins every forwarder
  }

  // A forwarder for each port not tried before.
  void Add(const std::vector<sdk::PortInfo>& ports) {
    std::lock_guard lock(book_.mu);
    for (const auto& p : ports) {
      if (!book_.seen.insert(p.Port).second) continue;
      // Bound here, not only probed: a probed port could be taken again
      // before its forwarder listens.
      auto bound = p.Port > 65535 ? tunnel::BoundPort{} : tunnel::ListenFreeLocalPort(static_cast<int>(p.Port));
      if (bound.fd < 0) {
        std::lock_guard err_lock(err_mu_);
        ctx_.io.Warn(fmt::format("no free port for pod:{}", p.Port));
        continue;
      }
      tunnel::LocalListener listener{bound.fd, {bound.port, static_cast<int>(p.Port)}};
      tarvale::Context child = run_.WithCancel();
      book_.local[p.Port] = bound.port;
      book_.forwarders.insert_or_assign(p.Port, child);
      tasks_.emplace_back([this, child, listener, port = p.Port] {
        (void)tunnel::RunForwardListeners(child, conn_, {listener}, opts_);
        std::lock_guard lock(book_.mu);
        book_.local.erase(port);
        book_.forwarders.erase(port);
      });
    }
  }

  // The space's ports as listed now, and the local port of each forwarded one.
  std::pair<std::vector<sdk::PortInfo>, std::map<int64_t, int>> Snapshot(api::Client& client, const std::string& id) {
    std::lock_guard lock(book_.mu);
    auto again = client.SessionPorts(id);
    return {again ? std::move(*again) : std::vector<sdk::PortInfo>{}, book_.local};
  }

 private:
  Context& ctx_;
  tarvale::Context run_;
  tunnel::SshConnection& conn_;
  std::mutex err_mu_;  // forwarders warn from their own threads
  tunnel::RunOptions opts_;
  Bookkeeping book_;
  std::vector<std::jthread> tasks_;
};

Result<void> runAutoForward(Context& ctx, const std::string& arg) {
  // No login check of its own: without one the first service call fails.
  auto client = ctx.APIClient();
  auto id = resolveSessionID(ctx, *client, arg);
  if (!id) return Fail(id.error());
  auto info = client->ConnectSpace(*id);
  if (!info) return Fail(Errorf("get connect info: {}", info.error()));

  tarvale::Context run = tarvale::Context::Background().WithCancel();
  // Before the connection's threads start, so that none of them takes the signal.
  SignalWatch signals({SIGINT, SIGTERM}, [run](int) { run.Cancel(); });
  auto conn = tunnel::DialSSH(spacedial::GatewayURL(ctx.cfg, *info, *id), info->Token, ctx.cfg.Insecure);
  if (!conn) return Fail(Errorf("ssh connect: {}", conn.error()));

  std::string header = fmt::format("  {} {}  {}\n", ctx.io.Paint(ui::HeadingStyle, "Auto-forwarding"),
                                   ctx.io.Paint(ui::DimStyle, shortID(*id)),
                                   ctx.io.Paint(ui::DimStyle, "(Ctrl+C to stop)"));
  ctx.io.Out() << header;
  ctx.io.Out().flush();
  {
    Forwarders forwarders(ctx, run, **conn);
    std::optional<std::string> last;  // the table last written without a terminal
    while (run.Wait(kTick)) {
      auto ports = client->SessionPorts(*id);
      if (!ports) continue;
      forwarders.Add(*ports);
      auto [fresh, shown] = forwarders.Snapshot(*client, *id);
      if (ctx.io.stdout_tty) {
        ctx.io.Out() << "\033[H\033[2J" << header << "\n";
        printPortsTable(ctx, fresh, &shown);
        ctx.io.Out().flush();
      } else if (auto now = tableState(fresh, shown); now != last) {
        // A file or pipe gets no screen to redraw: the table once per change.
        last = std::move(now);
        ctx.io.Out() << "\n";
        printPortsTable(ctx, fresh, &shown);
        ctx.io.Out().flush();
      }
    }
  }
  (*conn)->Close();
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> newAutoForwardCmd(Context& ctx) {
  auto cmd = newCommand("auto-forward <session>", "Automatically forward new ports to localhost",
                        "  tarvale ports auto-forward my-session");
  cmd->long_help =
      "Poll the session pod and forward new ports to localhost automatically,\n"
      "using conflict-free port remapping when needed.";
  cmd->args = cli::ExactArgs(1);
  cmd->valid_args_function = completeSessionIDs(ctx);
  cmd->run = [&ctx](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    return runAutoForward(ctx, args[0]);
  };
  return cmd;
}

}  // namespace tarvale::commands
