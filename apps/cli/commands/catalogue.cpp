// What the catalogue commands share: reference resolution, the patch and tag
// renderers, and the integrations list.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/catalogue.h"
#include "apps/cli/commands/listing.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "apps/cli/commands/format.h"
#include "apps/cli/commands/match.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/cli/args.h"
#include "libs/base/strings.h"
#include "libs/sdk/json.h"

namespace tarvale::commands {
namespace {

constexpr ui::Style kPlainSuccess{false, true, ui::kSuccessColor};
constexpr ui::Style kPlainError{false, true, ui::kErrorColor};
constexpr ui::Style kPlainWarn{false, true, ui::kWarnColor};

// The words resolveByList puts into its errors. The struct holds pointers and copies no text, so
// give it string literals.
struct Nouns {
  const char* singular;  // "skill"
  const char* plural;    // "skills"
  const char* not_found_hint;
};

// Turns what the user typed into an ID for any item type that has an ID and that matchReference
// accepts. `list` is a callable, not a finished list, so that the request is made only when it is
// needed.
template <typename T, typename ListFn>
Result<std::string> resolveByList(const std::string& raw, ListFn list, const Nouns& nouns) {
  std::string ref(TrimSpace(raw));
  // A full ID is returned without a request, so success here does not prove that the item exists;
  // the caller's own request has to show that.
  if (isFullID(ref)) return ref;
  Result<std::vector<T>> items = list();
  if (!items) return Fail(Errorf("list {}: {}", nouns.plural, items.error()));
  // The matches are pointers into `items`, so the ID is copied out before the list goes away. An
  // exact match is taken before the candidates are counted: with "web" and "web-2" in the list,
  // "web" is not ambiguous.
  auto [exact, candidates] = matchReference(*items, ref);
  if (exact) return exact->ID;
  if (candidates.size() == 1) return candidates[0]->ID;
  if (candidates.empty()) {
    return Fail(Errorf("no {} found matching {}\n\n{}", nouns.singular, Quote(ref), nouns.not_found_hint));
  }
  return Fail(Errorf("{} matches multiple {} — be more specific", Quote(ref), nouns.plural));
}

// Go decodes an arbitrary object's numbers as floats, so 1.0 reads back as 1.
void integralFloatsToIntegers(nlohmann::json& j) {
  // Walks objects and arrays down to their values and changes them in place. 1.0 becomes 1, while
  // 1.5 stays a float.
  if (j.is_structured()) {
    for (auto& child : j) integralFloatsToIntegers(child);
  } else if (j.is_number_float()) {
    double v = j.get<double>();
    // The limit is 2^53: below it a double holds every whole number exactly and the cast to
    // int64_t cannot overflow. Larger values stay floats.
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
      j = static_cast<int64_t>(v);
    }
  }
}

// The patch as an object with sorted keys; nothing when absent or not an object.
std::optional<nlohmann::json> patchObject(const sdk::RawJSON& patch) {
  if (patch.Empty()) return std::nullopt;
  // Parsing runs without exceptions, so broken text gives a discarded value and fails the object
  // test, just as null or an array does. The sorted keys come from nlohmann::json, which keeps
  // objects in a std::map.
  auto j = nlohmann::json::parse(patch.text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Compares the exact word, case included. Any word other than the two is shown in the warning
// colour and goes through safe(), as it can be any text.
std::string tag(const Context& ctx, std::string_view word, std::string_view bad, std::string_view good) {
  if (word == bad) return ctx.io.Paint(ui::ErrorStyle, word);
  if (word == good) return ctx.io.Paint(ui::SuccessStyle, word);
  return ctx.io.Paint(kPlainWarn, safe(word));
}

// Converts to local time first, then keeps the first 16 characters of the formatted text.
std::string shortDateTime(const Time& t) { return FormatDateTime(t.Local()).substr(0, 16); }

}  // namespace

Result<std::string> resolveSkillID(api::Client& client, const std::string& text) {
  return resolveByList<api::Skill>(
      text, [&] { return client.ListSkills(); },
      {"skill", "skills", "Run 'tarvale skills list' to see available skills"});
}

Result<std::string> resolveToolPolicyID(api::Client& client, const std::string& text) {
  return resolveByList<sdk::ToolPolicy>(
      text, [&] { return client.ListToolPolicies(); },
      {"tool policy", "tool policies", "Run 'tarvale tool-policies list' to see available policies"});
}

// Returns the whole profile, not just its ID, so a full ID needs a request here, unlike in
// resolveByList. Both routes end with the same kind of value.
Result<api::NetworkProfile> resolveNetProfileID(const Context& ctx, api::Client& client, const std::string& text) {
  std::string ref(TrimSpace(text));
  if (isFullID(ref)) {
    auto profile = client.GetNetworkProfile(ref);
    if (!profile) return Fail(Errorf("network profile not found: {}", Quote(ref)));
    return *profile;
  }
  auto profiles = client.ListNetworkProfiles();
  if (!profiles) return Fail(Errorf("list network profiles: {}", profiles.error()));
  auto [exact, candidates] = matchReference(*profiles, ref);
  if (exact) return *exact;
  // The candidates point into `profiles`, so the profile is copied into the result.
  if (candidates.size() == 1) return *candidates[0];
  if (candidates.empty()) {
    return Fail(Errorf("no network profile found matching {}\n\nRun 'tarvale network-profiles list' to see available profiles",
                       Quote(ref)));
  }
  // Several matches are listed with their IDs so the user can pick one. The command still fails
  // afterwards, and the error carries the number of matches.
  ctx.io.Out() << fmt::format("\n  {} matches multiple profiles — be more specific:\n\n", Quote(ref));
  auto table = ui::NewTable({"ID", "NAME"});
  for (const auto* p : candidates) table.AddRow({shortID(p->ID), safe(p->Name)});
  ctx.io.PrintTable(table);
  return Fail(Errorf("{} is ambiguous ({} matches)", Quote(ref), candidates.size()));
}

std::string patchSummary(const Context& ctx, const sdk::RawJSON& patch) {
  auto obj = patchObject(patch);
  // Counts top-level keys only: {"a": {"b": 1, "c": 2}} is "1 field". A patch that is not an
  // object counts as empty.
  size_t n = obj ? obj->size() : 0;
  if (n == 0) return ctx.io.Paint(ui::DimStyle, "—");
  if (n == 1) return "1 field";
  return fmt::format("{} fields", n);
}

std::string patchText(const sdk::RawJSON& patch) {
  auto obj = patchObject(patch);
  if (!obj || obj->empty()) return "";
  // Must come before the text is made, or a whole number sent as 1.0 would not be printed as 1.
  integralFloatsToIntegers(*obj);
  return sdk::MarshalIndent(sdk::Json(*obj), 2);
}

std::string actionTag(const Context& ctx, std::string_view action) { return tag(ctx, action, "deny", "allow"); }

std::string toolModeTag(const Context& ctx, std::string_view mode) { return tag(ctx, mode, "deny", "allow_only"); }

namespace {

Result<void> runIntegrations(const Context& ctx, bool json) {
  auto client = ctx.LoggedInClient();
  if (!client) return Fail(client.error());
  // The result of the request is handed on unopened, error included, and the lambda is called to
  // turn one integration into a table row.
  return printListing(ctx, (*client)->ListIntegrations(), json,
                      {"integrations", "No integrations available.", {"NAME", "DISPLAY NAME", "STATUS", "CONNECTED AT"}},
                      [&ctx](const sdk::Integration& i) -> std::vector<std::string> {
                        std::string status = i.Connected ? ctx.io.Paint(kPlainSuccess, "● connected")
                                                         : ctx.io.Paint(kPlainError, "○ disconnected");
                        // A time is shown only for a live connection. A disconnected integration
                        // gets "-" even if it still carries a time.
                        std::string at = i.Connected && i.ConnectedAt ? shortDateTime(*i.ConnectedAt) : "-";
                        return {truncate(i.Name, 20), truncate(i.DisplayName, 28), status, at};
                      });
}

}  // namespace

std::unique_ptr<cli::Command> newCatalogueGroup(Context& ctx, CatalogueGroup spec) {
  using Args = std::vector<std::string>;
  auto group = newCommand(spec.name, spec.short_help);
  group->aliases = spec.aliases;

  auto list = newCommand("list", spec.list_short, spec.list_example);
  auto list_json = addJSONFlag(*list);
  // `spec` ends with this function, so the run function is copied into the lambda. The JSON flag
  // is shared and read only when the command runs, after parsing has set it. ctx is held by
  // reference and must outlive the command.
  list->run = [&ctx, run = spec.list, list_json](cli::Command&, const Args&) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    return run(ctx, **client, *list_json);
  };
  group->AddCommand(std::move(list));

  auto get = newCommand("get <id>", spec.get_short, spec.get_example);
  get->args = cli::RequireArg("id", spec.get_arg_help);
  auto get_json = addJSONFlag(*get);
  // Same pattern as `list`, with the user's reference passed on as typed: resolving it is left to
  // the group's own function. RequireArg guards the read of args[0].
  get->run = [&ctx, run = spec.get, get_json](cli::Command&, const Args& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    return run(ctx, **client, args[0], *get_json);
  };
  group->AddCommand(std::move(get));
  return group;
}

std::unique_ptr<cli::Command> NewIntegrationsCmd(Context& ctx) {
  auto cmd = newCommand("integrations", "List available integrations and their connection status",
                        "  tarvale integrations");
  auto json = addJSONFlag(*cmd);
  cmd->run = [&ctx, json](cli::Command&, const std::vector<std::string>&) { return runIntegrations(ctx, *json); };
  return cmd;
}

}  // namespace tarvale::commands
