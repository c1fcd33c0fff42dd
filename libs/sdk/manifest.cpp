/*
 * Gives the manifest records their JSON form and answers questions about them: whether a policy
 * restricts anything, where a repository is cloned, which image to use, what source line goes with
 * a piece of content and how an OAuth client is treated. ParseResolvedManifest is the way in from
 * raw text and decodes through the Schema tables, which precede the macros that instantiate them.
 * The other functions only read members, and they meet empty members and null pointers with
 * fallbacks, not errors.
 */
#include "libs/sdk/manifest.h"

#include "libs/sdk/codec.h"

namespace tarvale::sdk {
namespace codec {

// default_action is written even when empty; the other keys are dropped when their member is
// empty.
template <>
struct Schema<NetworkProfile> {
  using N = NetworkProfile;
  static constexpr auto fields = std::make_tuple(
      Field{"id", &N::ID, kOmitEmpty}, Field{"name", &N::Name, kOmitEmpty},
      Field{"description", &N::Description, kOmitEmpty}, Field{"base_id", &N::BaseID, kOmitEmpty},
      Field{"default_action", &N::DefaultAction}, Field{"rules", &N::Rules, kOmitEmpty});
};
template <>
struct Schema<MCPPolicy> {
  static constexpr auto fields = std::make_tuple(
      Field{"default", &MCPPolicy::Default, kOmitEmpty}, Field{"allow", &MCPPolicy::Allow, kOmitEmpty},
      Field{"deny", &MCPPolicy::Deny, kOmitEmpty}, Field{"reason", &MCPPolicy::Reason, kOmitEmpty});
};
template <>
struct Schema<GitRepo> {
  static constexpr auto fields = std::make_tuple(
      Field{"url", &GitRepo::URL}, Field{"dir", &GitRepo::Dir, kOmitEmpty}, Field{"ref", &GitRepo::Ref, kOmitEmpty});
};
template <>
struct Schema<ImageRef> {
  static constexpr auto fields =
      std::make_tuple(Field{"name", &ImageRef::Name, kOmitEmpty}, Field{"reference", &ImageRef::Reference, kOmitEmpty},
                      Field{"digest", &ImageRef::Digest, kOmitEmpty});
};
template <>
struct Schema<ContentOrigin> {
  using C = ContentOrigin;
  static constexpr auto fields = std::make_tuple(
      Field{"source", &C::Source}, Field{"module", &C::Module, kOmitEmpty},
      Field{"version", &C::Version, kOmitEmpty}, Field{"path", &C::Path, kOmitEmpty},
      Field{"lock", &C::Lock, kOmitEmpty});
};
template <>
struct Schema<OAuthClient> {
  static constexpr auto fields = std::make_tuple(Field{"registration", &OAuthClient::Registration, kOmitEmpty},
                                                 Field{"brokered", &OAuthClient::Brokered, kOmitEmpty});
};
template <>
struct Schema<AuthMethodOAuth> {
  static constexpr auto fields = std::make_tuple(Field{"provider_key", &AuthMethodOAuth::ProviderKey, kOmitEmpty},
                                                 Field{"client", &AuthMethodOAuth::Client, kOmitEmpty});
};
template <>
struct Schema<ResolvedAgent> {
  static constexpr auto fields = std::make_tuple(Field{"name", &ResolvedAgent::Name});
};
template <>
struct Schema<ResolvedManifest> {
  using M = ResolvedManifest;
  static constexpr auto fields = std::make_tuple(
      Field{"space_id", &M::SpaceID, kOmitEmpty}, Field{"space_slug", &M::SpaceSlug, kOmitEmpty},
      Field{"manifest_id", &M::ManifestID, kOmitEmpty}, Field{"agents", &M::Agents, kOmitEmpty},
      Field{"network", &M::Network}, Field{"tool_policy", &M::ToolPolicy, kOmitEmpty},
      Field{"mcp_policy", &M::MCPPolicy, kOmitEmpty}, Field{"compute", &M::Compute, kOmitEmpty});
};

}  // namespace codec

TARVALE_SDK_CODEC(NetworkProfile)
TARVALE_SDK_CODEC(MCPPolicy)
TARVALE_SDK_CODEC(GitRepo)
TARVALE_SDK_CODEC(ImageRef)
TARVALE_SDK_CODEC(ContentOrigin)
TARVALE_SDK_CODEC(OAuthClient)
TARVALE_SDK_CODEC(AuthMethodOAuth)
TARVALE_SDK_CODEC(ResolvedAgent)
TARVALE_SDK_CODEC(ResolvedManifest)

bool NetworkProfile::Restricted() const {
  // One rule is enough, even one that allows. An empty DefaultAction counts as open, while a value
  // other than "allow" counts as restricted.
  return !Rules.empty() || (!DefaultAction.empty() && DefaultAction != "allow");
}

// Allow entries alone do not count: without a Deny entry, Default has to be exactly "deny".
bool MCPPolicy::Restricted() const { return !Deny.empty() || Default == "deny"; }

namespace {

// Lexical path cleaning, as Go's path.Clean does it.
std::string CleanPath(std::string_view p) {
  // Splits on slashes and rebuilds from the parts that remain: "/a/./b//../c" becomes "/a/c", and
  // "a/.." becomes ".".
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A kept ".." cannot be cancelled by the next one, so "../../x" stays as it is. In a rooted
      // path a ".." with nothing left to remove is dropped, since there is nothing above "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string GitRepo::CloneDir() const {
  // An explicit Dir is returned as given, without cleaning.
  if (!Dir.empty()) return Dir;
  std::string_view url = URL;
  std::string element;
  if (url.empty()) {
    // CleanPath drops the ".", so an empty URL yields the workspace directory itself.
    element = ".";
  } else {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.empty()) {
      element = "/";
    } else {
      auto slash = url.rfind('/');
      // The last path element: "acme/tool.git/" has lost its trailing slash by now and gives
      // "tool.git", which ends up as "/home/agent/workspace/tool".
      element = std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
    }
  }
  if (element.size() > 3 && element.ends_with(".git")) element.resize(element.size() - 4);
  return CleanPath("/home/agent/workspace/" + element);
}

std::string ImageRef::Resolve(std::string_view registry, std::string_view tag) const {
  if (!Reference.empty()) {
    std::string ref = Reference;
    constexpr std::string_view kMarker = "/tarvale-tools/";
    auto at = ref.rfind(kMarker);
    if (!registry.empty() && at != std::string::npos) {
      // Replaces everything up to and including the last marker: "old/tarvale-tools/go:1" with
      // registry "mirror" becomes "mirror/go:1". A reference without the marker is left alone.
      ref = std::string(registry) + "/" + ref.substr(at + kMarker.size());
    }
    if (Digest.empty() || ref.find("@sha256:") != std::string::npos) return ref;
    std::string_view digest = Digest;
    // Digest may come with or without its "@"; both forms end up with one.
    if (digest.front() == '@') digest.remove_prefix(1);
    return ref + "@" + std::string(digest);
  }
  if (Name.empty()) return "";
  // Name "go" with registry "mirror" and no tag gives "mirror/go:latest". Digest is not used on
  // this path.
  if (!registry.empty()) return std::string(registry) + "/" + Name + ":" + std::string(tag.empty() ? "latest" : tag);
  return Name;
}

// Sources are compared exactly, case included; a null origin or a source not listed gives an empty
// string.
std::string AuthorityLine(const ContentOrigin* origin) {
  if (!origin) return "";
  const std::string& s = origin->Source;
  if (s == "user") return "_Source: the user's own instructions. These outrank package guidance._";
  if (s == "memory") return "_Source: memory — learned in an earlier session. Ranks below the user's own context._";
  if (s == "platform") return "_Source: Tarvale — facts about this environment._";
  if (s == "system_package") return "_Source: Tarvale — always on in every session._";
  if (s == "package" || s == "context_source") {
    std::string module = origin->Module.empty() ? "a package" : origin->Module;
    if (origin->Lock == "org") return "_Source: `" + module + "`, required by your organisation._";
    return "_Source: the `" + module + "` package._";
  }
  return "";
}

std::string RegistryKey(const AuthMethodOAuth* m, std::string_view fallback) {
  if (m && !m->ProviderKey.empty()) return m->ProviderKey;
  return std::string(fallback);
}
// Only an explicit "registered" says no; a null method, no client or another value says yes.
bool MayDynamicallyRegister(const AuthMethodOAuth* m) {
  return !(m && m->Client && m->Client->Registration == "registered");
}
// Here "dynamic" is the one refusal, so without a registration setting both this and
// MayDynamicallyRegister are true.
bool ConsultsRegistry(const AuthMethodOAuth* m) {
  return !(m && m->Client && m->Client->Registration == "dynamic");
}
bool IsBrokered(const AuthMethodOAuth* m) { return m && m->Client && m->Client->Brokered; }

std::vector<std::string> ResolvedManifest::AgentNames() const {
  std::vector<std::string> names;
  for (const auto& a : Agents) names.push_back(a.Name);
  return names;
}

// The first agent in manifest order counts as the primary one; calling front on an empty list
// would be undefined.
std::string ResolvedManifest::PrimaryAgentName() const { return Agents.empty() ? "" : Agents.front().Name; }

Result<ResolvedManifest> ParseResolvedManifest(const RawJSON& manifest) {
  // An empty manifest is a success with default members; passed on to Decode, empty text would be
  // an error instead.
  if (manifest.Empty()) return ResolvedManifest{};
  return Decode<ResolvedManifest>(manifest.text);
}

}  // namespace tarvale::sdk
