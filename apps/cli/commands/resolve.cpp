// Turning what the user typed into space, manifest and volume ids.
#include <algorithm>

#include "apps/cli/commands/format.h"
#include "apps/cli/commands/match.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "libs/base/strings.h"

namespace tarvale::commands {

// Tests the shape and not the content: 36 characters with four hyphens anywhere among them, the
// length and hyphen count of a UUID in text form. The resolvers use it to skip the list request,
// so whether such an id exists is left to the request that later uses it.
bool isFullID(std::string_view text) {
  return text.size() == 36 && std::count(text.begin(), text.end(), '-') == 4;
}

Result<std::string> resolveSessionID(const Context& ctx, api::Client& client, const std::string& raw) {
  std::string text(TrimSpace(raw));
  if (isFullID(text)) return text;
  auto spaces = client.ListSpaces();
  if (!spaces) return Fail(Errorf("list spaces: {}", spaces.error()));
  // An exact match wins even when there are other candidates. Without one, the number of
  // candidates decides: none fails, one is taken, and more print the table below.
  auto [exact, candidates] = matchReference(*spaces, text);
  if (exact) return exact->ID;
  if (candidates.empty()) return Fail(Errorf("no session found matching {}", Quote(text)));
  if (candidates.size() == 1) return candidates[0]->ID;
  // The table goes to the error stream so that a caller capturing standard output, as in
  // NAME=$(...), does not get it mixed with the result.
  ctx.io.Err() << fmt::format("\n  {} matches multiple sessions — be more specific:\n\n", Quote(text));
  auto table = ui::NewTable({"ID", "NAME", "STATE"});
  for (const auto* s : candidates) table.AddRow({safe(s->ID), truncate(s->Name, 28), stateTag(ctx, s->State)});
  ctx.io.Err() << table.Render(ctx.io.profile) << "\n";
  ctx.io.Err().flush();
  return Fail(Errorf("{} is ambiguous ({} matches)", Quote(text), candidates.size()));
}

// Decides as resolveSessionID does, but takes no Context and so has no stream for a table: an
// ambiguous text yields just the error.
Result<std::string> resolveManifestID(api::Client& client, const std::string& text) {
  if (isFullID(text)) return text;
  auto manifests = client.ListManifests();
  if (!manifests) return Fail(Errorf("list manifests: {}", manifests.error()));
  auto [exact, candidates] = matchReference(*manifests, text);
  if (exact) return exact->ID;
  if (candidates.size() == 1) return candidates[0]->ID;
  if (candidates.empty()) return Fail(Errorf("no manifest found matching {}", Quote(text)));
  return Fail(Errorf("{} matches multiple manifests — be more specific", Quote(text)));
}

Result<std::string> resolveForkVolumeID(const Context& ctx, api::Client& client, const std::string& raw) {
  std::string text(TrimSpace(raw));
  auto id = resolveSessionID(ctx, client, text);
  if (!id) return text;  // a raw space-volume id passes through
  auto space = client.GetSpace(*id);
  if (!space) return Fail(Errorf("get space: {}", space.error()));
  // The volume id is optional and may also be present but empty; both count as having nothing to
  // clone.
  if (space->SpaceVolumeID && !space->SpaceVolumeID->empty()) return *space->SpaceVolumeID;
  return Fail(Errorf("session {} has no space volume to fork — space persistence may be disabled for this org",
                     Quote(space->Name)));
}

namespace {

// Candidates from one listing of the service: nothing but an error directive
// when it fails, never files.
template <typename T, typename Candidate>
cli::Completions completeFrom(const Result<std::vector<T>>& items, Candidate candidate) {
  cli::Completions out;
  out.directive = cli::kCompNoFileComp;
  if (!items) {
    out.directive = cli::kCompError;
    return out;
  }
  for (const auto& item : *items) out.candidates.push_back(candidate(item));
  return out;
}

}  // namespace

cli::CompletionFunc completeSessionIDs(Context& ctx) {
  return [&ctx](cli::Command&, const std::vector<std::string>& args, std::string_view) {
    if (!args.empty()) {
      cli::Completions none;
      none.directive = cli::kCompNoFileComp;
      return none;
    }
    return completeFrom(ctx.APIClient()->ListSpaces(),
                        [](const sdk::Space& s) { return cli::Candidate{s.Slug, s.State}; });
  };
}

cli::CompletionFunc completeManifestIDs(Context& ctx) {
  return [&ctx](cli::Command&, const std::vector<std::string>&, std::string_view) {
    return completeFrom(ctx.APIClient()->ListManifests(),
                        [](const auto& m) { return cli::Candidate{m.ID, m.Name}; });
  };
}

}  // namespace tarvale::commands
