/*
 * Looks up records in the State's vectors by linear scan. The Find methods return a pointer into
 * the vector, or null when nothing matches; the pointer holds only until that vector grows or
 * loses elements. Nothing here takes a lock, so the caller must hold the mutex that guards the
 * State. RoleIn adds the rule that a deleted organisation gives no role, and DefaultOrg builds on
 * it.
 */
#include "tools/devserver/model.h"

#include <algorithm>

#include "libs/base/strings.h"

namespace tarvale::devserver {
namespace {

template <typename T, typename Pred>
T* FindIf(std::vector<T>& items, Pred pred) {
  auto it = std::find_if(items.begin(), items.end(), pred);
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

User* State::FindUser(const std::string& id) {
  return FindIf(users, [&](const User& u) { return u.id == id; });
}

// Lower-cases both sides for the comparison, so the stored spelling stays as it was entered.
User* State::FindUserByEmail(const std::string& email) {
  std::string want = ToLower(email);
  return FindIf(users, [&](const User& u) { return ToLower(u.email) == want; });
}

Org* State::FindOrg(const std::string& id) {
  return FindIf(orgs, [&](const Org& o) { return o.id == id; });
}

Membership* State::FindMembership(const std::string& user_id, const std::string& org_id) {
  return FindIf(memberships,
                [&](const Membership& m) { return m.user_id == user_id && m.org_id == org_id; });
}

std::string State::RoleIn(const std::string& user_id, const std::string& org_id) {
  const Org* org = FindOrg(org_id);
  if (!org || org->deleted_at) return "";
  const Membership* m = FindMembership(user_id, org_id);
  return m ? m->role : "";
}

// A last organisation that was deleted or left gives an empty role and is passed over. The
// fallback follows the order of memberships, so the earliest one still live wins.
std::string State::DefaultOrg(const User& user) {
  if (!user.last_org_id.empty() && !RoleIn(user.id, user.last_org_id).empty()) {
    return user.last_org_id;
  }
  for (const auto& m : memberships) {
    if (m.user_id == user.id && !RoleIn(user.id, m.org_id).empty()) return m.org_id;
  }
  return "";
}

// Counts memberships without looking at whether the organisation is deleted.
int State::Owners(const std::string& org_id) const {
  return static_cast<int>(
      std::count_if(memberships.begin(), memberships.end(),
                    [&](const Membership& m) { return m.org_id == org_id && m.role == "owner"; }));
}

SpaceRec* State::FindSpace(const std::string& id) {
  return FindIf(spaces, [&](const SpaceRec& s) { return s.info.ID == id; });
}

RunRec* State::FindRun(const std::string& id) {
  return FindIf(runs, [&](const RunRec& r) { return r.info.ID == id; });
}

Volume* State::FindVolume(const std::string& id) {
  return FindIf(volumes, [&](const Volume& v) { return v.id == id; });
}

// The first entry in vector order wins, whichever of the three ways it matches, so an earlier
// match by name beats a later one by id. Case is ignored for names but not for ids and slugs.
const ManifestRec* State::FindManifest(const std::string& org_id, const std::string& ref) const {
  std::string lower = ToLower(ref);
  for (const auto& m : manifests) {
    if (VisibleTo(m.org_id, org_id) && (m.id == ref || m.slug == ref || ToLower(m.name) == lower)) {
      return &m;
    }
  }
  return nullptr;
}

Deputy* State::FindDeputy(const std::string& org_id, const std::string& slug) {
  return FindIf(deputies,
                [&](const Deputy& d) { return VisibleTo(d.org_id, org_id) && d.slug == slug; });
}

}  // namespace tarvale::devserver
