/*
 * Speaks HTTP to the daemon over its Unix socket, one request for each call. The public methods
 * choose a path and a payload; Impl builds the request, runs it through a Transport and turns an
 * unexpected status into an error. Reads go through Get and GetList, which accept only 200;
 * changes go through Send, which also accepts 201 and 204. TakeKey stands apart, with its own
 * Transport and much shorter limits.
 */
#include "libs/daemonclient/client.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "libs/api/transport.h"
#include "libs/config/layout.h"
#include "libs/base/strings.h"
#include "libs/sdk/json.h"

namespace tarvale::daemonclient {
namespace {

// The host only completes the URL; each request names the socket to connect to in unix_socket.
constexpr const char* kBaseURL = "http://daemon";
constexpr auto kTimeout = std::chrono::seconds(5);
constexpr long kConnectTimeoutMs = 2000;
constexpr auto kQuickTimeout = std::chrono::milliseconds(100);

// The daemon's {"error": …} text, or what is known of an unexplained status.
Error daemonError(const api::Reply& reply, const std::string& path) {
  auto body = sdk::Parse(reply.body);
  if (body && body->is_object()) {
    auto it = body->find("error");
    // A missing, non-string or empty error field falls through to the status text, as does a body
    // that is not JSON.
    if (it != body->end() && it->is_string() && !it->get<std::string>().empty()) {
      return Error(ShortenPeerText(it->get<std::string>()));
    }
  }
  return Errorf("daemon: unexpected status {} for {}", reply.status, path);
}

}  // namespace

std::string DefaultSocketPath() { return config::UserLayoutOrEmpty().DaemonSocket; }

struct Client::Impl {
  // The time-out is fixed when a Transport is built, hence the second one for TakeKey.
  explicit Impl(std::string path) : socket(std::move(path)), transport(false, kTimeout), quick(false, kQuickTimeout) {}
  std::string socket;
  api::Transport transport;
  api::Transport quick;  // for what is worth having only at once

  // A POST without a body sends "null".
  Result<api::Reply> Exchange(const std::string& method, const std::string& path, std::string body = "null") {
    api::Request req;
    req.method = method;
    req.url = kBaseURL + path;
    req.unix_socket = socket;
    req.connect_timeout_ms = kConnectTimeoutMs;
    // The default body is dropped for GET and DELETE.
    if (method == "POST") {
      req.body = std::move(body);
      req.has_body = true;
      req.content_type = "application/json";
    }
    return transport.Exchange(req);
  }

  template <typename T>
  Result<T> Get(const std::string& path) {
    auto reply = Exchange("GET", path);
    if (!reply) return Fail(reply.error());
    if (reply->status != 200) return Fail(daemonError(*reply, path));
    return sdk::Decode<T>(reply->body);
  }

  template <typename T>
  Result<std::vector<T>> GetList(const std::string& path) {
    auto reply = Exchange("GET", path);
    if (!reply) return Fail(reply.error());
    if (reply->status != 200) return Fail(daemonError(*reply, path));
    return sdk::DecodeList<T>(reply->body);
  }

  // Returns the reply undecoded: CreateTunnel reads a record from it, the other callers need only
  // its success.
  Result<api::Reply> Send(const std::string& method, const std::string& path, std::string body = "null") {
    auto reply = Exchange(method, path, std::move(body));
    if (!reply) return Fail(reply.error());
    if (reply->status != 200 && reply->status != 201 && reply->status != 204) {
      return Fail(daemonError(*reply, path));
    }
    return reply;
  }

  Result<void> Post(const std::string& path, std::string body = "null") {
    auto reply = Send("POST", path, std::move(body));
    if (!reply) return Fail(reply.error());
    return {};
  }
};

// The path is resolved once, here: a later change of HOME or of the socket variable does not move
// an existing client.
Client::Client() : Client(DefaultSocketPath()) {}
Client::Client(std::string socket_path) : impl_(std::make_unique<Impl>(std::move(socket_path))) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
Client::~Client() = default;
const std::string& Client::SocketPath() const { return impl_->socket; }

Result<Status> Client::GetStatus() { return impl_->Get<Status>("/status"); }
Result<std::vector<sdk::daemon::TrackedSession>> Client::ListSessions() {
  return impl_->GetList<sdk::daemon::TrackedSession>("/sessions");
}
Result<std::vector<sdk::daemon::TunnelEntry>> Client::ListTunnels() {
  return impl_->GetList<sdk::daemon::TunnelEntry>("/tunnels");
}
Result<std::vector<sdk::daemon::MountEntry>> Client::ListMounts() {
  return impl_->GetList<sdk::daemon::MountEntry>("/mounts");
}
Result<void> Client::Reload() { return impl_->Post("/reload"); }

// Builds its own request, as Exchange would use the 5 s transport and the 2000 ms connect limit.
Result<std::string> Client::TakeKey() {
  api::Request req;
  req.method = "POST";
  req.url = std::string(kBaseURL) + "/ssh-keys/take";
  req.unix_socket = impl_->socket;
  // At most 20 ms of the 100 ms that the whole exchange may take.
  req.connect_timeout_ms = 20;
  req.body = "null";
  req.has_body = true;
  req.content_type = "application/json";
  auto reply = impl_->quick.Exchange(req);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) return Fail(daemonError(*reply, "/ssh-keys/take"));
  auto body = sdk::Parse(reply->body);
  // Wipes the raw reply, which holds the key text, before the checks below, so that a reply of the
  // wrong shape is wiped too. A plain memset could be optimised away here.
  OPENSSL_cleanse(reply->body.data(), reply->body.size());
  // contains is asked first because operator[] on a mutable json object inserts a missing key as
  // null.
  if (!body || !body->is_object() || !body->contains("private_key") || !(*body)["private_key"].is_string()) {
    return Fail(Error("daemon: no key in the reply"));
  }
  return (*body)["private_key"].get<std::string>();
}
Result<sdk::daemon::SSHConfigStatus> Client::SSHConfigStatus() {
  return impl_->Get<sdk::daemon::SSHConfigStatus>("/ssh-config/status");
}
Result<void> Client::SSHConfigRefresh() { return impl_->Post("/ssh-config/refresh"); }
Result<void> Client::SSHConfigInstall() { return impl_->Post("/ssh-config/install"); }
Result<void> Client::SSHConfigUninstall() { return impl_->Post("/ssh-config/uninstall"); }

Result<void> Client::TrackSession(const std::string& space_id, bool auto_forward) {
  // The id is escaped so that a character such as / in it cannot change the path.
  return impl_->Post("/sessions/" + PathEscape(space_id) + "/track",
                     sdk::Marshal(sdk::daemon::ToJson(sdk::daemon::TrackRequest{auto_forward})));
}

Result<void> Client::UntrackSession(const std::string& space_id) {
  auto reply = impl_->Send("DELETE", "/sessions/" + PathEscape(space_id) + "/track");
  if (!reply) return Fail(reply.error());
  return {};
}

Result<sdk::daemon::TunnelRecord> Client::CreateTunnel(const sdk::daemon::CreateTunnelRequest& request) {
  // The trailing slash belongs to this path; ListTunnels asks for /tunnels without it.
  auto reply = impl_->Send("POST", "/tunnels/", sdk::Marshal(sdk::daemon::ToJson(request)));
  if (!reply) return Fail(reply.error());
  return sdk::Decode<sdk::daemon::TunnelRecord>(reply->body);
}

Result<void> Client::DeleteTunnel(const std::string& tunnel_id) {
  auto reply = impl_->Send("DELETE", "/tunnels/" + PathEscape(tunnel_id));
  if (!reply) return Fail(reply.error());
  return {};
}

}  // namespace tarvale::daemonclient
