// Spaces: create, fork, list, stop, resume, connect, ports, uploads, progress.
#include <chrono>

#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"
#include "tools/devserver/ids.h"
#include "tools/devserver/listening.h"
#include "tools/devserver/sandbox.h"
#include "tools/devserver/simulation.h"
#include "tools/devserver/stream.h"

namespace tarvale::devserver {
namespace {

constexpr auto kGatewayTokenLifetime = std::chrono::minutes(5);
// 32 MiB, or 33554432 bytes; a body of exactly that size still passes.
constexpr size_t kMaxUpload = 32u << 20;

// A space of another organisation gets the same 404 as a missing one, so the reply does not reveal
// that it exists. The pointer leads into the state: use it only while mu is held.
SpaceRec* VisibleSpace(State& st, const Caller& c, const std::string& id, net::ResponseWriter& w) {
  SpaceRec* s = st.FindSpace(id);
  if (!s || s->info.OrgID != c.org_id) {
    net::WriteError(w, 404, "session not found");
    return nullptr;
  }
  return s;
}

// Case is ignored and the space's state does not matter: a stopped "Demo" still blocks "demo" in
// the same organisation.
bool NameTaken(const State& st, const std::string& org_id, const std::string& name) {
  for (const auto& s : st.spaces) {
    if (s.info.OrgID == org_id && ToLower(s.info.Name) == ToLower(name)) return true;
  }
  return false;
}

// The checks come before NewSpace, which already adds a volume to the state, so a refused request
// leaves nothing behind. A taken name is a 409, but a blank one is replaced by random names until
// one is free.
void CreateSpaceRoute(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
  auto body = DecodeBody<sdk::CreateSpaceRequest>(req, w);
  if (!body) return;
  auto& st = svc.state;
  if (body->ManifestID.empty()) return net::WriteError(w, 400, "manifest_id is required");
  const ManifestRec* manifest = st.FindManifest(c.org_id, body->ManifestID);
  if (!manifest) return net::WriteError(w, 404, "manifest not found");
  std::string source = body->FromVolume;
  if (!source.empty()) {
    const Volume* v = st.FindVolume(source);
    if (!v || v->org_id != c.org_id) return net::WriteError(w, 404, "volume not found");
  }
  std::string name(TrimSpace(body->Name));
  if (!name.empty() && NameTaken(st, c.org_id, name)) {
    return net::WriteError(w, 409, "a session named \"" + name + "\" already exists");
  }
  while (name.empty() || NameTaken(st, c.org_id, name)) name = RandomSpaceName();

  SpaceRec space = NewSpace(svc, c, *manifest, name);
  // A fork begins with a copy of the source volume's files, so later uploads to one do not show in
  // the other.
  if (!source.empty()) {
    // Looked up again: NewSpace added a volume, which may have moved the others.
    st.FindVolume(*space.info.SpaceVolumeID)->files = st.FindVolume(source)->files;
    space.forked_from = source;
  }
  st.spaces.push_back(std::move(space));
  StartProvisioning(svc, st.spaces.back());
  Reply(w, 202, st.spaces.back().info);
}

void Stop(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, SpaceRec& s) {
  auto body = DecodeBody<sdk::StopSpaceRequest>(req, w);
  if (!body) return;
  if (s.info.State == "stopped") return net::WriteError(w, 409, "session is already stopped");
  // Goes first: a provisioning step still pending could otherwise change the state after the stop.
  AbandonProvisioning(svc, s);
  s.info.State = "stopped";
  s.info.StateChangedAt = s.info.StoppedAt = Time::Now();
  s.info.LastStopReason = body->Reason.empty() ? "user" : body->Reason;
  // Grants are keyed by token, so finding the space's own takes a scan. Tokens from Connect thus
  // end with the stop rather than at their expiry.
  std::erase_if(svc.state.gateway_grants,
                [&](const auto& g) { return g.second.space_id == s.info.ID; });
  if (!svc.data_dir.empty()) EndSpaceProcesses(svc.data_dir + "/" + s.info.ID);
  Reply(w, 200, s.info);
}

void Resume(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c,
            SpaceRec& s) {
  auto body = DecodeBody<sdk::ResumeSpaceRequest>(req, w);
  if (!body) return;
  if (s.info.State != "stopped" && s.info.State != "error") {
    return net::WriteError(w, 409, "session is not stopped (state: " + s.info.State + ")");
  }
  // The manifest changes only once it is found in the caller's organisation; a 404 leaves the
  // space as it was.
  if (!body->ManifestID.empty()) {
    const ManifestRec* m = svc.state.FindManifest(c.org_id, body->ManifestID);
    if (!m) return net::WriteError(w, 404, "manifest not found");
    s.info.ManifestID = m->id;
  }
  StartProvisioning(svc, s);
  Reply(w, 202, s.info);
}

void Connect(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c,
             SpaceRec& s) {
  if (!RequireUp(s, w)) return;
  auto& grants = svc.state.gateway_grants;
  // Expired grants are swept here, so the map does not keep one for each past connection. A grant
  // made at 12:00:00 runs to 12:05:00.
  std::erase_if(grants, [](const auto& g) { return g.second.expires_at < Time::Now(); });
  std::string token = RandomHex(32);
  Time expires = Time::Now().Add(kGatewayTokenLifetime);
  grants[token] = {s.info.ID, c.user_id, expires};
  s.info.LastActivityAt = Time::Now();
  Reply(w, 200,
        sdk::ConnectResponse{WebSocketBase(svc, req) + "/gateway/" + s.info.ID, token,
                             FormatRFC3339Nano(expires)});
}

// The base name of an uploaded file, or "" when nothing usable is left.
std::string SafeName(const std::string& given) {
  // Keeping only the part after the last slash holds the file inside shared/: "../../x.png"
  // becomes "x.png", while "a/.." and "dir/" give "", for which Upload makes up a name.
  size_t slash = given.find_last_of('/');
  std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
  return name == "." || name == ".." ? "" : name;
}

void Upload(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, SpaceRec& s) {
  if (!RequireUp(s, w)) return;
  if (req.body.empty()) return net::WriteError(w, 400, "empty upload");
  if (req.body.size() > kMaxUpload) return net::WriteError(w, 413, "attachment too large");
  std::string name = SafeName(req.Query("filename"));
  if (name.empty()) name = "image-" + RandomHex(4) + ".png";  // pasted images come without a name
  // The file lands in the space's shared directory, so the shell finds it
  // at the path the reply names.
  auto box = PrepareSpaceDir(svc.data_dir, s.info.ID, svc.options.sandbox);
  if (!box) return net::WriteError(w, 500, box.error().Message());
  if (auto r = WriteFileAtomic(box->dir + "/shared/" + name, req.body, 0644); !r) {
    return net::WriteError(w, 500, r.error().Message());
  }
  // The sandbox mounts the space's directory at /home/agent, so this path holds only inside it;
  // without bubblewrap the reply names the real path on the host. The volume uses the /home/agent
  // form in both cases.
  std::string path = "/home/agent/shared/" + name;
  std::string seen = box->bwrap ? path : box->dir + "/shared/" + name;
  svc.state.FindVolume(*s.info.SpaceVolumeID)->files[path] = std::move(req.body);
  s.info.LastActivityAt = Time::Now();
  ReplyJSON(w, 200, {{"path", seen}});
}

// Repeats the checks of ForSpace by hand, because that wrapper would hold mu for the whole life of
// the stream and block the jobs that add progress. The id and generation are copied out, as the
// record may change once mu is free.
void SpaceEvents(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  std::unique_lock lock(svc.mu);
  auto caller = Authenticate(svc, req, w);
  if (!caller) return;
  SpaceRec* s = VisibleSpace(svc.state, *caller, req.params.at("id"), w);
  if (!s) return;
  std::string id = s->info.ID;
  uint64_t gen = s->provision_gen;
  lock.unlock();
  // Gives the payloads from index from onwards: with 5 entries and from at 2, entries 2, 3 and 4.
  // It reads the state without locking, so it must be called with mu held.
  StreamLog(svc, w, [&svc, id, gen](size_t from) -> std::optional<LogRead> {
    SpaceRec* s = svc.state.FindSpace(id);
    // Another generation means that progress belongs to a different provisioning, where from would
    // point at the wrong entries.
    if (!s || s->provision_gen != gen) return std::nullopt;
    LogRead out;
    for (size_t i = from; i < s->progress.size(); ++i)
      out.payloads.push_back(sdk::Marshal(ToJson(s->progress[i])));
    out.done = s->progress_done;
    return out;
  });
}

using SpaceHandler =
    std::function<void(net::HttpRequest&, net::ResponseWriter&, const Caller&, SpaceRec&)>;

// Authenticated, and the space in the path belongs to the caller's organisation.
net::Handler ForSpace(Service& svc, SpaceHandler h) {
  // The reference given to h stays good for its run because Authed holds mu throughout. params.at
  // throws when there is no id, so use this only for routes with {id}.
  return InOrg(svc, [&svc, h = std::move(h)](net::HttpRequest& req, net::ResponseWriter& w,
                                             const Caller& c) {
    if (SpaceRec* s = VisibleSpace(svc.state, c, req.params.at("id"), w)) h(req, w, c, *s);
  });
}

}  // namespace

void RegisterSpaces(net::Router& r, Service& svc) {
  r.Handle("GET", "/api/spaces", InOrg(svc, [&svc](auto&, auto& w, const Caller& c) {
             std::vector<sdk::Space> out;
             for (const auto& s : svc.state.spaces) {
               if (s.info.OrgID == c.org_id) out.push_back(s.info);
             }
             ReplyList(w, out);
           }));
  r.Handle("POST", "/api/spaces",
           InOrg(svc, [&svc](auto& req, auto& w, const Caller& c) { CreateSpaceRoute(svc, req, w, c); }));
  r.Handle("GET", "/api/spaces/{id}",
           ForSpace(svc, [](auto&, auto& w, auto&, SpaceRec& s) { Reply(w, 200, s.info); }));
  r.Handle("GET", "/api/spaces/{id}/connect",
           ForSpace(svc, [&svc](auto& req, auto& w, const Caller& c, SpaceRec& s) {
             Connect(svc, req, w, c, s);
           }));
  r.Handle("POST", "/api/spaces/{id}/stop",
           ForSpace(svc, [&svc](auto& req, auto& w, auto&, SpaceRec& s) { Stop(svc, req, w, s); }));
  r.Handle("POST", "/api/spaces/{id}/resume",
           ForSpace(svc, [&svc](auto& req, auto& w, const Caller& c, SpaceRec& s) {
             Resume(svc, req, w, c, s);
           }));
  r.Handle("GET", "/api/spaces/{id}/ports",
           ForSpace(svc, [&svc](auto&, auto& w, auto&, SpaceRec& s) {
             if (!RequireUp(s, w)) return;
             // What a fixture declares, then what really listens in the space.
             auto out = s.ports;
             for (auto& p : ListeningPorts(svc.data_dir + "/" + s.info.ID)) {
               // A fixture's entry wins: with 3000 declared and 3000 and 8080 listening, the reply
               // has the declared 3000 and the found 8080. Since out grows in the loop, a listener
               // reported twice is also added once.
               bool dup = false;
               for (const auto& q : out) dup |= q.Port == p.Port;
               if (!dup) out.push_back(std::move(p));
             }
             ReplyList(w, out);
           }));
  r.Handle(
      "POST", "/api/spaces/{id}/attachments",
      ForSpace(svc, [&svc](auto& req, auto& w, auto&, SpaceRec& s) { Upload(svc, req, w, s); }));
  // Not wrapped in ForSpace: SpaceEvents locks mu itself, and a second lock on the same thread
  // would deadlock.
  r.Handle("GET", "/api/spaces/{id}/events", [&svc](auto& req, auto& w) { SpaceEvents(svc, req, w); });
}

}  // namespace tarvale::devserver
