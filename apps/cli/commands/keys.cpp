#include "apps/cli/commands/keys.h"

#include <sys/stat.h>

#include <cstdlib>

#include "libs/daemonclient/client.h"
#include "libs/share/protocol.h"
#include "libs/spacedial/dial.h"

namespace tarvale::commands {

bool SharingOff() {
  const char* v = std::getenv("TARVALE_NO_SHARING");
  return v && *v;
}

std::shared_ptr<tunnel::PendingKey> ConnectionKey(const Context& ctx) {
  if (!SharingOff() && ctx.newDaemonClient) {
    if (auto daemon = ctx.DaemonClient()) {
      if (auto key = daemon->TakeKey()) return std::make_shared<tunnel::PendingKey>(std::move(*key));
    }
  }
  return std::make_shared<tunnel::PendingKey>();
}

namespace {

// The daemon connects with the stored sign-in: only a command that uses it
// (not a token of its own, from --token or TARVALE_TOKEN) may borrow them.
bool SignedInAsStored(const Context& ctx) {
  return !ctx.own_token && ctx.cfg.User && !ctx.cfg.User->ID.empty() && !ctx.cfg.Token.empty();
}

}  // namespace

SpaceLinker::SpaceLinker(const Context& ctx, bool direct) : ctx_(ctx) {
  if (!direct && !SharingOff() && ctx.newDaemonClient) {
    if (auto daemon = ctx.DaemonClient()) {
      share_socket_ = share::SocketFor(daemon->SocketPath());
      struct stat st {};
      share_ = ::stat(share_socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && SignedInAsStored(ctx);
    }
  }
  // A key is needed only without the shared connection.
  if (!share_) key_ = direct ? std::make_shared<tunnel::PendingKey>() : ConnectionKey(ctx);
}

Result<SpaceLink> SpaceLinker::Link(api::Client& client, const std::string& space_id) {
  SpaceLink link;
  if (share_) {
    std::string api_url = ctx_.cfg.APIURL.empty() ? config::kDefaultAPIURL : ctx_.cfg.APIURL;
    if (auto shared = share::SharedSessions::Connect({share_socket_, api_url, space_id, ctx_.cfg.User->ID, ctx_.cfg.Insecure})) {
      link.shared_ = std::move(*shared);
      return link;
    }
    // Whatever went wrong on the daemon's side, the command connects by itself.
    key_ = ConnectionKey(ctx_);
  }
  auto conn = spacedial::dialSpace(ctx_.cfg, client, space_id, key_);
  if (!conn) return Fail(conn.error());
  link.own_ = std::move(*conn);
  return link;
}

}  // namespace tarvale::commands
