// String, UTF-8 and quoting helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvale {

// Go's %q: a double-quoted string with Go escapes (\n, \t, \", \\, \xNN for
// invalid bytes and ASCII controls, \uNNNN / \UNNNNNNNN for other non-printable
// code points). Printable characters, non-ASCII included, stay as they are.
std::string Quote(std::string_view s);

// Decodes one UTF-8 code point at s[i]; advances i. Invalid input yields
// kInvalidRune and advances one byte.
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;
char32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, char32_t r);

// Text from the service or a peer made safe for a terminal: C0 and C1
// control characters, DEL and bytes that are not UTF-8 become U+FFFD, so no
// escape sequence can set a title, move the cursor or forge lines. kText
// keeps line feeds and tabs for texts that may hold them (errors, content).
enum class Controls { kLine, kText };
std::string SanitizeControls(std::string_view s, Controls keep = Controls::kLine);
// The same text with its control characters removed rather than replaced,
// for places that have no use for a mark (completion candidates,
// notifications); bytes that are not UTF-8 still become U+FFFD.
std::string StripControls(std::string_view s);

// Terminal columns taken by s: wide East Asian characters count 2, combining
// marks 0, ANSI escape sequences (styling) 0.
int DisplayWidth(std::string_view s);

// A peer's error text as a message may carry it: at most max bytes (cut on a
// UTF-8 boundary), then "… (N more bytes)". A hostile service must not fill
// the terminal with one error.
std::string ShortenPeerText(std::string_view s, size_t max = 1024);

// Go's url.PathEscape: safe inside one path segment ("/" becomes %2F), except
// that "." and ".." are escaped too ("%2E", "%2E.").
std::string PathEscape(std::string_view s);
// Go's url.QueryEscape: safe inside a query component (blank becomes "+").
std::string QueryEscape(std::string_view s);
// Decodes %XX escapes; malformed escapes stay as they are.
std::string PercentDecode(std::string_view s);
// s for a program that expands "%" tokens in what it reads (ssh's
// configuration, systemd's unit files): each literal "%" doubled.
std::string EscapePercent(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Go's path.Clean, path.Dir and path.Base for "/"-separated paths.
std::string PathClean(std::string_view path);
std::string PathDir(std::string_view path);
std::string PathBase(std::string_view path);

}  // namespace tarvale
