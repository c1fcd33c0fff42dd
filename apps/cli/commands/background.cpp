// What the daemon keeps up after the terminal is gone: `ports forward
// --background`, the tunnels `ports list` shows and `ports stop` ends, and
// `spaces track` / `untrack`.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/cli/commands/common.h"
#include "apps/cli/daemonctl/process.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/commands/ports.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"
#include "libs/tunnel/mapping.h"

namespace tarvale::commands {
namespace {

using sdk::daemon::TunnelEntry;

// A new tunnel reports "active" once its local port listens; a failed first
// dial is retried after 5 seconds, which this still covers.
constexpr auto kActiveLimit = std::chrono::seconds(15);

// The names users gave background forwards, kept by this client: a tunnel's
// ID changes whenever the daemon creates it again (a restart, a redial after
// failing), its space and mapping do not.
struct TunnelName {
  // space_id and mapping together are the key that sameTunnel compares; name is only what the user
  // types. Both halves are compared as plain text, so two spellings of the same ports count as two
  // mappings.
  std::string name, space_id, mapping;
};

std::string namesPath() { return config::UserLayoutOrEmpty().TunnelNamesFile; }

std::vector<TunnelName> readNames() {
  std::vector<TunnelName> out;
  // A read that fails stands in as "[]". Parsing runs with exceptions off, so text that is not
  // JSON gives a discarded value, which is no array. Both cases end as an empty list and the
  // callers carry on without names.
  auto j = nlohmann::json::parse(ReadFile(namesPath(), 1 << 20).value_or("[]"), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    TunnelName n{e.value("name", ""), e.value("space_id", ""), e.value("mapping", "")};
    // An absent key reads as "". An entry without a name is left out, and since writeNames writes
    // the whole list back, the next save drops it from the file too.
    if (!n.name.empty()) out.push_back(std::move(n));
  }
  return out;
}

// Replaces the whole file with the given list, so pass the full list from readNames with the
// change made in it, never just the new entry. The directory is made first because the file may be
// the first thing in it. The modes give access to the owner alone.
Result<void> writeNames(const std::vector<TunnelName>& names) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& n : names)
    j.push_back({{"name", n.name}, {"space_id", n.space_id}, {"mapping", n.mapping}});
  if (auto r = MkdirAll(config::UserLayoutOrEmpty().Dir, 0700); !r) return Fail(r.error());
  return WriteFileAtomic(namesPath(), j.dump(2) + "\n", 0600);
}

// Matches forwards only: a tunnel of another type never gets a name, whatever its mapping. The
// name itself is not compared, which lets startTunnels look up a space and mapping with an empty
// one.
bool sameTunnel(const TunnelName& n, const TunnelEntry& t) {
  return t.Type == "forward" && n.space_id == t.SpaceID && n.mapping == t.Mapping;
}

// The first entry in file order wins. saveName keeps at most one entry for a space and mapping, so
// order matters only for a file changed by other means.
std::string nameOf(const std::vector<TunnelName>& names, const TunnelEntry& t) {
  for (const auto& n : names) {
    if (sameTunnel(n, t)) return n.name;
  }
  return "";
}

// What a user types to stop it: its name, else its short ID.
std::string labelOf(const std::vector<TunnelName>& names, const TunnelEntry& t) {
  std::string name = nameOf(names, t);
  return safe(name.empty() ? shortID(t.ID) : name);
}

Result<void> checkName(const std::string& name) {
  // The size is tested before name[0] is read. Because the first character must be a letter or
  // digit, a name cannot start with "-" and be taken for a flag in `ports stop`. The casts to
  // unsigned char are needed because isalnum is undefined for negative char values.
  bool ok = !name.empty() && name.size() <= 64 && std::isalnum(static_cast<unsigned char>(name[0]));
  for (char c : name) {
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_');
  }
  if (ok) return {};
  return Fail(
      Errorf("invalid tunnel name {}: use letters, digits, \".\", \"-\" and \"_\"", Quote(name)));
}

// Returns a copy, so the result stays usable after the list it came from is gone, and
// reportTunnels can put its own entry in place of a missing one.
std::optional<TunnelEntry> findTunnel(const std::vector<TunnelEntry>& tunnels,
                                      const std::string& id) {
  for (const auto& t : tunnels) {
    if (t.ID == id) return t;
  }
  return std::nullopt;
}

// Waits until each tunnel listens; the last list seen.
std::vector<TunnelEntry> awaitActive(daemonclient::Client& daemon,
                                     const std::vector<std::string>& ids) {
  auto deadline = std::chrono::steady_clock::now() + kActiveLimit;
  while (true) {
    // A failed listing counts as an empty one: no tunnel is active in it, so the loop polls again
    // until the deadline. If the last listing fails, the caller gets the empty list. The list is
    // fetched before the clock is checked, so there is at least one look, and with no IDs to wait
    // for the first look is enough.
    auto tunnels = daemon.ListTunnels().value_or(std::vector<TunnelEntry>{});
    bool all = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      auto t = findTunnel(tunnels, id);
      return t && t->Status == "active";
    });
    if (all || std::chrono::steady_clock::now() >= deadline) return tunnels;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The daemon's tunnels that `ref` names: a name given with --name, a whole
// ID or a unique ID prefix.
Result<std::vector<TunnelEntry>> resolveTunnel(const std::vector<TunnelEntry>& tunnels,
                                               const std::vector<TunnelName>& names,
                                               const std::string& ref) {
  std::vector<TunnelEntry> found;
  // Names are tried before IDs, so a name that also looks like the start of an ID means the named
  // tunnel. The first entry with that name decides: the loop returns from inside, with tunnels or
  // with an error.
  for (const auto& n : names) {
    if (n.name != ref) continue;
    for (const auto& t : tunnels) {
      // Several live tunnels may share one space and mapping, so a name can yield more than one.
      // The stop command ends each of them.
      if (sameTunnel(n, t)) found.push_back(t);
    }
    // A saved name without a live tunnel fails here instead of going on to the IDs. With "ab"
    // saved but not running, `ports stop ab` must not end an unrelated tunnel whose ID starts with
    // "ab".
    if (found.empty()) return Fail(Errorf("tunnel {} is not running", Quote(ref)));
    return found;
  }
  for (const auto& t : tunnels) {
    // A whole ID wins at once, even over prefix matches already collected. For the IDs "ab12" and
    // "ab1", the reference "ab1" first collects "ab12", then returns "ab1" alone.
    if (t.ID == ref) return std::vector<TunnelEntry>{t};
    if (t.ID.starts_with(ref)) found.push_back(t);
  }
  if (found.size() == 1) return found;
  if (found.size() > 1) return Fail(Errorf("ambiguous tunnel ID prefix {}", Quote(ref)));
  return Fail(Errorf("no tunnel {} — see `tarvale daemon status`", Quote(ref)));
}

// The port inside the session for either direction. Any type but "forward" is read as an expose
// mapping, and a mapping that does not parse is shown as it stands, so the table cell still tells
// something.
std::string podPort(const TunnelEntry& t) {
  if (t.Type == "forward") {
    if (auto m = tunnel::ParseForwardMapping(t.Mapping)) return std::to_string(m->RemotePort);
  } else if (auto m = tunnel::ParseExposeMapping(t.Mapping)) {
    return std::to_string(m->RemotePort);
  }
  return safe(t.Mapping);
}

// A forward shows the port the daemon reports, not the one in its mapping, because the two differ
// when the wanted port was taken. For the other types the local address is part of the mapping.
std::string localSide(const TunnelEntry& t) {
  if (t.Type == "forward") return fmt::format("localhost:{}", t.LocalPort);
  if (auto m = tunnel::ParseExposeMapping(t.Mapping)) return safe(m->LocalAddr);
  return "—";
}

constexpr const char* kTrackHelp =
    "  <id>  Session ID, name, or unique prefix.\n"
    "        Run 'tarvale spaces list' to see your sessions.";

}  // namespace

namespace {

// A name is one tunnel's: refused while another live tunnel bears it.
Result<void> checkNameFree(const std::vector<TunnelName>& names, const std::vector<TunnelEntry>& tunnels,
                           const std::string& name, const std::string& space_id, const std::string& mapping) {
  // Three things must hold at once for a refusal: the name is equal, its tunnel is live, and it is
  // another tunnel. With "web" live for mapping A, asking for "web" on A again passes, so the same
  // command can be repeated, while "web" on B fails. A name whose tunnel has ended is free, and
  // saveName then replaces its entry.
  for (const auto& n : names) {
    bool live = std::any_of(tunnels.begin(), tunnels.end(), [&](const TunnelEntry& t) { return sameTunnel(n, t); });
    bool same = n.space_id == space_id && n.mapping == mapping;
    if (n.name == name && live && !same) return Fail(Errorf("a tunnel named {} is already running", Quote(name)));
  }
  return {};
}

// The daemon's tunnel of each mapping: a mapping it already forwards for
// this space is kept, not doubled.
Result<std::vector<std::string>> startTunnels(daemonclient::Client& daemon, const std::vector<TunnelEntry>& tunnels,
                                              const std::string& space_id, const std::vector<std::string>& mappings) {
  // One ID is added per mapping, in the order given. reportTunnels relies on this when it reads
  // ids[i] and mappings[i] as a pair.
  std::vector<std::string> ids;
  for (const auto& mapping : mappings) {
    auto running = std::find_if(tunnels.begin(), tunnels.end(), [&](const TunnelEntry& t) {
      // The name stays empty because sameTunnel does not look at it.
      return sameTunnel({"", space_id, mapping}, t);
    });
    if (running != tunnels.end()) {
      ids.push_back(running->ID);
      continue;
    }
    auto created = daemon.CreateTunnel({space_id, "forward", mapping});
    if (!created) return Fail(Errorf("create tunnel: {}", created.error()));
    ids.push_back(created->ID);
  }
  return ids;
}

void saveName(const Context& ctx, std::vector<TunnelName>& names, const std::string& name, const std::string& space_id,
              const std::string& mapping) {
  // Removes both the entry holding this name and the entry for this tunnel, so that each stays
  // unique. With web for A and api for B saved, naming B "web" erases both and leaves only web for
  // B.
  std::erase_if(names, [&](const TunnelName& n) {
    return n.name == name || (n.space_id == space_id && n.mapping == mapping);
  });
  names.push_back({name, space_id, mapping});
  // Only a warning, since the tunnel already runs. The caller's list holds the new name by now, so
  // the report that follows still uses it.
  if (auto r = writeNames(names); !r) ctx.io.Warn("could not save the tunnel's name: " + r.error().Message());
}

// One line per tunnel as the daemon reports it; the labels of those not
// active yet come back.
std::vector<std::string> reportTunnels(const Context& ctx, const std::vector<TunnelName>& names,
                                       const std::vector<TunnelEntry>& seen, const std::vector<std::string>& ids,
                                       const std::string& space_id, const std::vector<std::string>& mappings) {
  std::vector<std::string> waiting;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto t = findTunnel(seen, ids[i]);
    // A tunnel missing from the last list gets an entry built from what was asked for, so a label
    // can still be made for it. Its status is left unset, and the empty status is reported as
    // "gone" below.
    if (!t) t = TunnelEntry{.ID = ids[i], .SpaceID = space_id, .Type = "forward", .Mapping = mappings[i]};
    auto m = tunnel::ParseForwardMapping(mappings[i]);
    int pod = m ? m->RemotePort : 0;
    const std::string label = labelOf(names, *t);
    ctx.io.Out() << fmt::format("  {} {}\n", ctx.io.Paint(ui::AccentStyle, fmt::format("pod:{} →", pod)),
                                ctx.io.Paint(ui::BoldStyle, fmt::format("localhost:{}", t->LocalPort)));
    // Port 0 means that no local port is known yet, so there is nothing to compare. If the mapping
    // wants local port 3000 for pod port 80 and the daemon reports 3001, the warning says that
    // localhost:3000 is taken and pod:80 is on localhost:3001.
    if (m && t->LocalPort != 0 && t->LocalPort != m->LocalPort) {
      ctx.io.Warn(fmt::format("localhost:{} is taken — pod:{} is on localhost:{} instead", m->LocalPort, pod,
                              t->LocalPort));
    }
    // A tunnel that does not listen yet gets no "Forwarding" line and no stop hint. It goes into
    // the returned list, which forwardInBackground turns into its error.
    if (t->Status != "active") {
      waiting.push_back(fmt::format("{} ({})", label, t->Status.empty() ? "gone" : safe(t->Status)));
      continue;
    }
    ctx.io.Out() << fmt::format("Forwarding localhost:{} → pod:{} in the background ({})\n", t->LocalPort, pod,
                                label);
    ctx.io.Out() << ctx.io.Paint(ui::DimStyle, "  Stop: tarvale ports stop " + label) << "\n";
  }
  ctx.io.Out().flush();
  return waiting;
}

}  // namespace

// The order of the steps matters. The name is checked before EnsureDaemon, so a bad one fails
// without starting anything. The list of tunnels is taken before any is created, as both
// checkNameFree and startTunnels judge by it. The name is saved once the tunnel exists and before
// the report, which prints it as the label.
Result<void> forwardInBackground(const Context& ctx, const std::string& space_id,
                                 const std::vector<std::string>& mappings, const std::string& name) {
  if (!name.empty()) {
    if (auto r = checkName(name); !r) return r;
    if (mappings.size() != 1) return Fail("--name names one tunnel: give one mapping");
  }
  auto daemon = daemonctl::EnsureDaemon(ctx.io, ctx.DaemonClient());
  if (!daemon) return Fail(daemon.error());
  auto names = readNames();
  auto tunnels = (*daemon)->ListTunnels();
  if (!tunnels) return Fail(Errorf("list tunnels: {}", tunnels.error()));
  if (!name.empty()) {
    if (auto r = checkNameFree(names, *tunnels, name, space_id, mappings[0]); !r) return r;
  }
  auto ids = startTunnels(**daemon, *tunnels, space_id, mappings);
  if (!ids) return Fail(ids.error());
  if (!name.empty()) saveName(ctx, names, name, space_id, mappings[0]);
  auto waiting = reportTunnels(ctx, names, awaitActive(**daemon, *ids), *ids, space_id, mappings);
  // The command fails here although the tunnels stay with the daemon, so a script can tell
  // "listening" from "not yet". Their names are saved by now, and `ports stop` takes them.
  if (!waiting.empty()) {
    return Fail(Errorf("not forwarding yet: {} — the daemon keeps trying; see `tarvale ports list`",
                       Join(waiting, ", ")));
  }
  return {};
}

void printDaemonTunnels(const Context& ctx, const std::string& space_id) {
  auto daemon = ctx.DaemonClient();
  // Uses the plain client rather than EnsureDaemon: listing must not start a daemon. Without one,
  // or without tunnels for this space, nothing is printed, not even the heading.
  if (!daemon->GetStatus()) return;
  auto tunnels = daemon->ListTunnels().value_or(std::vector<TunnelEntry>{});
  std::erase_if(tunnels, [&](const TunnelEntry& t) { return t.SpaceID != space_id; });
  if (tunnels.empty()) return;
  auto names = readNames();
  auto table = ui::NewTable({"ID", "NAME", "TYPE", "POD PORT", "LOCAL", "STATUS"});
  for (const auto& t : tunnels) {
    std::string name = nameOf(names, t);
    table.AddRow({safe(shortID(t.ID)), name.empty() ? ctx.io.Paint(ui::DimStyle, "—") : safe(name),
                  safe(t.Type), podPort(t), localSide(t), tunnelStatusTag(ctx, t.Status)});
  }
  auto& out = ctx.io.Out();
  out << "\n  " << ctx.io.Paint(ui::HeadingStyle, "BACKGROUND TUNNELS") << "  "
      << ctx.io.Paint(ui::LinkStyle, std::to_string(tunnels.size())) << "\n";
  // The rendered table is one string, so it is split to indent each row under the heading. Empty
  // pieces, such as the one after a final newline, are skipped.
  for (const auto& line : Split(table.Render(ctx.io.profile), "\n")) {
    if (!line.empty()) out << "  " << line << "\n";
  }
  out << ctx.io.Paint(ui::DimStyle, "  Stop one: tarvale ports stop <name-or-id>") << "\n";
}

std::unique_ptr<cli::Command> newPortsStopCmd(Context& ctx) {
  auto cmd =
      newCommand("stop <name-or-id>", "Stop a tunnel that the daemon keeps in the background",
                 "  tarvale ports stop web\n  tarvale ports stop 1a2b3c4d");
  cmd->long_help =
      "Stop a background tunnel: one made with `ports forward --background`, or one the\n"
      "daemon forwards for a tracked session. Name it by the name given with --name or by\n"
      "its ID (a unique prefix is enough), as `tarvale ports list <session>` shows them.";
  cmd->args = cli::ExactArgs(1);
  cmd->run = [&ctx](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    auto daemon = ctx.DaemonClient();
    if (!daemon->GetStatus()) {
      ctx.io.Warn("Daemon is not running — start it with `tarvale daemon start`.");
      return Fail("daemon not running");
    }
    auto tunnels = daemon->ListTunnels();
    if (!tunnels) return Fail(Errorf("list tunnels: {}", tunnels.error()));
    auto names = readNames();
    auto found = resolveTunnel(*tunnels, names, args[0]);
    if (!found) return Fail(found.error());
    // Stops at the first failure. In that case the name stays saved, as the code that removes it
    // is not reached.
    for (const auto& t : *found) {
      if (auto r = daemon->DeleteTunnel(t.ID); !r)
        return Fail(Errorf("stop tunnel: {}", r.error()));
      ctx.io.Success("Stopped tunnel " + labelOf(names, t) + ".");
    }
    // resolveTunnel never succeeds with an empty list, so front() is valid. When it returns
    // several tunnels they share one space and mapping, so the first stands for all of them.
    const auto& stopped = found->front();
    // The name is found by space and mapping, so stopping a tunnel by its ID forgets its name as
    // well. The file is written only if an entry went. A failed write is ignored because the
    // tunnel has ended, and a leftover entry without a live tunnel does not block its name.
    if (std::erase_if(names, [&](const TunnelName& n) { return sameTunnel(n, stopped); }) > 0) {
      (void)writeNames(names);
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewTrackCmd(Context& ctx) {
  auto cmd = newCommand(
      "track <id>", "Have the daemon follow a session and forward its ports in the background",
      "  tarvale spaces track my-session\n  tarvale spaces track my-session --auto-forward=false");
  cmd->long_help =
      "Have the background daemon follow a session: it watches its state and, with\n"
      "--auto-forward (the default), forwards every port that starts listening in it to\n"
      "localhost, also after this terminal is gone. `tarvale ports list <session>` shows\n"
      "those tunnels.";
  cmd->args = cli::RequireArg("id", kTrackHelp);
  cmd->valid_args_function = completeSessionIDs(ctx);
  // The flag parser writes through the raw pointer, and the run function reads the value later.
  // Sharing ownership with the lambda keeps the bool alive after this function returns.
  auto auto_forward = std::make_shared<bool>(true);
  cmd->Flags().Bool(auto_forward.get(), "auto-forward", "", true,
                    "Forward every port that starts listening in the session");
  cmd->run = [&ctx, auto_forward](cli::Command&,
                                  const std::vector<std::string>& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    // The session is resolved before EnsureDaemon, so a mistyped reference or a missing login
    // fails without starting a daemon.
    auto id = resolveSessionID(ctx, **client, args[0]);
    if (!id) return Fail(id.error());
    auto daemon = daemonctl::EnsureDaemon(ctx.io, ctx.DaemonClient());
    if (!daemon) return Fail(daemon.error());
    if (auto r = (*daemon)->TrackSession(*id, *auto_forward); !r)
      return Fail(Errorf("track: {}", r.error()));
    // Repeats what the user typed rather than the resolved ID, so the untrack hint below uses the
    // same reference.
    const std::string shown = safe(args[0]);
    ctx.io.Success(*auto_forward ? "Tracking " + shown +
                                       " — its listening ports are forwarded in the background."
                                 : "Tracking " + shown + ".");
    ctx.io.Out() << ctx.io.Paint(ui::DimStyle, "  Stop: tarvale spaces untrack " + shown) << "\n";
    return {};
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewUntrackCmd(Context& ctx) {
  auto cmd = newCommand("untrack <id>", "Stop the daemon following a session",
                        "  tarvale spaces untrack my-session");
  cmd->long_help =
      "Stop the background daemon following a session: its auto-forwarding ends, and\n"
      "so do the session's other background tunnels and mounts.";
  cmd->args = cli::RequireArg("id", kTrackHelp);
  cmd->valid_args_function = completeSessionIDs(ctx);
  cmd->run = [&ctx](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    // The daemon is given the full ID, as in NewTrackCmd, so a session tracked by its name can be
    // untracked by a prefix and the other way round.
    auto id = resolveSessionID(ctx, **client, args[0]);
    if (!id) return Fail(id.error());
    auto daemon = ctx.DaemonClient();
    // Tracking lives in the daemon only: none runs, none is tracked.
    if (!daemon->GetStatus()) return Fail("session not tracked");
    if (auto r = daemon->UntrackSession(*id); !r) return Fail(r.error());
    ctx.io.Success("Stopped tracking " + safe(args[0]) + ".");
    return {};
  };
  return cmd;
}

}  // namespace tarvale::commands
