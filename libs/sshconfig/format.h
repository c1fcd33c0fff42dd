// The managed OpenSSH configuration as text: which spaces get a host entry,
// the file they are rendered into, and the edits of the user's own files
// (the Include block in ~/.ssh/config, the editors' settings line).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/rfc3339.h"
#include "libs/sdk/space.h"

namespace tarvale::sshconfig {

struct Entry {
  std::string Slug, OrgSlug, Name, State;
  std::string Started;     // "5m ago"; empty without a start time
  std::string StartedAbs;  // UTC RFC 3339; empty without a start time
  std::string Host() const { return Slug + "." + (OrgSlug.empty() ? "" : OrgSlug + ".") + "tarvale"; }
};

inline constexpr std::string_view kBeginMarker = "# === BEGIN TARVALE-MANAGED ===";
inline constexpr std::string_view kEndMarker = "# === END TARVALE-MANAGED ===";
inline constexpr std::string_view kPlatformKey = "\"remote.SSH.remotePlatform\"";
inline constexpr std::string_view kPlatformComment = "/* added by tarvale ssh-config */";
// The editors' settings line, with and without the comma that separates it
// from members after it.
inline constexpr std::string_view kPlatformLine =
    "  \"remote.SSH.remotePlatform\": { \"*.tarvale\": \"linux\" }, /* added by tarvale ssh-config */";
inline constexpr std::string_view kPlatformLineLast =
    "  \"remote.SSH.remotePlatform\": { \"*.tarvale\": \"linux\" } /* added by tarvale ssh-config */";

std::string humanizeSince(std::chrono::seconds d);
// Ready and running spaces with a slug, sorted by organisation and slug;
// service text cannot add lines, and a host name with other characters than
// letters, digits, ".", "-" and "_" is left out.
std::vector<Entry> selectEntries(const std::vector<sdk::Space>& spaces, Time now);
std::string render(const std::vector<Entry>& entries, Time now, const std::string& identity_file,
                   const std::string& client_path, const std::string& version);
std::string FilterAndRender(const std::vector<sdk::Space>& spaces, Time now, const std::string& identity_file,
                            const std::string& client_path, const std::string& version, int* count);
// Equal but for the "# Last write: " timestamp.
bool sameIgnoringStamp(std::string_view a, std::string_view b);

// The four-line Include block for the managed file; a path that ssh would
// split or expand (a blank in the home directory) is quoted.
std::string includeBlock(const std::string& include_path);
Result<std::string> stripTarvaleBlock(std::string text);

// Offset of the "{" that opens the root object of a JSON-with-comments text.
std::optional<size_t> rootObjectBrace(std::string_view text);
// The settings text with the line added after the root brace; nothing when
// the setting is present or the root brace is not found.
std::optional<std::string> withRemotePlatform(const std::string& text);
// The settings text without the line the install added (either form);
// nothing when it holds none.
std::optional<std::string> withoutRemotePlatform(const std::string& text);

// A key path as one IdentityFile argument for ssh ("%" doubled, quoted), as
// the managed file writes it; also for ssh's command line.
std::string identityArgument(std::string_view path);

}  // namespace tarvale::sshconfig
