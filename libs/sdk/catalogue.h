// Catalogue, credential and integration records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/rfc3339.h"
#include "libs/sdk/json.h"

namespace tarvale::sdk {

using RuleAction = std::string;  // "allow", "deny"
using Protocol = std::string;
using AccessLevel = std::string;
using AccessVia = std::string;

// Inside this struct the member Protocol hides the alias of the same name.
struct NetworkRule {
  std::string Protocol;
  // 0 stands for no port: the key is omitted on encoding, and a missing key decodes to 0.
  int64_t Port = 0;
  std::vector<std::string> Domains;
  std::string Action;  // a RuleAction
  std::vector<std::string> Tools;
};

struct ToolRule {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Slug;
  std::string Description;
  std::string Tool;
  std::string Mode;  // "deny", "allow_only", …
  std::vector<std::string> Pattern;
  bool IsBuiltin = false;
  // A zero time is omitted from the JSON here, unlike CredentialMeta::CreatedAt, which is written
  // even when zero.
  Time CreatedAt;
  Time UpdatedAt;
};

struct TargetRule {
  std::string ID;
  std::string Tool;
  std::string Resolver;
  std::string Mode;
  std::vector<std::string> Match;
  std::string Description;
};

struct ToolPolicy {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Slug;
  std::vector<ToolRule> Rules;
  std::vector<TargetRule> TargetRules;
  Time CreatedAt;
  Time UpdatedAt;
};

struct CredentialMeta {
  std::string ID;
  std::string Name;
  std::string DisplayName;
  std::string Slug;
  std::string Type;
  std::string Scope;
  std::string OwnerScope;
  std::string OwnerID;
  std::string OwnerName;
  std::string AccessVia;
  std::string AccessViaTeamName;
  std::string Access;
  // Unset and 0 differ: unset drops the key, 0 is written as 0. A JSON null leaves it unset after
  // Decode.
  std::optional<int64_t> ShareCount;
  std::optional<bool> CanManage;
  bool ActsAsPerson = false;
  std::string VaultConnectionID;
  std::string Source;
  std::string Status;
  int64_t Version = 0;
  Time CreatedAt;
  std::optional<Time> LastUsedAt;
  std::optional<Time> StatusChangedAt;
};

struct Integration {
  std::string Name;
  std::string DisplayName;
  std::string AuthType;
  bool Connected = false;
  // The optional alone tells set from unset, so a held zero time would still be written.
  std::optional<Time> ConnectedAt;
  std::string Status;
  std::optional<Time> StatusChangedAt;
};

struct StoreCredentialRequest {
  std::string Name;
  std::string DisplayName;
  std::string Type;
  std::string Value;
};

// These declarations let Decode and DecodeList find FromJson through the record's namespace, and
// let codecs in other source files nest these records without seeing their Schema.
TARVALE_SDK_DECLARE_CODEC(NetworkRule)
TARVALE_SDK_DECLARE_CODEC(ToolRule)
TARVALE_SDK_DECLARE_CODEC(TargetRule)
TARVALE_SDK_DECLARE_CODEC(ToolPolicy)
TARVALE_SDK_DECLARE_CODEC(CredentialMeta)
TARVALE_SDK_DECLARE_CODEC(Integration)
TARVALE_SDK_DECLARE_CODEC(StoreCredentialRequest)

}  // namespace tarvale::sdk
