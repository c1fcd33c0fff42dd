// The parts of a space's resolved manifest that carry behaviour. The manifest
// as a whole is the service's and stays raw inside Space.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/sdk/catalogue.h"
#include "libs/sdk/json.h"
#include "libs/sdk/space.h"

namespace tarvale::sdk {

using ContentSource = std::string;
using LockReason = std::string;

// The resolved form (the "network" member of a resolved manifest).
struct NetworkProfile {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string BaseID;
  std::string DefaultAction;
  std::vector<NetworkRule> Rules;

  bool Restricted() const;
};

struct MCPPolicy {
  std::string Default;
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
  std::string Reason;

  bool Restricted() const;
};

struct GitRepo {
  std::string URL;
  std::string Dir;
  std::string Ref;

  std::string CloneDir() const;
};

struct ImageRef {
  std::string Name;
  std::string Reference;
  std::string Digest;

  std::string Resolve(std::string_view registry, std::string_view tag) const;
};

struct ContentOrigin {
  std::string Source;
  std::string Module;
  std::string Version;
  std::string Path;
  std::string Lock;
};
// A one-line attribution of agent content; "" for a missing origin.
std::string AuthorityLine(const ContentOrigin* origin);

struct OAuthClient {
  std::string Registration;
  bool Brokered = false;
};

struct AuthMethodOAuth {
  std::string ProviderKey;
  std::optional<OAuthClient> Client;
};
// Each tolerates a missing record.
std::string RegistryKey(const AuthMethodOAuth* m, std::string_view fallback);
bool MayDynamicallyRegister(const AuthMethodOAuth* m);
bool ConsultsRegistry(const AuthMethodOAuth* m);
bool IsBrokered(const AuthMethodOAuth* m);

struct ResolvedAgent {
  std::string Name;
};

// The members of a resolved manifest that the client gives a meaning to.
struct ResolvedManifest {
  std::string SpaceID;
  std::string SpaceSlug;
  std::string ManifestID;
  std::vector<ResolvedAgent> Agents;
  NetworkProfile Network;
  std::map<std::string, sdk::MCPPolicy> MCPPolicy;
  std::optional<sdk::ToolPolicy> ToolPolicy;
  std::optional<ComputeSpec> Compute;

  std::vector<std::string> AgentNames() const;
  std::string PrimaryAgentName() const;
};
Result<ResolvedManifest> ParseResolvedManifest(const RawJSON& manifest);

TARVALE_SDK_DECLARE_CODEC(NetworkProfile)
TARVALE_SDK_DECLARE_CODEC(MCPPolicy)
TARVALE_SDK_DECLARE_CODEC(GitRepo)
TARVALE_SDK_DECLARE_CODEC(ImageRef)
TARVALE_SDK_DECLARE_CODEC(ContentOrigin)
TARVALE_SDK_DECLARE_CODEC(OAuthClient)
TARVALE_SDK_DECLARE_CODEC(AuthMethodOAuth)
TARVALE_SDK_DECLARE_CODEC(ResolvedAgent)
TARVALE_SDK_DECLARE_CODEC(ResolvedManifest)

}  // namespace tarvale::sdk
