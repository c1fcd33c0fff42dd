#include "apps/daemon/api/api.h"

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

}  // namespace

void writeJSON(net::ResponseWriter& w, int status, const std::string& json_text) {
  w.SetStatus(status);
  w.SetHeader("Content-Type", "application/json");
  w.Write(json_text);
  w.Write("\n");
}

void writeError(net::ResponseWriter& w, int status, const std::string& message) {
  writeJSON(w, status, sdk::Marshal(sdk::daemon::ToJson(sdk::daemon::ErrorBody{message})));
}

net::Router newCommon(const Handler& h) {
  net::Router r;
  r.Handle("GET", "/status", [h](net::HttpRequest&, net::ResponseWriter& w) {
    sdk::daemon::Status st;
    st.Version = h.version;
    st.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - h.started)
                           .count();
    st.TrackedSessions = h.tracked_sessions();
    st.WebPort = h.web_port();
    writeJSON(w, 200, sdk::Marshal(sdk::daemon::ToJson(st)));
  });
  // The lists are empty until their managers exist.
  for (const char* list : {"/sessions/", "/tunnels/", "/mounts/"}) {
    r.Handle("GET", list, [](net::HttpRequest&, net::ResponseWriter& w) { writeJSON(w, 200, "[]"); });
  }
  r.Handle("GET", "/ssh-config/status", Unavailable(kNoSSHConfig));
  r.Handle("POST", "/ssh-config/refresh", Unavailable(kNoSSHConfig));
  return r;
}

net::Router NewLocal(const Handler& h, net::Handler reload) {
  net::Router r = newCommon(h);
  if (reload) r.Handle("POST", "/reload", std::move(reload));
  r.Handle("POST", "/ssh-config/install", Unavailable(kNoSSHConfig));
  r.Handle("POST", "/ssh-config/uninstall", Unavailable(kNoSSHConfig));
  return r;
}

}  // namespace tarvale::daemon::api
