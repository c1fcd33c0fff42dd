// Credential values go straight from the prompt or file into the request body;
// they are never printed or kept.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/json_output.h"
#include "apps/cli/commands/credentials.h"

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

}  // namespace

// Builds the list, add and set subcommands. Each one gets its client through LoggedInClient first,
// so a user who is not logged in is told so before being asked for any input.
std::unique_ptr<cli::Command> NewCredentialsCmd(Context& ctx) {
  auto group = std::make_unique<cli::Command>("credentials", "Manage stored credentials");

  auto list = newCommand("list", "List stored credentials", "  tarvale credentials list");
  auto list_json = addJSONFlag(*list);
  list->run = [&ctx, list_json](cli::Command&, const Args&) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto creds = (*client)->ListCredentials();
    if (!creds) return Fail(Errorf("list credentials: {}", creds.error()));
    // JSON is handled before the empty check, so a script gets an empty array and not the sentence
    // meant for people.
    if (*list_json) {
      printJSON(ctx, jsonArray(*creds));
      return {};
    }
    if (creds->empty()) {
      ctx.io.EmptyMsg("No credentials stored.");
      return {};
    }
    auto table = ui::NewTable({"NAME", "TYPE", "ID", "CREATED"});
    // The name is cut to 28 to keep the table narrow, and the ID is shown in its short form; the
    // JSON output is the way to the full values.
    for (const auto& c : *creds) table.AddRow({truncate(c.Name, 28), safe(c.Type), shortID(c.ID), timeCell(c.CreatedAt)});
    ctx.io.PrintTable(table);
    return {};
  };
  group->AddCommand(std::move(list));

  // Shared with the run callback, because the flag parser fills it after this function has
  // returned.
  auto file = std::make_shared<std::string>();
  auto add = newCommand("add", "Store a credential interactively",
                    "  tarvale credentials add\n  tarvale credentials add --file ~/.kube/config");
  add->Flags().String(file.get(), "file", "", "", "Read credential value from a file (e.g. --file ~/.kube/config)");
  add->run = [&ctx, file](cli::Command&, const Args&) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    // Name and type are shown while typed; only the value prompt passes true to hide its input.
    auto name = ctx.io.Prompt("Credential name (e.g. anthropic-api):", false);
    if (!name) return Fail(name.error());
    auto type = ctx.io.Prompt("Type (e.g. api_key):", false);
    if (!type) return Fail(type.error());
    // The path is taken as typed: no "~" expansion, no trimming of the content.
    auto value = file->empty() ? ctx.io.Prompt("Value (hidden):", true) : ReadFile(*file);
    // The same result carries either a prompt error or a file error, so the prefix is added only
    // when a path was given.
    if (!value) return Fail(file->empty() ? value.error() : Errorf("read file: {}", value.error()));
    if (auto r = (*client)->AddCredential(*name, "", *type, *value); !r) {
      return Fail(Errorf("add credential: {}", r.error()));
    }
    savedLine(ctx, *name);
    return {};
  };
  group->AddCommand(std::move(add));

  auto set = newCommand("set <name>", "Create or update a credential value",
                    "  tarvale credentials set anthropic-api\n  tarvale credentials set github-token");
  set->long_help =
      "Create or update a credential value. The value is asked for on a terminal;\n"
      "otherwise it is read from standard input (printenv TOKEN | tarvale credentials set github-token).";
  set->args = cli::RequireArg("name",
                              "  <name>  Credential name (e.g. anthropic-api, github-token).\n"
                              "          Run 'tarvale credentials list' to see existing credentials.");
  set->run = [&ctx](cli::Command&, const Args& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    // A script pipes the value in: nothing to prompt for.
    auto value = ctx.io.stdin_tty ? ctx.io.Prompt("Value (hidden):", true) : readPipedSecret(ctx, "credential value");
    if (!value) return Fail(value.error());
    // Uses the same call as add, but with a fixed type, since set asks for nothing except the
    // value. A credential that needs another type has to go through add.
    if (auto r = (*client)->AddCredential(args[0], "", "oauth_token", *value); !r) {
      return Fail(Errorf("set credential: {}", r.error()));
    }
    savedLine(ctx, args[0]);
    return {};
  };
  group->AddCommand(std::move(set));
  return group;
}

}  // namespace tarvale::commands
