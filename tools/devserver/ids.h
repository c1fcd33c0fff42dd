// Identifiers, secrets and names made up by the development service.
#pragma once

#include <string>
#include <string_view>

namespace tarvale::devserver {

// A random version-4 UUID in its 36-character text form.
std::string NewUUID();
// n random bytes as 2n lower-case hex digits, for tokens and secrets.
std::string RandomHex(size_t n);
// Lower-case a-z0-9 words joined by single "-"; other characters separate words.
std::string Slugify(std::string_view text);
// A name such as "brave-otter-12".
std::string RandomSpaceName();
// The lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace tarvale::devserver
