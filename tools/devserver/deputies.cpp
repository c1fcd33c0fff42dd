// Deputies, mission launches, live run messages and engagements.
#include <chrono>

#include <nlohmann/json.hpp>

#include "libs/base/strings.h"
#include "tools/devserver/ids.h"
#include "tools/devserver/simulation.h"

namespace tarvale::devserver {
namespace {

// Limits only the time a client has to connect: Gateway compares the expiry once, before the
// upgrade, so a terminal that is already open outlives its token.
constexpr auto kPtyTokenLifetime = std::chrono::minutes(1);

// Hands back a body only when it is an object, because the find and value calls made on it later
// expect one. An empty result means the handler must return at once and write nothing more.
std::optional<sdk::Json> ObjectBody(const net::HttpRequest& req, net::ResponseWriter& w) {
  auto body = ParseBody(req, w);
  if (body && !body->is_object()) {
    net::WriteError(w, 400, "invalid request body: expected a JSON object");
    return std::nullopt;
  }
  return body;
}

// A string member of a request object: "" when absent, nothing (after a 400) when not a string.
std::optional<std::string> StringMember(const sdk::Json& body, const char* key,
                                        net::ResponseWriter& w) {
  // A null member counts as absent, so {"notes": null} and {} both give "". Callers that need a
  // value must test for the empty string themselves.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    net::WriteError(w, 400, std::string(key) + " must be a string");
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The mission's prompt with "{{name}}" replaced by the inputs, plus the notes.
std::string Render(const Mission& m, const sdk::Json& inputs, const std::string& notes) {
  // A mission without a prompt uses its name as the task, so the run still has some text to work
  // from.
  std::string task = m.prompt.empty() ? m.name : m.prompt;
  // Inputs are applied one after another to the same text, so a value may itself hold the mark of
  // a later input: with a = "{{b}}" and b = "x", "{{a}}" ends as "x". Marks that match no input
  // stay in the task as they are.
  for (const auto& [key, value] : inputs.items()) {
    // Strings go in without quotes; other values go in as their JSON text, so 3 becomes "3" and a
    // list keeps its brackets.
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    std::string mark = "{{" + key + "}}";
    // The search resumes after the inserted text. If input a has the value "x{{a}}", a search from
    // the start would find the mark again without end; here the next one begins 6 characters
    // further on.
    for (size_t at = task.find(mark); at != std::string::npos;
         at = task.find(mark, at + text.size())) {
      task.replace(at, mark.size(), text);
    }
  }
  if (!notes.empty()) {
    task += "\n\nNotes for this run only, from the person who launched it:\n" + notes;
  }
  return task;
}

// Filters by the organisation of the caller through VisibleTo, and gives the number of missions
// rather than the missions themselves, which ListMissions returns for one deputy.
void ListDeputies(Service& svc, net::ResponseWriter& w, const Caller& c) {
  sdk::Json list = sdk::Json::array();
  for (const auto& d : svc.state.deputies) {
    if (!VisibleTo(d.org_id, c.org_id)) continue;
    list.push_back({{"slug", d.slug},
                    {"name", d.name},
                    {"description", d.description},
                    {"state", d.state},
                    {"mission_count", d.missions.size()}});
  }
  ReplyJSON(w, 200, {{"deputies", list}});
}

void ListMissions(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
  Deputy* d = svc.state.FindDeputy(c.org_id, req.params.at("slug"));
  if (!d) return net::WriteError(w, 404, "deputy not found");
  sdk::Json list = sdk::Json::array();
  for (const auto& m : d->missions) {
    // The version starts as null so that the key is present for every mission; the next line
    // overwrites it when the mission has one.
    list.push_back(
        {{"slug", m.slug}, {"name", m.name}, {"stage", m.stage}, {"active_version", nullptr}});
    if (m.active_version) list.back()["active_version"] = *m.active_version;
  }
  ReplyJSON(w, 200, {{"missions", list}});
}

// Checks the request body first (400), then looks up the deputy, mission and manifest (404 or
// 409). StartRun comes after all of these checks, so a refused launch creates no run.
void Launch(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
  auto body = ObjectBody(req, w);
  if (!body) return;
  auto mission_slug = StringMember(*body, "mission", w);
  if (!mission_slug) return;
  auto notes = StringMember(*body, "notes", w);
  if (!notes) return;
  // The default applies only when the key is absent. An explicit null is returned as null and
  // fails the object check below, unlike a null string member.
  sdk::Json inputs = body->value("inputs", sdk::Json::object());
  if (!inputs.is_object()) return net::WriteError(w, 400, "inputs must be an object");
  if (mission_slug->empty()) return net::WriteError(w, 400, "mission is required");

  auto& st = svc.state;
  Deputy* d = st.FindDeputy(c.org_id, req.params.at("slug"));
  if (!d) return net::WriteError(w, 404, "deputy not found");
  if (d->state != "active") return net::WriteError(w, 409, "deputy is " + d->state);
  const Mission* mission = nullptr;
  for (const auto& m : d->missions) {
    if (m.slug == *mission_slug) mission = &m;
  }
  if (!mission) return net::WriteError(w, 404, "mission not found");
  if (!mission->active_version) return net::WriteError(w, 409, "mission has no active version");
  const ManifestRec* manifest = st.FindManifest(c.org_id, d->manifest_id);
  if (!manifest) return net::WriteError(w, 409, "the deputy's manifest is not available");

  sdk::Run run;
  // The notes are trimmed before rendering, so notes of nothing but spaces add no heading to the
  // task.
  run.Task = Render(*mission, inputs, std::string(TrimSpace(*notes)));
  run.Trigger = "deputy";
  const RunRec& started = StartRun(svc, c, *manifest, std::move(run));
  ReplyJSON(
      w, 201,
      {{"run_id", started.info.ID}, {"status", started.info.State}, {"task", started.info.Task}});
}

// Queues a user message for a run in progress by appending an event to it. The answer is 202 with
// no body, since the text is accepted here and not yet acted on.
void Message(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
  auto body = ObjectBody(req, w);
  if (!body) return;
  auto text = StringMember(*body, "text", w);
  if (!text) return;
  // Trimming is only for this test; the event below carries the text with its original spacing.
  if (TrimSpace(*text).empty()) return net::WriteError(w, 400, "text is required");
  RunRec* run = svc.state.FindRun(req.params.at("run"));
  // A run of another organisation gets the same 404 as an unknown one, so the reply does not
  // reveal that the id exists.
  if (!run || run->info.OrgID != c.org_id) return net::WriteError(w, 404, "run not found");
  if (run->finished) {
    return net::WriteError(w, 409, "the run has already finished; there is nothing to deliver to");
  }
  sdk::RunEvent ev;
  ev.Kind = "message";
  ev.From = "user";
  ev.Text = *text;
  AppendRunEvent(svc, *run, std::move(ev));
  w.SetStatus(202);
}

// Finds an engagement within the caller's organisation. Null means the 404 is already written;
// otherwise the pointer refers to the entry in the state, so changes made through it persist.
Engagement* VisibleEngagement(State& st, const Caller& c, const std::string& id,
                              net::ResponseWriter& w) {
  for (auto& e : st.engagements) {
    if (e.id == id && e.org_id == c.org_id) return &e;
  }
  net::WriteError(w, 404, "engagement not found");
  return nullptr;
}

// Opens the attach window and issues the token that AttachPTY asks for. Attaching again while
// attached is allowed: it replaces the token, so the earlier one stops working, and starts the
// window afresh.
void Attach(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
  if (!ObjectBody(req, w)) return;
  Engagement* e = VisibleEngagement(svc.state, c, req.params.at("engagement"), w);
  if (!e) return;
  if (e->state == "handed_back") return net::WriteError(w, 409, "engagement is closed");
  e->state = "attached";
  e->attach_token = RandomHex(24);
  e->attached_at = Time::Now();
  // The window is counted from attached_at, not from a second clock reading: attached at 10:00
  // with 30 minutes, it expires at 10:30 exactly.
  e->window_expires_at = e->attached_at.Add(std::chrono::minutes(e->window_minutes));
  ReplyJSON(w, 200,
            {{"engagement_id", e->id},
             {"run_id", e->run_id},
             {"attach_token", e->attach_token},
             {"attached_at", FormatRFC3339Nano(e->attached_at)},
             {"window_expires_at", FormatRFC3339Nano(e->window_expires_at)}});
}

// Trades the attach token for a short-lived gateway token. The attach token is not used up, so a
// client can come back for a new gateway token until the window closes or the engagement is handed
// back.
void AttachPTY(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
  auto body = ObjectBody(req, w);
  if (!body) return;
  auto token = StringMember(*body, "attach_token", w);
  if (!token) return;
  Engagement* e = VisibleEngagement(svc.state, c, req.params.at("engagement"), w);
  if (!e) return;
  // The empty test keeps a request without a token from matching an attach_token that is itself
  // empty, as it is after Handback.
  if (e->state != "attached" || token->empty() || *token != e->attach_token ||
      e->window_expires_at < Time::Now()) {
    return net::WriteError(w, 403, "invalid or expired attach token");
  }
  std::string pty_token = RandomHex(32);
  Time expires = Time::Now().Add(kPtyTokenLifetime);
  // Gateway looks the grant up by this token and requires its space to equal the one in the URL,
  // so the grant must be stored before the reply goes out.
  svc.state.gateway_grants[pty_token] = {e->space_id, c.user_id, expires};
  // Without a space the client falls back to its own gateway address.
  std::string url = e->space_id.empty() ? "" : WebSocketBase(svc, req) + "/gateway/" + e->space_id;
  Reply(w, 200, sdk::ConnectResponse{url, pty_token, FormatRFC3339Nano(expires)});
}

// Closes an attached engagement and applies the decision to its run: abort cancels it, revise
// passes the notes on as a user message, and proceed leaves it alone.
void Handback(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
  auto body = ObjectBody(req, w);
  if (!body) return;
  auto decision = StringMember(*body, "decision", w);
  if (!decision) return;
  auto notes = StringMember(*body, "notes", w);
  if (!notes) return;
  if (*decision != "proceed" && *decision != "revise" && *decision != "abort") {
    return net::WriteError(w, 400, "decision must be proceed, revise or abort");
  }
  Engagement* e = VisibleEngagement(svc.state, c, req.params.at("engagement"), w);
  if (!e) return;
  if (e->state != "attached") return net::WriteError(w, 409, "engagement is not attached");
  // The engagement closes whether or not its run still exists. Attach refuses this state, and
  // clearing the token ends its use in AttachPTY.
  e->state = "handed_back";
  e->attach_token.clear();
  if (RunRec* run = svc.state.FindRun(e->run_id); run && !run->finished) {
    if (*decision == "abort") {
      FinishRun(svc, *run, "cancelled", "aborted_at_handback", "");
    } else if (*decision == "revise" && !notes->empty()) {
      sdk::RunEvent ev;
      ev.Kind = "message";
      ev.From = "user";
      ev.Text = *notes;
      AppendRunEvent(svc, *run, std::move(ev));
    }
  }
  ReplyJSON(w, 200, {{"engagement_id", e->id}, {"decision", *decision}});
}

}  // namespace

void RegisterDeputies(net::Router& r, Service& svc) {
  // Adapts a plain handler function to a route inside InOrg. The inner lambda copies fn, which is
  // a parameter gone after this call, but refers to svc, which must therefore outlive the router.
  auto bind = [&svc](void (*fn)(Service&, net::HttpRequest&, net::ResponseWriter&, const Caller&)) {
    return InOrg(svc, [&svc, fn](auto& req, auto& w, const Caller& c) { fn(svc, req, w, c); });
  };
  r.Handle("GET", "/api/deputies",
           InOrg(svc, [&svc](auto&, auto& w, const Caller& c) { ListDeputies(svc, w, c); }));
  r.Handle("GET", "/api/deputies/{slug}/missions", bind(ListMissions));
  r.Handle("POST", "/api/deputies/{slug}/runs", bind(Launch));
  r.Handle("POST", "/api/engagements/runs/{run}/message", bind(Message));
  r.Handle("POST", "/api/engagements/{engagement}/attach", bind(Attach));
  r.Handle("POST", "/api/engagements/{engagement}/attach/pty", bind(AttachPTY));
  r.Handle("POST", "/api/engagements/{engagement}/handback", bind(Handback));
}

}  // namespace tarvale::devserver
