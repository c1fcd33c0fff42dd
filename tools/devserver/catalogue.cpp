// Catalogues (manifests, network profiles, tool policies, skills),
// credentials and integrations.
#include <nlohmann/json.hpp>

#include "libs/base/strings.h"
#include "tools/devserver/ids.h"
#include "tools/devserver/service.h"

namespace tarvale::devserver {
namespace {

// Answers list and lookup requests for an organisation's manifests, network profiles, tool
// policies and skills, and lists or stores credentials. One template, Catalogue, registers both
// GET routes for a kind of record: a member pointer picks the vector in State, one function tells
// which organisation owns a record and another turns it into JSON. Each route here is wrapped in
// InOrg, which supplies the caller whose organisation decides what is shown, and the handlers take
// no lock themselves. Credential replies are built from the metadata alone, so a stored value does
// not travel back.
sdk::Json ManifestJSON(const ManifestRec& m) {
  sdk::Json j = {{"id", m.id},
                 {"name", m.name},
                 {"slug", m.slug},
                 {"stack_version_id", m.stack_version_id},
                 {"patch", m.patch}};
  // Zero stands for no setting, and the key is then left out instead of being sent as 0.
  if (m.auto_stop_minutes != 0) j["auto_stop_minutes"] = m.auto_stop_minutes;
  j["created_at"] = FormatRFC3339Nano(m.created_at);
  j["updated_at"] = FormatRFC3339Nano(m.updated_at);
  return j;
}

sdk::Json ProfileJSON(const NetworkProfileRec& p) {
  // Starting from an explicit array makes a profile without rules encode as [] and not as null.
  sdk::Json rules = sdk::Json::array();
  for (const auto& r : p.rules) rules.push_back(ToJson(r));
  return {{"id", p.id},
          {"name", p.name},
          {"slug", p.slug},
          {"description", p.description},
          {"default_action", p.default_action},
          {"rules", rules},
          {"is_builtin", p.is_builtin},
          {"is_default", p.is_default},
          {"created_at", FormatRFC3339Nano(p.created_at)}};
}

// The owning organisation is not part of the output, as with manifests and profiles.
sdk::Json SkillJSON(const SkillRec& s) {
  return {{"id", s.id},
          {"name", s.name},
          {"slug", s.slug},
          {"description", s.description},
          {"content", s.content},
          {"is_enabled", s.is_enabled},
          {"created_at", FormatRFC3339Nano(s.created_at)}};
}

// Registers a list and a by-id lookup over one catalogue of the caller's organisation.
template <typename Rec, typename OrgOf, typename Encode>
void Catalogue(net::Router& r, Service& svc, const std::string& path,
               std::vector<Rec> State::*items, OrgOf org_of, Encode encode,
               const std::string& what) {
  // Everything but svc is captured by value, because the handlers run long after this call has
  // returned.
  r.Handle("GET", path, InOrg(svc, [&svc, items, org_of, encode](auto&, auto& w, const Caller& c) {
             sdk::Json out = sdk::Json::array();
             for (const auto& item : svc.state.*items) {
               if (VisibleTo(org_of(item), c.org_id)) out.push_back(encode(item));
             }
             ReplyJSON(w, 200, out);
           }));
  // The record types share no common ID member, so the lookup encodes each record and compares the
  // "id" in its JSON. An encoder passed to Catalogue must therefore write "id" as a string, or its
  // records cannot be found.
  r.Handle("GET", path + "/{id}",
           InOrg(svc, [&svc, items, org_of, encode, what](auto& req, auto& w, const Caller& c) {
             for (const auto& item : svc.state.*items) {
               sdk::Json j = encode(item);
               // A record the caller may not see is passed over like one that does not match, so
               // both end in the same 404.
               if (VisibleTo(org_of(item), c.org_id) && j.value("id", "") == req.params.at("id")) {
                 return ReplyJSON(w, 200, j);
               }
             }
             net::WriteError(w, 404, what + " not found");
           }));
}

void AddCredential(Service& svc, net::HttpRequest& req, net::ResponseWriter& w, const Caller& c) {
  auto body = DecodeBody<sdk::StoreCredentialRequest>(req, w);
  if (!body) return;
  std::string name(TrimSpace(body->Name));
  if (name.empty()) return net::WriteError(w, 400, "name is required");
  // Trimming is only for this check: the type is stored as it was sent, while the name is stored
  // trimmed.
  if (TrimSpace(body->Type).empty()) return net::WriteError(w, 400, "type is required");
  auto& st = svc.state;
  for (auto& cred : st.credentials) {
    auto& m = cred.meta;
    // The same name from the same user in the same organisation replaces the value in place. The
    // ID, creation time and display name stay, and the version goes up by one, so a second store
    // turns version 1 into 2. Another user's credential of that name is left alone.
    if (cred.org_id == c.org_id && m.OwnerID == c.user_id && m.Name == name) {
      cred.value = std::move(body->Value);
      m.Type = body->Type;
      m.Version++;
      m.Status = "active";
      m.StatusChangedAt = Time::Now();
      // A replacement answers 201, just as a new credential does.
      return Reply(w, 201, m);
    }
  }
  const User* user = st.FindUser(c.user_id);
  CredentialRec cred;
  cred.org_id = c.org_id;
  cred.value = std::move(body->Value);
  auto& m = cred.meta;
  m.ID = NewUUID();
  m.Name = name;
  m.DisplayName = body->DisplayName.empty() ? name : body->DisplayName;
  // The slug comes from the name even when a separate display name was given.
  m.Slug = Slugify(name);
  m.Type = body->Type;
  m.Scope = "personal";
  m.OwnerScope = "user";
  m.OwnerID = user->id;
  m.OwnerName = user->name;
  m.Access = "manage";
  m.CanManage = true;
  m.Source = "user";
  m.Status = "active";
  m.Version = 1;
  m.CreatedAt = Time::Now();
  st.credentials.push_back(std::move(cred));
  Reply(w, 201, m);
}

}  // namespace

void RegisterCatalogue(net::Router& r, Service& svc) {
  Catalogue(
      r, svc, "/api/manifests", &State::manifests, [](const ManifestRec& m) { return m.org_id; },
      ManifestJSON, "manifest");
  Catalogue(
      r, svc, "/api/network-profiles", &State::network_profiles,
      [](const NetworkProfileRec& p) { return p.org_id; }, ProfileJSON, "network profile");
  // Tool policies are kept in their wire type already, so no encoder of their own is needed and
  // ToJson does the work.
  Catalogue(
      r, svc, "/api/tool-policies", &State::tool_policies,
      [](const sdk::ToolPolicy& p) { return p.OrgID; },
      [](const sdk::ToolPolicy& p) { return ToJson(p); }, "tool policy");
  Catalogue(
      r, svc, "/api/skills", &State::skills, [](const SkillRec& s) { return s.org_id; }, SkillJSON,
      "skill");

  r.Handle("GET", "/api/credentials", InOrg(svc, [&svc](auto&, auto& w, const Caller& c) {
             std::vector<sdk::CredentialMeta> out;
             for (const auto& cred : svc.state.credentials) {
               // Callers see their own credentials and those shared with the whole organisation,
               // and in both cases only within the organisation they are acting in.
               bool mine = cred.meta.OwnerID == c.user_id || cred.meta.Scope == "org";
               if (cred.org_id == c.org_id && mine) out.push_back(cred.meta);
             }
             ReplyList(w, out);
           }));
  r.Handle("POST", "/api/credentials", InOrg(svc, [&svc](auto& req, auto& w, const Caller& c) {
             AddCredential(svc, req, w, c);
           }));
  // Integrations are not filtered: each caller gets the same list.
  r.Handle("GET", "/api/connections",
           InOrg(svc, [&svc](auto&, auto& w, auto&) { ReplyList(w, svc.state.integrations); }));
}

}  // namespace tarvale::devserver
