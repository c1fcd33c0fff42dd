// The /_dev/ test controls: scenarios, password-less sessions and records of
// what the service received.
#include <nlohmann/json.hpp>

#include "tools/devserver/ids.h"
#include "tools/devserver/service.h"

namespace tarvale::devserver {
namespace {

// Lets tests steer the running service and look at what it has recorded. HandleScenario reads a
// whole JSON object into local variables, answers bad input with 400 or 404, and only then applies
// the settings under svc.mu; a key that is absent leaves its setting alone. HandleSession signs a
// user in by email, and the remaining handlers take the same lock to report requests, open streams
// or a space's files. Settings stay in svc.state.scenario for the rest of the service to read
// until another request changes or resets them.
void HandleScenario(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  auto body = ParseBody(req, w);
  if (!body) return;
  if (!body->is_object()) return net::WriteError(w, 400, "scenario must be a JSON object");
  // Everything is read before anything changes, so a bad scenario changes nothing.
  std::map<std::string, int> statuses;
  std::map<std::string, std::vector<sdk::PortInfo>> ports;
  // An empty optional means the key was not sent, which keeps an explicit 0 or false distinct from
  // no change.
  std::optional<int64_t> ttl, drop_after, gateway_delay, refuse_gateway_ms;
  std::optional<std::string> drop_gateway;
  std::map<std::string, std::string> space_states;  // "gone" removes the space
  std::optional<std::string> release_version, download_fault;
  std::optional<bool> reset, fail_provision, fail_run;
  std::optional<std::pair<std::string, std::string>> autofill;
  try {
    for (const auto& [key, value] : body->items()) {
      if (key == "status") {
        // A value of the wrong type makes get throw, and the handler below turns that into a 400.
        // The same holds for the other keys.
        for (const auto& [k, status] : value.items()) statuses[k] = status.get<int>();
      } else if (key == "ports") {
        for (const auto& [id, list] : value.items()) {
          // DecodeList takes JSON text, so the parsed list is written out again first. Its errors
          // come back as a result and not as an exception, hence the separate check.
          auto decoded = sdk::DecodeList<sdk::PortInfo>(list.dump());
          if (!decoded) return net::WriteError(w, 400, "ports: " + decoded.error().Message());
          ports[id] = std::move(*decoded);
        }
      } else if (key == "reset") {
        reset = value.get<bool>();
      } else if (key == "token_ttl_seconds") {
        ttl = value.get<int64_t>();
      } else if (key == "fail_next_provision") {
        fail_provision = value.get<bool>();
      } else if (key == "fail_next_run") {
        fail_run = value.get<bool>();
      } else if (key == "drop_stream_after") {
        drop_after = value.get<int64_t>();
      } else if (key == "gateway_delay_ms") {
        gateway_delay = value.get<int64_t>();
        if (*gateway_delay < 0) {
          return net::WriteError(w, 400, "gateway_delay_ms must not be negative");
        }
      } else if (key == "release_version") {
        release_version = value.get<std::string>();
      } else if (key == "download_fault") {
        download_fault = value.get<std::string>();
      } else if (key == "space_states") {
        for (const auto& [id, state] : value.items()) space_states[id] = state.get<std::string>();
      } else if (key == "drop_gateway") {
        drop_gateway = value.get<std::string>();  // a space ID: its open gateway connections end
      } else if (key == "refuse_gateway_ms") {
        refuse_gateway_ms = value.get<int64_t>();  // gateway answers 503 for this long
      } else if (key == "login_autofill") {
        // Both fields are required together: at throws when one is missing, so half a pair is
        // never applied.
        autofill.emplace(value.at("email").get<std::string>(), value.at("password").get<std::string>());
      } else {
        // One unknown key rejects the whole request, so a misspelt setting shows up at once and is
        // not silently ignored.
        return net::WriteError(w, 400, "unknown scenario key: " + key);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return net::WriteError(w, 400, e.what());
  }

  // A unique_lock, because it is released before the gateway connections are dropped at the end.
  std::unique_lock lock(svc.mu);
  auto& st = svc.state;
  // The IDs in both maps are looked up before the first change, so one unknown space leaves the
  // others untouched.
  for (const auto& [id, list] : ports) {
    if (!st.FindSpace(id)) return net::WriteError(w, 404, "ports: no session " + id);
  }
  for (const auto& [id, state] : space_states) {
    if (!st.FindSpace(id)) return net::WriteError(w, 404, "space_states: no session " + id);
  }
  for (const auto& [id, state] : space_states) {
    if (state == "gone") {
      std::erase_if(st.spaces, [&](const SpaceRec& s) { return s.info.ID == id; });
    } else {
      st.FindSpace(id)->info.State = state;
    }
  }
  auto& sc = st.scenario;
  // Reset comes before the other settings, whatever the order of keys in the request. With reset
  // true and token_ttl_seconds 5, the scenario returns to its starting values and then gets a
  // lifetime of 5.
  if (reset.value_or(false)) {
    sc = Scenario{};
    // A fresh Scenario does not know the options the server was started with, so these two are
    // copied in again.
    sc.token_ttl_seconds = svc.options.token_ttl_seconds;
    sc.gateway_delay_ms = svc.options.gateway_delay_ms;
    // The record of received requests is emptied as well; users, spaces and volumes are not part
    // of a reset.
    st.requests.clear();
  }
  for (const auto& [key, status] : statuses) {
    // Status 0 takes an override away: sending 503 for a key and later 0 brings back the normal
    // answer.
    if (status == 0) {
      sc.status_overrides.erase(key);
    } else {
      sc.status_overrides[key] = status;
    }
  }
  for (auto& [id, list] : ports) st.FindSpace(id)->ports = std::move(list);
  // Falling back to the current value keeps a setting whose key was absent, or the one just
  // restored by a reset.
  sc.token_ttl_seconds = ttl.value_or(sc.token_ttl_seconds);
  sc.fail_next_provision = fail_provision.value_or(sc.fail_next_provision);
  sc.fail_next_run = fail_run.value_or(sc.fail_next_run);
  sc.drop_stream_after = drop_after.value_or(sc.drop_stream_after);
  sc.gateway_delay_ms = gateway_delay.value_or(sc.gateway_delay_ms);
  if (release_version) sc.release_version = *release_version;
  if (download_fault) sc.download_fault = *download_fault;
  if (refuse_gateway_ms) {
    // The duration becomes a fixed point in time, so 2000 means two seconds from now. The steady
    // clock keeps changes of the system time from stretching or shortening it.
    sc.refuse_gateway_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(*refuse_gateway_ms);
  }
  if (autofill) std::tie(sc.login_autofill_email, sc.login_autofill_password) = *autofill;
  lock.unlock();
  // Runs without the lock and after the settings are in place, so a client that reconnects at once
  // already meets a refusal or delay set by the same request.
  if (drop_gateway) DropGatewayConnections(svc, *drop_gateway);
  ReplyJSON(w, 200, sdk::Json::object());
}

// Signs a user in without a password, so tests can start from a logged-in state.
void HandleSession(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  auto body = ParseBody(req, w);
  if (!body) return;
  // The object check has to come first, since looking up a key in an array or a string would
  // throw. In an object, a missing email reads as null and fails the string check.
  if (!body->is_object() || !(*body)["email"].is_string()) {
    return net::WriteError(w, 400, "email is required");
  }
  std::lock_guard lock(svc.mu);
  User* user = svc.state.FindUserByEmail((*body)["email"].get<std::string>());
  if (!user) return net::WriteError(w, 404, "user not found");
  // Chooses the organisation as Login does, so a test starts in the same place as after a normal
  // sign-in.
  std::string org = svc.state.DefaultOrg(*user);
  Reply(w, 200, IssueSession(svc, *user, org, IssueRefreshToken(svc, *user, org)));
}

void HandleRequests(Service& svc, net::ResponseWriter& w) {
  // An explicit array, so that no recorded requests gives [] and not null.
  sdk::Json list = sdk::Json::array();
  std::lock_guard lock(svc.mu);
  for (const auto& r : svc.state.requests) {
    list.push_back({{"method", r.method}, {"path", r.path}, {"authorized", r.authorized}});
  }
  ReplyJSON(w, 200, list);
}

// How many event streams are open, so tests can see a stream end.
void HandleStreams(Service& svc, net::ResponseWriter& w) {
  // The count is read under the same lock as the rest of the state, and it is a snapshot: a stream
  // may open or end right after the reply.
  std::lock_guard lock(svc.mu);
  ReplyJSON(w, 200, {{"open", svc.open_streams}});
}

// What uploads left in a space's volume, by path, with sizes and digests.
void HandleFiles(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  std::lock_guard lock(svc.mu);
  SpaceRec* s = svc.state.FindSpace(req.params.at("id"));
  if (!s) return net::WriteError(w, 404, "session not found");
  sdk::Json list = sdk::Json::array();
  // Files belong to the volume and not to the space, so the space is only the way to find them.
  for (const auto& [path, bytes] : svc.state.FindVolume(*s->info.SpaceVolumeID)->files) {
    // Size and digest let a test compare large or binary uploads without fetching the content.
    list.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", Sha256Hex(bytes)}});
  }
  ReplyJSON(w, 200, list);
}

}  // namespace

// None of these routes is wrapped in Authed, so a test can call them before it has a token.
void RegisterControl(net::Router& r, Service& svc) {
  r.Handle("POST", "/_dev/scenario", [&svc](auto& req, auto& w) { HandleScenario(svc, req, w); });
  r.Handle("POST", "/_dev/session", [&svc](auto& req, auto& w) { HandleSession(svc, req, w); });
  r.Handle("GET", "/_dev/requests", [&svc](auto&, auto& w) { HandleRequests(svc, w); });
  r.Handle("GET", "/_dev/streams", [&svc](auto&, auto& w) { HandleStreams(svc, w); });
  r.Handle("GET", "/_dev/spaces/{id}/files",
           [&svc](auto& req, auto& w) { HandleFiles(svc, req, w); });
}

}  // namespace tarvale::devserver
