/*
 * Sets up the state that the request handlers share and takes HTTP requests through a common front
 * step to the router. Serve locks the service mutex to log a request and answer forced statuses,
 * then lets it go before routing, because wrapped handlers lock it again. Authed and InOrg are
 * those wrappers: they lock, turn the bearer token into a Caller and run the handler with the lock
 * still held. Changed wakes the waiting streams, and Shutdown uses it to make them notice the
 * stop.
 */
#include "tools/devserver/server.h"
#include "tools/devserver/listening.h"

#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "libs/base/strings.h"
#include "tools/devserver/service.h"

namespace tarvale::devserver {

Service::Service(Options opts) : options(std::move(opts)), scheduler(mu, [this] { Changed(); }) {
  state.scenario.token_ttl_seconds = options.token_ttl_seconds;
  state.scenario.gateway_delay_ms = options.gateway_delay_ms;
  data_dir = options.data_dir;
  if (data_dir.empty()) {
    // mkdtemp replaces the X characters in place, so it needs a writable string. When it fails,
    // data_dir stays empty, which the destructor tests for.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvale-devserver-XXXXXX").string();
    if (mkdtemp(tmpl.data())) {
      data_dir = tmpl;
      own_data_dir = true;
    }
  }
}

Service::~Service() {
  // Processes are ended before their directory goes. Only a directory made here is removed; one
  // given in the options stays. Errors land in ec, since a destructor must not throw.
  if (!data_dir.empty()) EndSpaceProcesses(data_dir + "/");
  std::error_code ec;
  if (own_data_dir) std::filesystem::remove_all(data_dir, ec);
}

void Service::Changed() {
  ++changes;
  changed.notify_all();
}

std::optional<Caller> Authenticate(Service& svc, const net::HttpRequest& req,
                                   net::ResponseWriter& w) {
  std::string auth = req.Header("Authorization");
  if (!HasPrefix(auth, "Bearer ") || auth.size() == 7) {
    net::WriteError(w, 401, "missing bearer token");
    return std::nullopt;
  }
  auto claims = svc.signer.Verify(auth.substr(7), "access", Time::Now().unix_seconds);
  if (!claims) {
    net::WriteError(w, 401, claims.error().Message());
    return std::nullopt;
  }
  if (!svc.state.FindUser(claims->sub)) {
    net::WriteError(w, 401, "unknown user");
    return std::nullopt;
  }
  // Leaving or deleting an organisation ends the access of its tokens at once.
  if (!claims->org.empty() && svc.state.RoleIn(claims->sub, claims->org).empty()) {
    net::WriteError(w, 401, "no access to this organization");
    return std::nullopt;
  }
  // org_id may be empty here, because a token without an organisation skips the membership check;
  // InOrg turns such callers away.
  return Caller{claims->sub, claims->org};
}

net::Handler Authed(Service& svc, AuthedHandler h) {
  return [&svc, h = std::move(h)](net::HttpRequest& req, net::ResponseWriter& w) {
    // The lock lasts until h returns, so h may use pointers into the state but must not lock mu
    // again: std::mutex is not recursive.
    std::lock_guard lock(svc.mu);
    if (auto caller = Authenticate(svc, req, w)) h(req, w, *caller);
  };
}

net::Handler InOrg(Service& svc, AuthedHandler h) {
  return Authed(svc,
                [h = std::move(h)](net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
                  if (c.org_id.empty()) return net::WriteError(w, 403, "no active organization");
                  h(req, w, c);
                });
}

std::optional<sdk::Json> ParseBody(const net::HttpRequest& req, net::ResponseWriter& w) {
  auto j = sdk::Parse(req.body);
  if (!j) {
    net::WriteError(w, 400, "invalid request body: " + j.error().Message());
    return std::nullopt;
  }
  return std::move(*j);
}

void ReplyJSON(net::ResponseWriter& w, int status, const sdk::Json& body) {
  net::WriteJSON(w, status, sdk::Marshal(body));
}

namespace {
std::string Host(const net::HttpRequest& req) {
  std::string host = req.Header("Host");
  return host.empty() ? "127.0.0.1" : host;
}
}  // namespace

bool RequireUp(const SpaceRec& s, net::ResponseWriter& w) {
  if (s.info.State == "ready" || s.info.State == "running") return true;
  net::WriteError(w, 409, "session is not running (state: " + s.info.State + ")");
  return false;
}

std::string WebSocketBase(const Service& svc, const net::HttpRequest& req) {
  return (svc.options.tls ? "wss://" : "ws://") + Host(req);
}

std::string HTTPBase(const Service& svc, const net::HttpRequest& req) {
  return (svc.options.tls ? "https://" : "http://") + Host(req);
}

DevServer::DevServer(Options options) : svc_(std::make_unique<Service>(std::move(options))) {
  Service& svc = *svc_;
  router_.Handle("GET", "/api/version", [&svc](net::HttpRequest&, net::ResponseWriter& w) {
    sdk::Json reply = {{"version", svc.options.version}};
    // With the default options the reply holds version "dev" and serverApi 1; zero or less leaves
    // serverApi out.
    if (svc.options.server_api > 0) reply["serverApi"] = svc.options.server_api;
    ReplyJSON(w, 200, reply);
  });
  RegisterAuth(router_, svc);
  RegisterLoginPage(router_, svc);
  RegisterOrgs(router_, svc);
  RegisterSpaces(router_, svc);
  RegisterRuns(router_, svc);
  RegisterDeputies(router_, svc);
  RegisterCatalogue(router_, svc);
  RegisterGateway(router_, svc);
  RegisterDownloads(router_, svc);
  if (svc.options.control) RegisterControl(router_, svc);
}

DevServer::~DevServer() {
  // Shutdown has released mu by the time Stop joins the thread. Joining with mu held could
  // deadlock, as jobs run under mu.
  Shutdown();
  svc_->scheduler.Stop();
}

void DevServer::Shutdown() {
  std::lock_guard lock(svc_->mu);
  svc_->stopping = true;
  svc_->Changed();
}

Result<void> DevServer::LoadFixture(const std::string& json_text) {
  std::lock_guard lock(svc_->mu);
  // The qualified name picks the free function; a bare LoadFixture would find this member.
  return devserver::LoadFixture(*svc_, json_text);
}

void DevServer::Serve(net::HttpRequest& req, net::ResponseWriter& w) {
  // The controls skip the log and the forced statuses, so a test can still reach them whatever it
  // has forced.
  if (!HasPrefix(req.path, "/_dev/")) {
    std::lock_guard lock(svc_->mu);
    auto& st = svc_->state;
    // Only the controls read the log: without them it would just grow.
    if (svc_->options.control) {
      // Downloads are told apart by their query: it is kept.
      st.requests.push_back({req.method, HasPrefix(req.path, "/downloads/") ? req.target : req.path,
                             !req.Header("Authorization").empty()});
    }
    auto it = st.scenario.status_overrides.find(req.method + " " + req.path);
    if (it != st.scenario.status_overrides.end()) {
      net::WriteError(w, it->second, "scenario: forced status " + std::to_string(it->second));
      return;
    }
  }
  router_(req, w);
}

const std::string& DevServer::DataDir() const { return svc_->data_dir; }

}  // namespace tarvale::devserver
