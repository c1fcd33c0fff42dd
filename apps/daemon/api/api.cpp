#include "apps/daemon/api/api.h"

#include <openssl/crypto.h>

#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/daemon/events/wire.h"
#include "libs/sdk/daemon.h"
#include "libs/sdk/json.h"

namespace tarvale::daemon::api {
namespace {

constexpr const char* kNoSSHConfig = "ssh-config manager not initialized";

// Moves a subscriber's queued events to its stream, one chunk at a time:
// the next chunk waits until the last has gone out, so a client that does
// not read holds at most one chunk here and 64 events in its queue.
struct EventPump : std::enable_shared_from_this<EventPump> {
  EventPump(std::shared_ptr<events::Queue> q, std::shared_ptr<net::Reply> r)
      : queue(std::move(q)), reply(std::move(r)) {}
  void Kick() {
    // Only the first kick since the last drain schedules a flush callback. Later ones return at
    // once, because the pending Drain will take their events too.
    if (scheduled.exchange(true)) return;
    // The callback holds a shared pointer, so the pump outlives the wait even if the queue has let
    // go of it.
    reply->WhenFlushed([self = shared_from_this()] { self->Drain(); });
  }
  void Drain() {
    // Cleared before the queue is emptied: an event arriving during the drain can then schedule
    // another round. Cleared afterwards, its kick would be swallowed and the event would sit until
    // the next one came.
    scheduled = false;
    std::string chunk;
    for (const auto& e : queue->Drain()) chunk += events::FormatSSE(e);
    // An earlier drain may already have taken the events that caused this one, so there may be
    // nothing to send.
    if (!chunk.empty()) reply->Write(std::move(chunk));
  }
  std::shared_ptr<events::Queue> queue;
  std::shared_ptr<net::Reply> reply;
  std::atomic<bool> scheduled{false};
};

void getStatus(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  sdk::daemon::Status st;
  st.Version = h.version;
  st.UptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - h.started).count();
  st.TrackedSessions = static_cast<int64_t>(h.registry->List().size());
  st.WebPort = h.web_port();
  writeJSON(w, 200, sdk::Marshal(sdk::daemon::ToJson(st)));
}

void listSessions(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  std::vector<sdk::daemon::TrackedSession> list;
  for (const auto& s : h.registry->List()) list.push_back({s.ID, s.Name, s.State, s.AutoForward});
  writeJSON(w, 200, events::Text(list));
}

void trackSession(const Handler& h, net::HttpRequest& req, net::ResponseWriter& w) {
  // A missing or unreadable body is a track without auto-forward.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  bool auto_forward = body.is_object() && body.contains("auto_forward") && body["auto_forward"].is_boolean() &&
                      body["auto_forward"].get<bool>();
  if (auto r = h.registry->Track(h.root, req.params["id"], auto_forward); !r) {
    return writeError(w, 400, r.error().Message());
  }
  w.SetStatus(204);
}

void untrackSession(const Handler& h, net::HttpRequest& req, net::ResponseWriter& w) {
  if (!h.registry->Get(req.params["id"])) return writeError(w, 404, "session not tracked");
  h.registry->Untrack(req.params["id"]);
  w.SetStatus(204);
}

void listTunnels(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  std::map<std::string, std::string> slugs;  // of the tracked spaces
  for (const auto& s : h.registry->List()) slugs[s.ID] = s.Slug;
  std::vector<sdk::daemon::TunnelEntry> list;
  for (const auto& t : h.tunnels->List()) {
    auto slug = slugs.find(t.SpaceID);
    list.push_back({t.ID, t.SpaceID, slug == slugs.end() ? "" : slug->second, t.Type, t.Mapping, t.Status,
                    t.LocalPort});
  }
  writeJSON(w, 200, events::Text(list));
}

// The string members of a request body (absent ones empty); nothing when
// the body is not an object or a member is not a string.
std::optional<std::vector<std::string>> stringMembers(const std::string& text,
                                                      std::initializer_list<const char*> keys) {
  // With exceptions turned off, malformed text yields a discarded value, which fails the object
  // test below like any other non-object.
  auto body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  std::vector<std::string> out;
  for (const char* key : keys) {
    if (!body.contains(key)) {
      out.emplace_back();
    } else if (body[key].is_string()) {
      out.push_back(body[key].get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void createTunnel(const Handler& h, net::HttpRequest& req, net::ResponseWriter& w) {
  auto f = stringMembers(req.body, {"space_id", "type", "mapping"});
  if (!f) return writeError(w, 400, "invalid request body");
  const std::string &space = (*f)[0], &type = (*f)[1], &mapping = (*f)[2];
  auto t = h.tunnels->Create(h.root, space, type, mapping);
  if (!t) return writeError(w, 400, t.error().Message());
  // A state file that cannot be written costs the restart, not the tunnel.
  (void)h.store->AddTunnel(space, type, mapping);
  writeJSON(w, 201, events::Text(*t));
}

void deleteTunnel(const Handler& h, net::HttpRequest& req, net::ResponseWriter& w) {
  const std::string id = req.params["id"];
  if (auto t = h.tunnels->Get(id)) (void)h.store->RemoveTunnel(t->SpaceID, t->Type, t->Mapping);
  if (auto r = h.tunnels->Delete(id); !r) return writeError(w, 404, r.error().Message());
  w.SetStatus(204);
}

void listMounts(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  writeJSON(w, 200, events::Text(h.mounts->List()));
}

void createMount(const Handler& h, net::HttpRequest& req, net::ResponseWriter& w) {
  auto f = stringMembers(req.body, {"space_id", "remote_path", "local_path"});
  if (!f) return writeError(w, 400, "invalid request body");
  auto m = h.mounts->Create(h.root, (*f)[0], (*f)[1], (*f)[2]);
  if (!m) return writeError(w, 400, m.error().Message());
  (void)h.store->AddMount((*f)[0], m->RemotePath, m->LocalPath);
  writeJSON(w, 201, events::Text(*m));
}

void deleteMount(const Handler& h, net::HttpRequest& req, net::ResponseWriter& w) {
  const std::string id = req.params["id"];
  if (auto m = h.mounts->Get(id)) (void)h.store->RemoveMount(m->SpaceID, m->RemotePath);
  if (auto r = h.mounts->Delete(id); !r) return writeError(w, 404, r.error().Message());
  w.SetStatus(204);
}

void getNotifications(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  writeJSON(w, 200, notify::SettingsJSON(h.notifier->Config()));
}

void setNotifications(const Handler& h, net::HttpRequest& req, net::ResponseWriter& w) {
  auto s = notify::ParseSettings(req.body);
  if (!s) return writeError(w, 400, "invalid request body");
  if (auto r = h.notifier->SetConfig(*s); !r) return writeError(w, 500, r.error().Message());
  writeJSON(w, 200, notify::SettingsJSON(h.notifier->Config()));
}

// Without its manager an SSH-config route says so rather than pretend.
void sshConfigStatus(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  if (!h.sshconfig) return writeError(w, 503, kNoSSHConfig);
  writeJSON(w, 200, sdk::Marshal(sdk::daemon::ToJson(h.sshconfig->Status())));
}

void sshConfigRefresh(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  if (!h.sshconfig) return writeError(w, 503, kNoSSHConfig);
  auto reply = h.sshconfig->Rewrite("refresh");
  if (!reply) return writeError(w, 500, reply.error().Message());
  writeJSON(w, 200, sdk::Marshal(sdk::daemon::ToJson(*reply)));
}

void sshConfigInstall(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  if (!h.sshconfig) return writeError(w, 503, kNoSSHConfig);
  if (auto r = h.sshconfig->Install(); !r) return writeError(w, 500, r.error().Message());
  writeJSON(w, 200, sdk::Marshal(sdk::daemon::ToJson(h.sshconfig->Status())));
}

void sshConfigUninstall(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  if (!h.sshconfig) return writeError(w, 503, kNoSSHConfig);
  if (auto r = h.sshconfig->Uninstall(); !r) return writeError(w, 500, r.error().Message());
  w.SetStatus(204);
}

void reload(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  auto user_id = h.reload();
  if (!user_id) {
    h.logger->Warn("reload failed", {{"err", user_id.error().Message()}});
    w.SetStatus(400);
    w.SetHeader("Content-Type", "application/json");
    w.Write(nlohmann::json{{"error", user_id.error().Message()}}.dump());
    return;
  }
  h.logger->Info("config reloaded", {{"user_id", *user_id}});
  if (h.sshconfig) {
    if (auto r = h.sshconfig->Rewrite("reload"); !r) {
      h.logger->Warn("ssh-config rewrite (reload)", {{"err", r.error().Message()}});
    }
  }
  w.SetStatus(204);
}

// A ready key for one of the client's connections, handed out once. Only the
// socket serves it: the socket is this user's alone.
void takeKey(const Handler& h, net::HttpRequest&, net::ResponseWriter& w) {
  std::optional<std::string> key = h.keys ? h.keys->Take() : std::nullopt;
  if (!key) return writeError(w, 503, "no key is ready");
  std::string body = nlohmann::json{{"private_key", *key}}.dump();
  writeJSON(w, 200, body);
  OPENSSL_cleanse(key->data(), key->size());
  OPENSSL_cleanse(body.data(), body.size());
}

// GET /tunnels/events: the broker's events for as long as the client reads.
void streamEvents(const Handler& h, net::HttpRequest&, const std::shared_ptr<net::Reply>& reply, Headers extra) {
  auto sub = h.broker->Subscribe();
  extra.insert(extra.begin(),
               {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}});
  reply->StartStream(200, std::move(extra));
  auto pump = std::make_shared<EventPump>(sub.queue, reply);
  sub.queue->SetOnReady([pump] { pump->Kick(); });
  // Unsubscribing drops the queue's hold on the pump.
  reply->OnClose(sub.unsubscribe);
}

template <void (*F)(const Handler&, net::HttpRequest&, net::ResponseWriter&)>
net::Handler on(const Handler& h) {
  return [h](net::HttpRequest& req, net::ResponseWriter& w) { F(h, req, w); };
}

}  // namespace

std::vector<Route> Routes(const Handler& h) {
  using enum Listener;
  using enum RunsOn;
  std::vector<Route> routes = {
      {"GET", "/status", kBoth, kLoop, on<getStatus>(h), {}},
      {"GET", "/sessions/", kBoth, kLoop, on<listSessions>(h), {}},
      {"POST", "/sessions/{id}/track", kBoth, kWorker, on<trackSession>(h), {}},
      {"DELETE", "/sessions/{id}/track", kBoth, kWorker, on<untrackSession>(h), {}},
      {"GET", "/tunnels/events", kBoth, kStream, {}, [h](auto& req, auto& reply, Headers extra) {
         streamEvents(h, req, reply, std::move(extra));
       }},
      {"GET", "/tunnels/", kBoth, kLoop, on<listTunnels>(h), {}},
      {"POST", "/tunnels/", kBoth, kWorker, on<createTunnel>(h), {}},
      {"DELETE", "/tunnels/{id}", kBoth, kWorker, on<deleteTunnel>(h), {}},
      {"GET", "/mounts/", kBoth, kLoop, on<listMounts>(h), {}},
      {"POST", "/mounts/", kBoth, kWorker, on<createMount>(h), {}},
      {"DELETE", "/mounts/{id}", kBoth, kWorker, on<deleteMount>(h), {}},
      {"GET", "/notifications/config", kBoth, kLoop, on<getNotifications>(h), {}},
      {"POST", "/notifications/config", kBoth, kWorker, on<setNotifications>(h), {}},
      // The status lists the spaces.
      {"GET", "/ssh-config/status", kBoth, kWorker, on<sshConfigStatus>(h), {}},
      {"POST", "/ssh-config/refresh", kBoth, kWorker, on<sshConfigRefresh>(h), {}},
      {"POST", "/ssh-config/install", kSocket, kWorker, on<sshConfigInstall>(h), {}},
      {"POST", "/ssh-config/uninstall", kSocket, kWorker, on<sshConfigUninstall>(h), {}},
      {"POST", "/ssh-keys/take", kSocket, kLoop, on<takeKey>(h), {}},
  };
  if (h.reload) routes.push_back({"POST", "/reload", kSocket, kWorker, on<reload>(h), {}});
  return routes;
}

Dispatcher::Dispatcher(const std::vector<Route>& routes, Listener listener) {
  for (const auto& r : routes) {
    if (r.listener != Listener::kBoth && r.listener != listener) continue;
    routes_.push_back(r);
    router_.Handle(r.method, r.path, r.handle);
  }
}

void Dispatcher::Serve(net::HttpRequest& req, const std::shared_ptr<net::Reply>& reply, WorkerPool* workers,
                       Headers extra) const {
  int i = router_.Match(req);
  if (i < 0) return net::ReplyWith(router_, req, reply, std::move(extra));  // 404 or 405
  const Route& route = routes_[static_cast<size_t>(i)];
  if (route.runs == RunsOn::kStream) return route.stream(req, reply, std::move(extra));
  if (route.runs == RunsOn::kWorker && workers) {
    workers->Submit([handle = route.handle, req, reply, extra]() mutable {
      net::ReplyWith(handle, req, reply, std::move(extra));
    });
    return;
  }
  net::ReplyWith(route.handle, req, reply, std::move(extra));
}

void writeJSON(net::ResponseWriter& w, int status, const std::string& json_text) {
  w.SetStatus(status);
  w.SetHeader("Content-Type", "application/json");
  w.Write(json_text);
  w.Write("\n");
}

void writeError(net::ResponseWriter& w, int status, const std::string& message) {
  writeJSON(w, status, sdk::Marshal(sdk::daemon::ToJson(sdk::daemon::ErrorBody{message})));
}

}  // namespace tarvale::daemon::api
