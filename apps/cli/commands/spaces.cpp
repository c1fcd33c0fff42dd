/*
 * Creates, forks, resumes, stops and lists sessions, which the service calls spaces. `new` and
 * `fork` share one builder and one handler: it checks the flags, resolves names to ids, creates
 * the space, then either waits and reports it or connects. Resume follows a similar path for a
 * space that exists already. Headings and readiness notes go to standard error and the bare
 * session name to standard output, which lets a script capture it with NAME=$(...). Conditions
 * that can be tested locally, such as a missing terminal, are tested before the service is asked
 * to create or resume.
 */
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/listing.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/commands/sshconfig.h"

#include <cstdlib>

#include "apps/cli/commands/format.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/process.h"
#include "libs/cli/args.h"
#include "libs/tunnel/sshfs.h"

namespace tarvale::commands {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kStopHelp =
    "  <id>  Session ID, name, or unique prefix.\n        Run 'tarvale spaces list' to see your sessions.";
constexpr const char* kResumeHelp =
    "  <id>  Session ID, name, or unique prefix.\n        Run 'tarvale spaces list' to see your stopped sessions.";
constexpr const char* kForkHelp =
    "  <id>  Source session ID, name, or prefix (or a space-volume ID).\n        Run 'tarvale spaces list' to see your "
    "sessions.";

// Written to standard error to keep captured output down to the name, and flushed because a long
// wait for provisioning usually follows.
void heading(const Context& ctx, const std::string& title, const std::string& id) {
  ctx.io.Err() << "\n  " << ctx.io.Paint(ui::HeadingStyle, title) << "  " << ctx.io.Paint(ui::DimStyle, shortID(id)) << "\n\n";
  ctx.io.Err().flush();
}

// A session that is not ready gives an error and no name, so a script capturing the output gets an
// empty string and a failed command.
Result<void> reportDetached(const Context& ctx, std::ostream& out, const sdk::Space& space, bool ready) {
  if (!ready) return Fail(Errorf("session {} did not become ready", shortID(space.ID)));
  ctx.io.Err() << "  " << ctx.io.Paint(ui::AccentStyle, "Session ready →") << " " << ctx.io.Paint(ui::BoldStyle, safe(space.ID)) << "\n";
  // Flushed before the name is written, so that the two streams appear in this order when they
  // share a terminal.
  ctx.io.Err().flush();
  out << safe(space.Name) << "\n" << std::flush;
  return {};
}

// --json in place of the name: the space as the service now describes it.
Result<void> reportDetachedJSON(const Context& ctx, api::Client& client, const sdk::Space& created, bool ready) {
  if (!ready) return Fail(Errorf("session {} did not become ready", shortID(created.ID)));
  // created dates from before the wait, so its state may be out of date. If the fetch fails it is
  // printed all the same: the session is ready, and the caller still needs its id.
  auto now = client.GetSpace(created.ID);
  printJSON(ctx, ToJson(now ? *now : created));
  return {};
}

// One set of flags for both `new` and `fork`, filled by the parser and read by runCreate.
struct CreateFlags {
  std::string name, manifest;
  bool mount = false, detach = false, json = false;
};

// What a create or fork is refused for before the service is asked.
Result<void> checkCreateFlags(const CreateFlags& o, bool fork) {
  if (o.mount) {
    // Tested before sshfs is looked for, so nobody is told to install it for a combination that is
    // refused anyway.
    if (o.detach) {
      return Fail(
          "--mount cannot be combined with --detach — the mount is torn down as soon as the session "
          "disconnects.\n\n  Run 'tarvale spaces mount <id>' against the detached session instead");
    }
    // Looked up only when a mount was asked for; other sessions do not need sshfs.
    if (auto r = checkSshfs(); !r) return r;
  }
  // Without --detach the command goes on to an interactive terminal and has no result to print.
  if (o.json && !o.detach) return Fail("--json needs --detach");
  if (o.manifest.empty()) {
    return Fail(std::string("a manifest is required to ") + (fork ? "fork" : "create") +
                " a session.\n\n  Use --manifest <name-or-id> to specify one.\n"
                "  Run 'tarvale manifests list' to see available manifests");
  }
  return {};
}

// `new` and `fork`: provision a space, then connect or report it. source:
// the session a fork clones (empty for new).
Result<void> runCreate(const Context& ctx, const std::string& source, const CreateFlags& o, bool fork) {
  // The login precedes the flag checks, so a logged-out user sees the login error even when the
  // flags are wrong too.
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  if (auto r = checkCreateFlags(o, fork); !r) return r;
  auto manifest = resolveManifestID(**client, o.manifest);
  if (!manifest) return Fail(manifest.error());
  // Stays empty for `new`; for a fork it names the volume the new space is cloned from.
  std::string volume;
  if (fork) {
    auto v = resolveForkVolumeID(ctx, **client, source);
    if (!v) return Fail(v.error());
    volume = *v;
  }
  // Known before anything is created: a space made only to fail at the
  // terminal is a space the user pays for and did not get.
  if (!o.detach && !ctx.io.stdin_tty) {
    return Fail("cannot connect without a terminal — use --detach to provision the session and print its name");
  }
  // The first call that creates anything; the checks and lookups above can fail without leaving a
  // space behind.
  auto space = (*client)->CreateSpace(o.name, *manifest, volume, "");
  if (!space) {
    return Fail(fork ? Errorf("fork space: {}", space.error()) : Errorf("create space: {}", space.error()));
  }
  heading(ctx, fork ? "Forking session" : "Creating session", space->ID);
  if (o.detach) {
    // Waits for provisioning whatever the output form, as both reports need to know whether the
    // session became ready.
    bool ready = awaitProvision(ctx, **client, space->ID);
    if (o.json) return reportDetachedJSON(ctx, **client, *space, ready);
    return reportDetached(ctx, ctx.io.Out(), *space, ready);
  }
  // Shows progress only. The returned result is not consulted, so whether the session can be used
  // is settled by doConnect.
  streamProvisionProgress(ctx, **client, space->ID);
  // An empty path means no mount.
  return doConnect(ctx, **client, space->ID, o.mount ? defaultMountPath(*space) : "");
}

// The builder of both; fork: `fork <id>`, else `new`.
std::unique_ptr<cli::Command> newCreateCmd(Context& ctx, bool fork) {
  // Shared with the handler, because the flags registered below keep raw pointers into it after
  // this function returns.
  auto flags = std::make_shared<CreateFlags>();
  std::unique_ptr<cli::Command> cmd;
  if (fork) {
    cmd = std::make_unique<cli::Command>("fork <id>",
                                         "Create a new session from a clone of an existing session's workspace");
    cmd->long_help =
        "Forks a new session from an existing session's space volume. The source\n"
        "volume is cloned server-side (cheap, no egress) and attached to the new\n"
        "session, which restores the forked state on first provision.\n\n"
        "The argument is a session (ID, name, or prefix); its current volume is\n"
        "cloned. A raw space-volume ID is also accepted and passed through.";
    cmd->example =
        "  tarvale spaces fork my-session --manifest claude-code\n"
        "  tarvale spaces fork my-session --name experiment --manifest claude-code\n"
        "  NAME=$(tarvale spaces fork my-session --manifest claude-code --detach)";
    // Only `fork` takes an argument, so only this branch sets the argument rule and the completion
    // of session ids.
    cmd->args = cli::RequireArg("id", kForkHelp);
    cmd->valid_args_function = completeSessionIDs(ctx);
    cmd->Flags().String(&flags->name, "name", "", "", "Name for the forked session (auto-generated if omitted)");
    cmd->Flags().String(&flags->manifest, "manifest", "", "", "Manifest ID to use for the forked session");
    cmd->Flags().Bool(&flags->mount, "mount", "", false,
                      "Mount the forked /workspace locally; unmounts when disconnected");
  } else {
    cmd = std::make_unique<cli::Command>(
        "new", "Create a new session and connect to it (or just provision it, with --detach)");
    cmd->example =
        "  tarvale spaces new --manifest claude-code\n"
        "  tarvale spaces new --manifest claude-code --mount\n"
        "  NAME=$(tarvale spaces new --manifest claude-code --detach)";
    cmd->Flags().String(&flags->name, "name", "", "", "Session name (auto-generated if omitted)");
    cmd->Flags().String(&flags->manifest, "manifest", "", "", "Manifest ID to use for the session");
    cmd->Flags().Bool(&flags->mount, "mount", "", false, "Mount session /workspace locally; unmounts when disconnected");
  }
  // Registered after the branches because the wording fits both commands; --name, --manifest and
  // --mount differ in their help text.
  cmd->Flags().Bool(&flags->detach, "detach", "d", false,
                    "Provision the session, then exit without connecting; prints its name on stdout");
  cmd->Flags().Bool(&flags->json, "json", "", false, "With --detach: print the session as JSON instead of its name");
  cmd->RegisterFlagCompletionFunc("manifest", completeManifestIDs(ctx));
  cmd->run = [&ctx, flags, fork](cli::Command&, const Args& args) {
    // args[0] may be read only for a fork, where RequireArg asks for it; `new` passes an empty
    // source.
    return runCreate(ctx, fork ? args[0] : "", *flags, fork);
  };
  return cmd;
}

Result<void> runSpacesList(const Context& ctx, bool json) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  // A failed ListSpaces is passed on as it is, for printListing to deal with. The five cells of a
  // row follow the order of the five headings.
  return printListing(ctx, (*client)->ListSpaces(), json,
                      {"spaces",
                       "No sessions yet — run 'tarvale spaces new' to create one.",
                       {"NAME", "ID", "STATE", "REASON", "CREATED"}},
                      [&ctx](const sdk::Space& s) -> Args {
                        return {truncate(s.Name, 28), shortID(s.ID), stateTag(ctx, s.State), stopReasonCell(ctx, s),
                                timeCell(s.CreatedAt)};
                      });
}

std::unique_ptr<cli::Command> newListCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>("list", "List sessions");
  cmd->aliases = {"ls"};
  cmd->example = "  tarvale spaces list";
  auto json = addJSONFlag(*cmd);
  // Captures the flag's holder and reads it when the command runs, after parsing.
  cmd->run = [&ctx, json](cli::Command&, const Args&) { return runSpacesList(ctx, *json); };
  return cmd;
}

// Without connect, resume waits until the session is ready and prints its name.
struct ResumeOptions {
  bool connect = false;
};

Result<void> runSpacesResume(const Context& ctx, const std::string& ref, const ResumeOptions& o) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  auto id = resolveSessionID(ctx, **client, ref);
  if (!id) return Fail(id.error());
  // Tested before ResumeSpace, so that no compute is started for a session the user could not then
  // reach.
  if (o.connect && !ctx.io.stdin_tty) {
    return Fail("cannot connect without a terminal — leave out --connect to resume the session and print its name");
  }
  if (auto r = (*client)->ResumeSpace(*id); !r) return Fail(Errorf("resume space: {}", r.error()));
  heading(ctx, "Restoring workspace", *id);
  // Both paths wait here, but the error differs: with --connect it says that connecting is
  // impossible, otherwise it names the session.
  bool ready = awaitProvision(ctx, **client, *id);
  if (o.connect) {
    if (!ready) return Fail("session did not become ready — cannot connect");
    return doConnect(ctx, **client, *id, "");
  }
  if (!ready) return Fail(Errorf("session {} did not become ready", shortID(*id)));
  // Only the id is known so far; the fetch supplies the name to print. If it fails the command
  // fails, although the session has been resumed.
  auto space = (*client)->GetSpace(*id);
  if (!space) return Fail(Errorf("get space: {}", space.error()));
  // The literal true holds because the case of a session that is not ready returned above.
  return reportDetached(ctx, ctx.io.Out(), *space, true);
}

}  // namespace

// Tests only that an sshfs program is found on the search path, not that it works or which version
// it is.
Result<void> checkSshfs() {
  if (!LookPath("sshfs").empty()) return {};
  return Fail("sshfs not found.\n\nInstall on Linux:\n  apt install sshfs\n  # or: yum install fuse-sshfs");
}

std::string defaultMountPath(const sdk::Space& space) {
  const char* home = std::getenv("HOME");
  // An unset HOME and an empty one are treated alike: the path then starts at the current
  // directory. With HOME=/home/user it begins /home/user/tarvale-mounts/.
  std::string base = home && *home ? home : ".";
  return base + "/tarvale-mounts/" + tunnel::MountName(space.Slug, space.ID);
}

// Resolves the argument to a session id, stops that space, then reports it; a failed step returns
// before the later ones.
std::unique_ptr<cli::Command> NewStopCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>("stop <id>", "Stop a session");
  cmd->example = "  tarvale spaces stop my-session";
  cmd->args = cli::RequireArg("id", kStopHelp);
  cmd->valid_args_function = completeSessionIDs(ctx);
  cmd->run = [&ctx](cli::Command&, const Args& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto id = resolveSessionID(ctx, **client, args[0]);
    if (!id) return Fail(id.error());
    if (auto r = (*client)->StopSpace(*id, "user"); !r) return Fail(Errorf("stop space: {}", r.error()));
    ctx.io.Success("Session stopped.");
    // Comes after the stop has succeeded, so a refresh can pick up the new state. Its outcome does
    // not affect the command.
    pokeDaemonRefresh(ctx);
    return {};
  };
  return cmd;
}

// Unlike `new`, which connects by default, resume connects only with --connect; the third example
// relies on that to capture the name.
std::unique_ptr<cli::Command> NewResumeCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>("resume <id>",
                                            "Resume a stopped session on fresh compute (restores the workspace)");
  cmd->example =
      "  tarvale spaces resume my-session\n"
      "  tarvale spaces resume my-session --connect\n"
      "  NAME=$(tarvale spaces resume my-session)";
  cmd->args = cli::RequireArg("id", kResumeHelp);
  cmd->valid_args_function = completeSessionIDs(ctx);
  auto o = std::make_shared<ResumeOptions>();
  cmd->Flags().Bool(&o->connect, "connect", "", false, "Connect to the session once it is ready");
  // The handler's share of the options keeps the target of --connect alive until the command runs.
  cmd->run = [&ctx, o](cli::Command&, const Args& args) { return runSpacesResume(ctx, args[0], *o); };
  return cmd;
}

std::unique_ptr<cli::Command> NewForkCmd(Context& ctx) { return newCreateCmd(ctx, true); }

// Each New...Cmd call builds a separate command, which the group takes over, so the same builder
// can also serve a top-level command.
std::unique_ptr<cli::Command> NewSpacesCmd(Context& ctx) {
  auto group = std::make_unique<cli::Command>("spaces", "Manage sessions");
  group->aliases = {"space"};
  group->AddCommand(newListCmd(ctx));
  group->AddCommand(newCreateCmd(ctx, false));
  group->AddCommand(NewConnectCmd(ctx));
  group->AddCommand(NewStopCmd(ctx));
  group->AddCommand(NewResumeCmd(ctx));
  group->AddCommand(NewForkCmd(ctx));
  group->AddCommand(NewMountCmd(ctx));
  group->AddCommand(NewProxyCmd(ctx));
  group->AddCommand(NewTrackCmd(ctx));
  group->AddCommand(NewUntrackCmd(ctx));
  addRemoteCommands(*group, ctx);
  return group;
}

}  // namespace tarvale::commands
