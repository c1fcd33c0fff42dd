// `spaces proxy`: the ProxyCommand that carries external SSH programs to a space.
#include "apps/cli/commands/common.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/terminal/proxy.h"
#include "libs/base/strings.h"
#include "libs/cli/args.h"

namespace tarvale::commands {

// Accepts host-style names as well as session IDs. "web.acme.tarvale" loses its suffix and, with
// exactly one dot left, is looked up as slug "web" in org "acme". "web.tarvale" becomes "web" and
// goes to resolveSessionID.
Result<std::string> resolveProxyTarget(const Context& ctx, api::Client& client, const std::string& raw) {
  std::string text(TrimSpace(raw));
  // 8 is the length of ".tarvale".
  if (text.size() >= 8 && HasSuffix(text, ".tarvale")) text.resize(text.size() - 8);
  size_t dot = text.find('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < text.size() &&
      text.find('.', dot + 1) == std::string::npos) {
    std::string slug = text.substr(0, dot), org = text.substr(dot + 1);
    auto spaces = client.ListSpaces();
    if (!spaces) return Fail(Errorf("list spaces: {}", spaces.error()));
    for (const auto& s : *spaces) {
      // Case is ignored on both parts, as it is in host names.
      if (ToLower(s.Slug) == ToLower(slug) && ToLower(s.OrgSlug) == ToLower(org)) return s.ID;
    }
    return Fail(Errorf("no space {} found in org {}", Quote(slug), Quote(org)));
  }
  return resolveSessionID(ctx, client, text);
}

std::unique_ptr<cli::Command> NewProxyCmd(Context& ctx) {
  auto cmd = std::make_unique<cli::Command>("proxy <id>", "SSH ProxyCommand bridge for a session");
  cmd->hidden = true;
  cmd->args = cli::RequireArg("id", "  <id>  Session ID, slug, or <slug>.<org-slug>.tarvale.");
  cmd->valid_args_function = completeSessionIDs(ctx);
  cmd->run = [&ctx](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    auto client = ctx.LoggedInClient();
    if (!client) return Fail(client.error());
    auto id = resolveProxyTarget(ctx, **client, args[0]);
    if (!id) return Fail(id.error());
    auto info = (*client)->ConnectSpace(*id);
    if (!info) return Fail(Errorf("get connect info: {}", info.error()));
    return terminal::Proxy(spacedial::GatewayURL(ctx.cfg, *info, *id), info->Token, ctx.cfg.Insecure);
  };
  return cmd;
}

}  // namespace tarvale::commands
