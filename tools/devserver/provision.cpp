// Space records and the simulated provisioning that brings them up.
#include <chrono>

#include <nlohmann/json.hpp>

#include "tools/devserver/ids.h"
#include "tools/devserver/simulation.h"

namespace tarvale::devserver {
namespace {

// Builds new space records and plays a scripted bring-up for them on the service's scheduler.
// NewSpace returns a filled-in "pending" record and leaves storing it to its caller.
// StartProvisioning asks Plan for the steps and schedules one callback for each; a callback finds
// the space by ID, appends a progress event and may move the state. The generation counter on the
// record ties callbacks to their attempt, so starting again or abandoning makes the older ones do
// nothing.
struct Step {
  std::string step, status, detail;
  std::optional<int64_t> pct;
  std::string error, diagnostic;
  std::string state;  // the space state this step moves to, "" to keep it
};

std::vector<Step> Plan(const SpaceRec& space, bool fail) {
  // StartProvisioning raises the count before it calls Plan, so 1 means the first bring-up. Later
  // ones attach the volume, even for a forked space.
  bool first = space.info.ProvisionCount == 1;
  std::string volume = !first ? "attaching workspace volume"
                       : !space.forked_from.empty()
                           ? "cloning volume " + space.forked_from.substr(0, 8)
                           : "creating workspace volume";
  std::vector<Step> steps = {
      {"schedule", "running", "placing the session on a node", 5, "", "", "scheduling"},
      {"volume", "running", volume, 25, "", "", "provisioning"},
  };
  if (first) {
    steps.push_back({"image", "warning", "", std::nullopt,
                     "image not cached on this node — pulling it first", "", ""});
  }
  // The failed step has to be the last one, because the callback for the last step marks the
  // progress as done. On a first bring-up that gives four steps: schedule, volume, image,
  // pod:start.
  if (fail) {
    steps.push_back({"pod:start", "failed", "", std::nullopt,
                     "container exited during start-up (exit code 137)",
                     "OOMKilled: memory limit reached while starting the agent", "error"});
    return steps;
  }
  steps.push_back({"pod:start", "running", "starting the container", 60, "", "", "starting"});
  steps.push_back({"agent", "running", "waiting for the agent to report in", 90, "", "", ""});
  steps.push_back({"space:ready", "ready", "", std::nullopt, "", "", "ready"});
  return steps;
}

void SetState(SpaceRec& s, const std::string& state) {
  s.info.State = state;
  s.info.StateChangedAt = Time::Now();
}

// The service's complete description of what the space runs; the client keeps it raw.
ojson ResolvedManifest(State& st, const SpaceRec& s, const ManifestRec& m) {
  ojson network = {{"default_action", "allow"}};
  auto named = m.patch.find("network_profile");
  // A missing or non-string value counts as no name, which selects the default profile below.
  std::string wanted =
      named != m.patch.end() && named->is_string() ? named->get<std::string>() : "";
  for (const auto& p : st.network_profiles) {
    // Visibility is tested before the match, so even an exact id cannot pick a profile the
    // organisation may not see. The first match wins; with none, the bare "allow" above stays.
    if (!VisibleTo(p.org_id, s.info.OrgID)) continue;
    if (wanted.empty() ? p.is_default : (p.id == wanted || p.slug == wanted)) {
      network = {{"id", p.id}, {"name", p.name}, {"default_action", p.default_action}};
      if (!p.rules.empty()) {
        network["rules"] = ojson::array();
        for (const auto& r : p.rules) network["rules"].push_back(ToJson(r));
      }
      break;
    }
  }
  ojson out = {{"space_id", s.info.ID},
               {"space_slug", s.info.Slug},
               {"manifest_id", m.id},
               {"stack_version_id", m.stack_version_id},
               {"manifest_owner_scope", s.info.ManifestOwnerScope},
               {"manifest_owner_id", s.info.ManifestOwnerID}};
  if (m.patch.contains("agents") && m.patch["agents"].is_array()) out["agents"] = m.patch["agents"];
  out["network"] = network;
  out["ca_cert"] = "";
  out["ca_key"] = "";
  out["ssh_host_key"] = "";
  out["http_secrets_auto_activate_ids"] = ojson::array();
  return out;
}

// Tries the base, then base-2, base-3 and so on: with "demo" and "demo-2" taken, the result is
// "demo-3". Only spaces of the same organisation count, so two organisations can share a slug.
std::string UniqueSlug(State& st, const std::string& org_id, const std::string& name) {
  std::string base = Slugify(name);
  if (base.empty()) base = "session";
  for (int n = 1;; ++n) {
    std::string slug = n == 1 ? base : base + "-" + std::to_string(n);
    bool taken = false;
    for (const auto& s : st.spaces) taken |= s.info.OrgID == org_id && s.info.Slug == slug;
    if (!taken) return slug;
  }
}

}  // namespace

SpaceRec NewSpace(Service& svc, const Caller& caller, const ManifestRec& manifest,
                  const std::string& name) {
  auto& st = svc.state;
  // The caller must carry the ids of an existing organisation and user, as both pointers are used
  // directly.
  const Org* org = st.FindOrg(caller.org_id);
  const User* user = st.FindUser(caller.user_id);
  SpaceRec s;
  s.info.ID = NewUUID();
  s.info.OrgID = org->id;
  s.info.OrgSlug = org->slug;
  s.info.UserID = user->id;
  s.info.UserName = user->name;
  s.info.Name = name;
  s.info.Slug = UniqueSlug(st, org->id, name);
  s.info.ManifestID = manifest.id;
  s.info.ManifestOwnerScope = manifest.org_id.empty() ? "platform" : "org";
  s.info.ManifestOwnerID = manifest.org_id;
  s.info.CreatedAt = Time::Now();
  s.info.AutoStopMinutes = manifest.auto_stop_minutes > 0 ? manifest.auto_stop_minutes : 60;
  st.volumes.push_back({NewUUID(), org->id, {}});
  s.info.SpaceVolumeID = st.volumes.back().id;
  // Needs the ID, slug, organisation and owner fields set above, since it copies them into the
  // document.
  ojson resolved = ResolvedManifest(st, s, manifest);
  s.info.NetworkDefaultAction = resolved["network"].value("default_action", "");
  s.info.Manifest.text = resolved.dump();
  SetState(s, "pending");
  return s;
}

void StartProvisioning(Service& svc, SpaceRec& space) {
  uint64_t gen = ++space.provision_gen;
  space.progress.clear();
  space.progress_done = false;
  space.info.ProvisionCount++;
  space.info.LastError.clear();
  SetState(space, "provisioning");
  // Reads and clears the flag in one go, so a requested failure hits one attempt and the next runs
  // normally.
  bool fail = std::exchange(svc.state.scenario.fail_next_provision, false);
  auto steps = Plan(space, fail);
  auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < steps.size(); ++i) {
    // Delays count from now, not from the previous step: a first bring-up that succeeds has six
    // steps and becomes ready after six step lengths.
    svc.scheduler.After(
        svc.Step() * static_cast<int>(i + 1),
        [&svc, id = space.info.ID, gen, step = steps[i], last = i + 1 == steps.size(), started] {
          SpaceRec* s = svc.state.FindSpace(id);
          if (!s || s->provision_gen != gen) return;  // stopped or provisioning again
          sdk::ProgressEvent ev{step.step, step.status, step.detail, step.diagnostic,
                                step.pct,  0,           step.error};
          auto elapsed = std::chrono::steady_clock::now() - started;
          // Earlier events report the configured step length; the last reports the real time since
          // the start of the attempt.
          ev.Ms = last ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                       : svc.options.provision_step_ms;
          s->progress.push_back(ev);
          // An empty state, as in the image and agent steps, leaves the space where it was.
          if (!step.state.empty()) SetState(*s, step.state);
          if (step.status == "failed") s->info.LastError = step.error;
          if (step.state == "ready") {
            s->info.StartedAt = s->info.LastActivityAt = Time::Now();
            s->info.PodName = "space-" + s->info.Slug;
            s->info.PodNamespace = "org-" + s->info.OrgSlug;
            s->info.LastNodeName = "dev-node-1";
          }
          s->progress_done = last;
        });
  }
}

void AbandonProvisioning(Service& svc, SpaceRec& space) {
  // Pending callbacks now see a different generation and return. The space's state is not touched
  // here, so setting it is up to the caller.
  ++space.provision_gen;
  space.progress.clear();
  space.progress_done = true;
  svc.Changed();
}

}  // namespace tarvale::devserver
