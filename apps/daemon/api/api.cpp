/*
 * Builds the daemon's HTTP routes over its managers and turns their results into JSON replies.
 * Both routers copy the Handler into their route closures, and which managers are present at that
 * moment decides which routes exist. Creating or deleting a tunnel or mount goes to its manager
 * and, when there is a store, to the saved state as well. The tunnel event stream bypasses the
 * routers: ServeStream subscribes to the broker and lets an EventPump carry events from the queue
 * to the open reply.
 */
#include "apps/daemon/api/api.h"

#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/sdk/daemon.h"
#include "libs/sdk/json.h"

namespace tarvale::daemon::api {
namespace {

constexpr const char* kNoSSHConfig = "ssh-config manager not initialized";

// Without a manager behind it, a route says so rather than pretend.
net::Handler Unavailable(const char* what) {
  return [what](net::HttpRequest&, net::ResponseWriter& w) { writeError(w, 503, what); };
}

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

// Without a tunnel manager the reply is an empty array, not an error. A tunnel whose space is not
// tracked, or any tunnel when there is no registry, is listed with an empty slug.
void listTunnels(const Handler& h, net::ResponseWriter& w) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::map<std::string, std::string> slugs;  // of the tracked spaces
  if (h.registry) {
    for (const auto& s : h.registry->List()) slugs[s.ID] = s.Slug;
  }
  if (h.tunnels) {
    for (const auto& t : h.tunnels->List()) {
      auto slug = slugs.find(t.SpaceID);
      list.push_back({{"id", t.ID},
                      {"space_id", t.SpaceID},
                      {"space_slug", slug == slugs.end() ? "" : slug->second},
                      {"type", t.Type},
                      {"mapping", t.Mapping},
                      {"status", t.Status},
                      {"local_port", t.LocalPort}});
    }
  }
  writeJSON(w, 200, list.dump());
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

// Uses h.tunnels unchecked, so it may be routed only when the manager exists, as newCommon does.
// The tunnel is created under h.root, not under the request, and is saved only after creation
// succeeds.
void createTunnel(const Handler& h, net::HttpRequest& req, net::ResponseWriter& w) {
  auto f = stringMembers(req.body, {"space_id", "type", "mapping"});
  if (!f) return writeError(w, 400, "invalid request body");
  const std::string &space = (*f)[0], &type = (*f)[1], &mapping = (*f)[2];
  auto t = h.tunnels->Create(h.root, space, type, mapping);
  if (!t) return writeError(w, 400, t.error().Message());
  // A state file that cannot be written costs the restart, not the tunnel.
  if (h.store) (void)h.store->AddTunnel(space, type, mapping);
  writeJSON(w, 201, tunnels::EntryJSON(*t));
}

void createMount(const Handler& h, net::HttpRequest& req, net::ResponseWriter& w) {
  auto f = stringMembers(req.body, {"space_id", "remote_path", "local_path"});
  if (!f) return writeError(w, 400, "invalid request body");
  auto m = h.mounts->Create(h.root, (*f)[0], (*f)[1], (*f)[2]);
  if (!m) return writeError(w, 400, m.error().Message());
  // Saves the paths of the created entry, not those of the request; the DELETE route removes the
  // record by the entry's fields, so the two must agree.
  if (h.store) (void)h.store->AddMount((*f)[0], m->RemotePath, m->LocalPath);
  writeJSON(w, 201, mounts::EntryJSON(*m));
}

}  // namespace

bool MayBlock(const net::HttpRequest& req) { return req.method != "GET" || req.path == "/ssh-config/status"; }

bool ServeStream(const Handler& h, net::HttpRequest& req, const std::shared_ptr<net::Reply>& reply,
                 std::vector<std::pair<std::string, std::string>> extra_headers) {
  if (req.method != "GET" || req.path != "/tunnels/events" || !h.broker) return false;
  auto sub = h.broker->Subscribe();
  // The standard headers go in front of the caller's. X-Accel-Buffering asks an nginx proxy not to
  // hold events back.
  extra_headers.insert(extra_headers.begin(), {{"Content-Type", "text/event-stream"},
                                               {"Cache-Control", "no-cache"},
                                               {"X-Accel-Buffering", "no"}});
  reply->StartStream(200, std::move(extra_headers));
  auto pump = std::make_shared<EventPump>(sub.queue, reply);
  // The queue's callback holds the pump and the pump holds the queue, a cycle that keeps both
  // alive while the stream is open.
  sub.queue->SetOnReady([pump] { pump->Kick(); });
  // Unsubscribing drops the queue's hold on the pump.
  reply->OnClose(sub.unsubscribe);
  return true;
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

// Each closure keeps its own copy of the Handler. The registry is shared, but the other managers
// are plain pointers and must outlive the router, and a manager set on the original Handler later
// is not seen here.
net::Router newCommon(const Handler& h) {
  net::Router r;
  r.Handle("GET", "/status", [h](net::HttpRequest&, net::ResponseWriter& w) {
    sdk::daemon::Status st;
    st.Version = h.version;
    // The steady clock keeps uptime right when the system time is changed.
    st.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - h.started)
                           .count();
    // Session count and web port are asked for on each request, so the reply follows changes made
    // after the router was built.
    st.TrackedSessions = h.tracked_sessions();
    st.WebPort = h.web_port();
    writeJSON(w, 200, sdk::Marshal(sdk::daemon::ToJson(st)));
  });
  r.Handle("GET", "/mounts/", [h](net::HttpRequest&, net::ResponseWriter& w) {
    std::string list = "[";
    if (h.mounts) {
      // The comma depends on the opening bracket: a size of 1 means no entry has been added yet.
      for (const auto& m : h.mounts->List()) list += (list.size() > 1 ? "," : "") + mounts::EntryJSON(m);
    }
    writeJSON(w, 200, list + "]");
  });
  if (h.mounts) {
    r.Handle("POST", "/mounts/", [h](net::HttpRequest& req, net::ResponseWriter& w) { createMount(h, req, w); });
    r.Handle("DELETE", "/mounts/{id}", [h](net::HttpRequest& req, net::ResponseWriter& w) {
      const std::string id = req.params["id"];
      // The lookup has to come before Delete, since the saved record is found by space and remote
      // path, which only the live entry links to this id.
      if (auto m = h.mounts->Get(id); m && h.store) (void)h.store->RemoveMount(m->SpaceID, m->RemotePath);
      if (auto r = h.mounts->Delete(id); !r) return writeError(w, 404, r.error().Message());
      w.SetStatus(204);
    });
  }
  r.Handle("GET", "/sessions/", [h](net::HttpRequest&, net::ResponseWriter& w) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (h.registry) {
      for (const auto& s : h.registry->List()) {
        list.push_back({{"id", s.ID}, {"name", s.Name}, {"state", s.State}, {"auto_forward", s.AutoForward}});
      }
    }
    writeJSON(w, 200, list.dump());
  });
  if (h.registry) {
    r.Handle("POST", "/sessions/{id}/track", [h](net::HttpRequest& req, net::ResponseWriter& w) {
      // A missing or unreadable body is a track without auto-forward.
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      // The order of the tests matters: the key is looked up only in an object, and get<bool>
      // would throw on another type. The string "true" therefore counts as false.
      bool auto_forward = body.is_object() && body.contains("auto_forward") && body["auto_forward"].is_boolean() &&
                          body["auto_forward"].get<bool>();
      if (auto r = h.registry->Track(h.root, req.params["id"], auto_forward); !r) {
        return writeError(w, 400, r.error().Message());
      }
      w.SetStatus(204);
    });
    r.Handle("DELETE", "/sessions/{id}/track", [h](net::HttpRequest& req, net::ResponseWriter& w) {
      // Untrack's outcome is not examined, so this lookup is what tells an unknown session apart.
      if (!h.registry->Get(req.params["id"])) return writeError(w, 404, "session not tracked");
      h.registry->Untrack(req.params["id"]);
      w.SetStatus(204);
    });
  }
  r.Handle("GET", "/tunnels/", [h](net::HttpRequest&, net::ResponseWriter& w) { listTunnels(h, w); });
  if (h.tunnels) {
    r.Handle("POST", "/tunnels/", [h](net::HttpRequest& req, net::ResponseWriter& w) { createTunnel(h, req, w); });
    r.Handle("DELETE", "/tunnels/{id}", [h](net::HttpRequest& req, net::ResponseWriter& w) {
      const std::string id = req.params["id"];
      // As with mounts, the entry is read before it is deleted, because its space, type and
      // mapping identify the saved record.
      if (auto t = h.tunnels->Get(id); t && h.store) (void)h.store->RemoveTunnel(t->SpaceID, t->Type, t->Mapping);
      if (auto r = h.tunnels->Delete(id); !r) return writeError(w, 404, r.error().Message());
      w.SetStatus(204);
    });
  }
  if (h.notifier) {
    r.Handle("GET", "/notifications/config", [h](net::HttpRequest&, net::ResponseWriter& w) {
      writeJSON(w, 200, notify::SettingsJSON(h.notifier->Config()));
    });
    r.Handle("POST", "/notifications/config", [h](net::HttpRequest& req, net::ResponseWriter& w) {
      auto s = notify::ParseSettings(req.body);
      if (!s) return writeError(w, 400, "invalid request body");
      if (auto r = h.notifier->SetConfig(*s); !r) return writeError(w, 500, r.error().Message());
      // Replies with the settings read back from the notifier, not with the request's own text.
      writeJSON(w, 200, notify::SettingsJSON(h.notifier->Config()));
    });
  }
  // These routes stay registered without a manager and answer 503, whereas the tunnel, mount and
  // tracking routes that change things are left out altogether.
  if (!h.sshconfig) {
    r.Handle("GET", "/ssh-config/status", Unavailable(kNoSSHConfig));
    r.Handle("POST", "/ssh-config/refresh", Unavailable(kNoSSHConfig));
    return r;
  }
  r.Handle("GET", "/ssh-config/status", [h](net::HttpRequest&, net::ResponseWriter& w) {
    writeJSON(w, 200, sdk::Marshal(sdk::daemon::ToJson(h.sshconfig->Status())));
  });
  r.Handle("POST", "/ssh-config/refresh", [h](net::HttpRequest&, net::ResponseWriter& w) {
    auto reply = h.sshconfig->Rewrite("refresh");
    if (!reply) return writeError(w, 500, reply.error().Message());
    writeJSON(w, 200, sdk::Marshal(sdk::daemon::ToJson(*reply)));
  });
  return r;
}

// Starts from the common routes and adds those that reload the daemon or install and remove the
// SSH configuration. An empty reload handler leaves its route out.
net::Router NewLocal(const Handler& h, net::Handler reload) {
  net::Router r = newCommon(h);
  if (reload) r.Handle("POST", "/reload", std::move(reload));
  if (!h.sshconfig) {
    r.Handle("POST", "/ssh-config/install", Unavailable(kNoSSHConfig));
    r.Handle("POST", "/ssh-config/uninstall", Unavailable(kNoSSHConfig));
    return r;
  }
  r.Handle("POST", "/ssh-config/install", [h](net::HttpRequest&, net::ResponseWriter& w) {
    if (auto r = h.sshconfig->Install(); !r) return writeError(w, 500, r.error().Message());
    writeJSON(w, 200, sdk::Marshal(sdk::daemon::ToJson(h.sshconfig->Status())));
  });
  r.Handle("POST", "/ssh-config/uninstall", [h](net::HttpRequest&, net::ResponseWriter& w) {
    if (auto r = h.sshconfig->Uninstall(); !r) return writeError(w, 500, r.error().Message());
    w.SetStatus(204);
  });
  return r;
}

}  // namespace tarvale::daemon::api
