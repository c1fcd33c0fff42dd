// Credential values go straight from the prompt or file into the request body;
// they are never printed or kept.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/credentials.h"
#include "apps/cli/commands/listing.h"

#include "libs/api/client.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/ui/output.h"
#include "libs/base/atomic_file.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

using Args = std::vector<std::string>;

// Takes the name only, so the value cannot slip into the message; add and set both end here.
void savedLine(const Context& ctx, const std::string& name) { ctx.io.Success("Credential '" + name + "' saved."); }

Result<void> runCredentialsList(const Context& ctx, bool json) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  return printListing(ctx, (*client)->ListCredentials(), json,
                      {"credentials", "No credentials stored.", {"NAME", "TYPE", "ID", "CREATED"}},
                      [](const sdk::CredentialMeta& c) -> Args {
                        return {truncate(c.Name, 28), safe(c.Type), shortID(c.ID), timeCell(c.CreatedAt)};
                      });
}

struct CredentialsAddOptions {
  std::string file;
};

Result<void> runCredentialsAdd(const Context& ctx, const CredentialsAddOptions& o) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  auto name = ctx.io.Prompt("Credential name (e.g. anthropic-api):", false);
  if (!name) return Fail(name.error());
  auto type = ctx.io.Prompt("Type (e.g. api_key):", false);
  if (!type) return Fail(type.error());
  // The path is taken as typed: no "~" expansion, no trimming of the content.
  auto value = o.file.empty() ? ctx.io.Prompt("Value (hidden):", true) : ReadFile(o.file);
  if (!value) return Fail(o.file.empty() ? value.error() : Errorf("read file: {}", value.error()));
  if (auto r = (*client)->AddCredential(*name, "", *type, *value); !r) return Fail(Errorf("add credential: {}", r.error()));
  savedLine(ctx, *name);
  return {};
}

Result<void> runCredentialsSet(const Context& ctx, const std::string& name) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  // A script pipes the value in: nothing to prompt for.
  auto value = ctx.io.stdin_tty ? ctx.io.Prompt("Value (hidden):", true) : readPipedSecret(ctx, "credential value");
  if (!value) return Fail(value.error());
  if (auto r = (*client)->AddCredential(name, "", "oauth_token", *value); !r) {
    return Fail(Errorf("set credential: {}", r.error()));
  }
  savedLine(ctx, name);
  return {};
}

std::unique_ptr<cli::Command> newCredentialsListCmd(Context& ctx) {
  auto cmd = newCommand("list", "List stored credentials", "  tarvale credentials list");
  auto json = addJSONFlag(*cmd);
  cmd->run = [&ctx, json](cli::Command&, const Args&) { return runCredentialsList(ctx, *json); };
  return cmd;
}

std::unique_ptr<cli::Command> newCredentialsAddCmd(Context& ctx) {
  auto cmd = newCommand("add", "Store a credential interactively",
                        "  tarvale credentials add\n  tarvale credentials add --file ~/.kube/config");
  auto o = std::make_shared<CredentialsAddOptions>();
  cmd->Flags().String(&o->file, "file", "", "", "Read credential value from a file (e.g. --file ~/.kube/config)");
  cmd->run = [&ctx, o](cli::Command&, const Args&) { return runCredentialsAdd(ctx, *o); };
  return cmd;
}

std::unique_ptr<cli::Command> newCredentialsSetCmd(Context& ctx) {
  auto cmd = newCommand("set <name>", "Create or update a credential value",
                        "  tarvale credentials set anthropic-api\n  tarvale credentials set github-token");
  cmd->long_help =
      "Create or update a credential value. The value is asked for on a terminal;\n"
      "otherwise it is read from standard input (printenv TOKEN | tarvale credentials set github-token).";
  cmd->args = cli::RequireArg("name",
                              "  <name>  Credential name (e.g. anthropic-api, github-token).\n"
                              "          Run 'tarvale credentials list' to see existing credentials.");
  cmd->run = [&ctx](cli::Command&, const Args& args) { return runCredentialsSet(ctx, args[0]); };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewCredentialsCmd(Context& ctx) {
  auto group = std::make_unique<cli::Command>("credentials", "Manage stored credentials");
  group->AddCommand(newCredentialsListCmd(ctx));
  group->AddCommand(newCredentialsAddCmd(ctx));
  group->AddCommand(newCredentialsSetCmd(ctx));
  return group;
}

}  // namespace tarvale::commands
