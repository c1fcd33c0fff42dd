// Seeding the state from a JSON fixture (format in README.md).
#include <nlohmann/json.hpp>

#include "libs/base/strings.h"
#include "tools/devserver/ids.h"
#include "tools/devserver/service.h"

namespace tarvale::devserver {
namespace {

using nlohmann::json;

// Carries a loader's message up to LoadFixture, so the loaders need not return errors. It does not
// derive from std::exception and so needs its own catch there.
struct FixtureError {
  std::string message;
};

// Treats null like a missing key. A value of another type makes get throw, which LoadFixture turns
// into an error.
std::string Str(const json& j, const char* key, const std::string& fallback = "") {
  return j.contains(key) && !j[key].is_null() ? j[key].get<std::string>() : fallback;
}

// Gives records without an id a random one, which differs on each load; a record that others refer
// to needs its id written in the fixture.
std::string IdOf(const json& j) { return Str(j, "id", NewUUID()); }

// A missing, null or empty time means now; text that does not parse fails the load, with the key
// named in the message.
Time TimeOf(const json& j, const char* key) {
  std::string text = Str(j, key);
  if (text.empty()) return Time::Now();
  auto t = ParseRFC3339(text);
  if (!t) throw FixtureError{std::string(key) + ": " + t.error().Message()};
  return *t;
}

// Turns a fixture object into an SDK record by way of its JSON text, so the fixture uses the same
// field names as sdk::Decode. The word in what starts the error message.
template <typename T>
T DecodeRecord(const json& j, const char* what) {
  auto v = sdk::Decode<T>(j.dump());
  if (!v) throw FixtureError{std::string(what) + ": " + v.error().Message()};
  return std::move(*v);
}

// Returns a reference, either into root or to one shared empty array, so root must outlive the
// loop over it. A missing key means no records, but a key set to null is an error.
const json& List(const json& root, const char* key) {
  static const json empty = json::array();
  auto it = root.find(key);
  if (it == root.end()) return empty;
  if (!it->is_array()) throw FixtureError{std::string(key) + " must be an array"};
  return *it;
}

// Loads organisations, then users, then memberships, because each step looks up records from the
// ones before it.
void LoadAccounts(State& st, const json& root) {
  for (const auto& o : List(root, "orgs")) {
    // Name and slug fill in for each other: "Acme Labs" alone gets the slug "acme-labs", a slug
    // alone doubles as the name, and with neither both become "org".
    std::string name = Str(o, "name", Str(o, "slug", "org"));
    st.orgs.push_back({IdOf(o), Str(o, "slug", Slugify(name)), name, Str(o, "plan", "free"),
                       TimeOf(o, "created_at"), std::nullopt});
  }
  for (const auto& u : List(root, "users")) {
    User user{u.at("id"), u.at("email"), Str(u, "name"), Str(u, "password"), Str(u, "org_id")};
    // "org_id" with "role" is shorthand for a membership, of an organisation made up if need be.
    if (!user.last_org_id.empty() && u.contains("role")) {
      // A made-up organisation takes the given id as its name too: "org_1" gets the name "org_1",
      // the slug "org-1" and the plan "free".
      if (!st.FindOrg(user.last_org_id)) {
        st.orgs.push_back({user.last_org_id, Slugify(user.last_org_id), user.last_org_id, "free",
                           Time::Now(), std::nullopt});
      }
      st.memberships.push_back(
          {user.id, user.last_org_id, u["role"].get<std::string>(), Time::Now()});
    }
    st.users.push_back(std::move(user));
  }
  for (const auto& m : List(root, "memberships")) {
    Membership mem{m.at("user_id"), m.at("org_id"), Str(m, "role", "member"),
                   TimeOf(m, "joined_at")};
    // Both ends must be known by now, either from the lists above or from the shorthand.
    if (!st.FindUser(mem.user_id)) throw FixtureError{"membership of unknown user " + mem.user_id};
    if (!st.FindOrg(mem.org_id)) throw FixtureError{"membership in unknown org " + mem.org_id};
    if (!sdk::IsValidRole(mem.role)) throw FixtureError{"membership with invalid role " + mem.role};
    // The first membership for a user and organisation wins, so an entry here does not override
    // the role given by the shorthand.
    if (!st.FindMembership(mem.user_id, mem.org_id)) st.memberships.push_back(mem);
  }
}

// Loads the records that deputies and spaces build on. Here org_id may be left out, which stores
// it as "", and it is not checked against the known organisations.
void LoadCatalogues(State& st, const json& root) {
  for (const auto& m : List(root, "manifests")) {
    ManifestRec rec{Str(m, "org_id"), IdOf(m), m.at("name"), Str(m, "slug"),
                    Str(m, "stack_version_id")};
    if (rec.slug.empty()) rec.slug = Slugify(rec.name);
    if (m.contains("patch")) rec.patch = m["patch"];
    rec.auto_stop_minutes = m.value("auto_stop_minutes", int64_t{0});
    rec.created_at = TimeOf(m, "created_at");
    // Without its own time a manifest counts as last updated when it was created. Calling TimeOf
    // regardless would give the load time instead, later than a created_at in the past.
    rec.updated_at = m.contains("updated_at") ? TimeOf(m, "updated_at") : rec.created_at;
    st.manifests.push_back(std::move(rec));
  }
  for (const auto& p : List(root, "network_profiles")) {
    NetworkProfileRec rec{Str(p, "org_id"),      IdOf(p),
                          p.at("name"),          Str(p, "slug"),
                          Str(p, "description"), Str(p, "default_action", "allow")};
    if (rec.slug.empty()) rec.slug = Slugify(rec.name);
    for (const auto& r : p.value("rules", json::array()))
      rec.rules.push_back(DecodeRecord<sdk::NetworkRule>(r, "rule"));
    rec.is_builtin = p.value("is_builtin", false);
    rec.is_default = p.value("is_default", false);
    rec.created_at = TimeOf(p, "created_at");
    st.network_profiles.push_back(std::move(rec));
  }
  for (const auto& p : List(root, "tool_policies")) {
    auto rec = DecodeRecord<sdk::ToolPolicy>(p, "tool policy");
    if (rec.ID.empty()) rec.ID = NewUUID();
    // Both times come from one clock reading, so a policy without a creation time shows equal
    // values, even if the fixture gave an update time.
    if (rec.CreatedAt.IsZero()) rec.CreatedAt = rec.UpdatedAt = Time::Now();
    st.tool_policies.push_back(std::move(rec));
  }
  for (const auto& s : List(root, "skills")) {
    SkillRec rec{Str(s, "org_id"),
                 IdOf(s),
                 s.at("name"),
                 Str(s, "slug"),
                 Str(s, "description"),
                 Str(s, "content"),
                 s.value("is_enabled", true),
                 TimeOf(s, "created_at")};
    if (rec.slug.empty()) rec.slug = Slugify(rec.name);
    st.skills.push_back(std::move(rec));
  }
  for (const auto& i : List(root, "integrations")) {
    st.integrations.push_back(DecodeRecord<sdk::Integration>(i, "integration"));
  }
}

// Checks the organisation and owner, then fills whatever the fixture left out. Only metadata is
// decoded from the fixture.
void LoadCredentials(State& st, const json& root) {
  for (const auto& c : List(root, "credentials")) {
    // The organisation is read separately because it is kept beside the metadata; the last member
    // starts empty.
    CredentialRec rec{Str(c, "org_id"), DecodeRecord<sdk::CredentialMeta>(c, "credential"), ""};
    // Refers into rec, so the defaults below must be set before rec is moved into the state.
    auto& m = rec.meta;
    if (!st.FindOrg(rec.org_id)) throw FixtureError{"credential in unknown org " + rec.org_id};
    const User* owner = st.FindUser(m.OwnerID);
    if (!owner) throw FixtureError{"credential of unknown owner " + m.OwnerID};
    if (m.ID.empty()) m.ID = NewUUID();
    if (m.Slug.empty()) m.Slug = Slugify(m.Name);
    if (m.DisplayName.empty()) m.DisplayName = m.Name;
    if (m.Scope.empty()) m.Scope = "personal";
    if (m.OwnerScope.empty()) m.OwnerScope = "user";
    if (m.OwnerName.empty()) m.OwnerName = owner->name;
    if (m.Source.empty()) m.Source = "user";
    if (m.Status.empty()) m.Status = "active";
    // Zero stands for a version that was not given, so numbering starts at 1.
    if (m.Version == 0) m.Version = 1;
    if (m.CreatedAt.IsZero()) m.CreatedAt = Time::Now();
    st.credentials.push_back(std::move(rec));
  }
}

// Builds each space together with the volume that holds its files. The organisation and user must
// already be loaded, as their slug and name are copied into the space.
void LoadSpaces(State& st, const json& root) {
  for (const auto& j : List(root, "spaces")) {
    SpaceRec s;
    s.info = DecodeRecord<sdk::Space>(j, "space");
    auto& sp = s.info;
    const Org* org = st.FindOrg(sp.OrgID);
    const User* user = st.FindUser(sp.UserID);
    if (!org || !user) throw FixtureError{"space " + sp.Name + ": unknown org or user"};
    if (sp.ID.empty()) sp.ID = NewUUID();
    if (sp.Slug.empty()) sp.Slug = Slugify(sp.Name);
    if (sp.State.empty()) sp.State = "ready";
    if (sp.CreatedAt.IsZero()) sp.CreatedAt = Time::Now();
    sp.OrgSlug = org->slug;
    sp.UserName = user->name;
    // Must be settled before the volume is built below, since this id is what links the two.
    if (!sp.SpaceVolumeID || sp.SpaceVolumeID->empty()) sp.SpaceVolumeID = NewUUID();
    if (sp.Manifest.Empty()) {
      // Uses the id and slug, so it has to follow their defaults above; earlier, a space without
      // them would get a manifest with empty values.
      sp.Manifest.text =
          ojson{{"space_id", sp.ID}, {"space_slug", sp.Slug}, {"manifest_id", sp.ManifestID}}
              .dump();
    }
    Volume vol{*sp.SpaceVolumeID, org->id, {}};
    json files = j.value("files", json::object());
    // Each entry maps a path to the file's whole text; a value that is not a string fails the
    // load.
    for (const auto& [path, text] : files.items()) vol.files[path] = text.get<std::string>();
    st.volumes.push_back(std::move(vol));
    for (const auto& p : j.value("ports", json::array()))
      s.ports.push_back(DecodeRecord<sdk::PortInfo>(p, "port"));
    st.spaces.push_back(std::move(s));
  }
}

// Loads deputies with their missions, then engagements. A deputy must name a manifest visible to
// its organisation, which Launch looks up again when it starts a run.
void LoadDeputies(State& st, const json& root) {
  for (const auto& d : List(root, "deputies")) {
    Deputy dep{Str(d, "org_id"),
               d.at("slug"),
               Str(d, "name", d.at("slug").get<std::string>()),
               Str(d, "description"),
               Str(d, "state", "active"),
               Str(d, "manifest_id")};
    if (!st.FindManifest(dep.org_id, dep.manifest_id)) {
      throw FixtureError{"deputy " + dep.slug + ": unknown manifest " + dep.manifest_id};
    }
    for (const auto& m : d.value("missions", json::array())) {
      Mission mission{m.at("slug"), Str(m, "name", m.at("slug").get<std::string>()),
                      Str(m, "stage", "live"), std::nullopt, Str(m, "prompt")};
      // Missing and null both leave the version unset, and Launch then answers 409 for the
      // mission.
      if (m.contains("active_version") && !m["active_version"].is_null()) {
        mission.active_version = m["active_version"].get<int64_t>();
      }
      dep.missions.push_back(std::move(mission));
    }
    st.deputies.push_back(std::move(dep));
  }
  for (const auto& e : List(root, "engagements")) {
    Engagement eng{IdOf(e), e.at("org_id"), Str(e, "run_id"), Str(e, "space_id")};
    if (!st.FindOrg(eng.org_id)) throw FixtureError{"engagement in unknown org " + eng.org_id};
    // Attach adds this to the time of attaching, so by default a window lasts half an hour.
    eng.window_minutes = e.value("window_minutes", int64_t{30});
    st.engagements.push_back(std::move(eng));
  }
}

}  // namespace

// Parses the text and runs the loaders in order of dependency: accounts first, since credentials
// and spaces look up organisations and users, and catalogues before deputies, which need
// manifests. Exceptions from the loaders or the JSON library become a failed Result.
Result<void> LoadFixture(Service& svc, const std::string& text) {
  try {
    auto root = json::parse(text);
    if (!root.is_object()) return Fail("fixture: expected a JSON object");
    auto& st = svc.state;
    LoadAccounts(st, root);
    LoadCatalogues(st, root);
    LoadCredentials(st, root);
    LoadSpaces(st, root);
    LoadDeputies(st, root);
    return {};
  } catch (const FixtureError& e) {
    return Fail(Errorf("fixture: {}", e.message));
  } catch (const std::exception& e) {
    return Fail(Errorf("fixture: {}", e.what()));
  }
}

}  // namespace tarvale::devserver
