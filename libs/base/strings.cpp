/*
 * Cleans, quotes, measures, escapes and splits byte strings that are expected to hold UTF-8 but
 * may not. Sanitizing, quoting and width counting share one loop: DecodeRune moves an index over a
 * code point or a single bad byte, and the caller then picks the output or the column count, often
 * from the range tables. URL escaping works on single bytes instead, and the path helpers build on
 * Split, Join and PathClean. No function keeps state between calls.
 */
#include "libs/base/strings.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarvale {
namespace {

// Both ends are inclusive, so a single code point is written with lo equal to hi.
struct Range {
  char32_t lo, hi;
};

// A linear scan, so the tables need no order; kZeroWidth is in fact not sorted, and a binary
// search would miss entries.
bool InRanges(char32_t r, const Range* ranges, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (r >= ranges[i].lo && r <= ranges[i].hi) return true;
  }
  return false;
}

// Code points that are not "printable" in Go's sense: separators other than
// the ASCII blank, format characters, private use and non-characters.
constexpr Range kNonPrintable[] = {
    {0x7F, 0x9F},     {0xA0, 0xA0},     {0xAD, 0xAD},     {0x600, 0x605},   {0x61C, 0x61C},
    {0x6DD, 0x6DD},   {0x70F, 0x70F},   {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xDFFF},
    {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Code points DisplayWidth counts as no column: combining marks, joiners, direction marks and
// variation selectors.
constexpr Range kZeroWidth[] = {
    {0x300, 0x36F},   {0x483, 0x489},   {0x591, 0x5BD},   {0x610, 0x61A},   {0x64B, 0x65F},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0xE0100, 0xE01EF},
};

// Code points DisplayWidth counts as two columns, mainly East Asian scripts, fullwidth forms and
// emoji.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},
    {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

constexpr char kHex[] = "0123456789abcdef";

// Every control character becomes control_as (line feeds and tabs stay when
// keep_text); a byte that is no UTF-8 becomes U+FFFD.
std::string replaceControls(std::string_view s, bool keep_text, std::string_view control_as) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // DecodeRune moves i, so start is kept to copy the original bytes of a code point that stays.
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    bool kept_space = keep_text && (r == '\n' || r == '\t');
    bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F);
    // A lone byte 0x9B is invalid UTF-8 and gets the mark here, even for StripControls; the same
    // control encoded as C2 9B is a valid code point and takes the branch below.
    if (r == kInvalidRune) {
      out += "\uFFFD";
    } else if (control && !kept_space) {
      out += control_as;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

// Only the control character itself is replaced: ESC followed by "[31m" becomes U+FFFD followed by
// the plain text "[31m".
std::string SanitizeControls(std::string_view s, Controls keep) {
  return replaceControls(s, keep == Controls::kText, "\uFFFD");
}

std::string StripControls(std::string_view s) { return replaceControls(s, false, ""); }

// Needs i < s.size(); callers test that in their loop condition. A failure advances one byte
// whatever length the lead byte announced, so decoding resumes at the next byte and a valid
// character right after a broken one is not swallowed.
char32_t DecodeRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t r = 0;
  // The smallest code point that needs this length; anything below it is an overlong encoding.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalidRune;
  }
  // A sequence cut off by the end of the string: a final E2 82 gives two invalid runes, one for
  // each byte.
  if (i + len > s.size()) {
    ++i;
    return kInvalidRune;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalidRune;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // C0 AF would decode to 0x2F, a second spelling of "/", and is refused because 0x2F is below min
  // 0x80. Surrogates and values past U+10FFFF are refused too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return kInvalidRune;
  }
  i += len;
  return r;
}

// Does not validate r; the caller passes a real code point, not kInvalidRune. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    if (r == kInvalidRune) {
      // An invalid rune covers exactly one byte, so s[start] is all there is to print, for example
      // \xff.
      auto b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    // Each continue goes on with the while loop, past the generic escapes below.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 0xF];
    } else if (r < 0x80 || !InRanges(r, kNonPrintable, std::size(kNonPrintable))) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      // Eight digits, so U+E0001 becomes \U000e0001.
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

int DisplayWidth(std::string_view s) {
  int width = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Styling is skipped before decoding, as its parameters would otherwise count as text: ESC
    // "[1m" "ab" ESC "[0m" is 2 columns wide. An ESC without "[" drops only itself, and an
    // unfinished sequence runs to the end of s.
    if (s[i] == '\x1b') {
      // CSI sequence: ESC [ params final-byte
      ++i;
      if (i < s.size() && s[i] == '[') {
        ++i;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
        if (i < s.size()) ++i;
      }
      continue;
    }
    char32_t r = DecodeRune(s, i);
    if (r == kInvalidRune) {
      // One column for each bad byte, the same as the U+FFFD that SanitizeControls would put
      // there.
      ++width;
    } else if (r < 0x20 || (r >= 0x7F && r < 0xA0)) {
      // control characters take no column
    } else if (InRanges(r, kZeroWidth, std::size(kZeroWidth))) {
    } else if (InRanges(r, kWide, std::size(kWide))) {
      width += 2;
    } else {
      ++width;
    }
  }
  return width;
}

namespace {
// Returns -1 for anything but a hex digit, which PercentDecode tests before it uses the value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

namespace {
bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a non-ASCII character turns into several escapes: "é" becomes %C3%A9.
// keep decides first, which means a blank reaches the "+" case only if keep refuses it.
template <typename Keep>
std::string Escape(std::string_view s, bool space_as_plus, Keep keep) {
  std::string out;
  for (char c : s) {
    if (keep(c)) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      // Where char is signed, a byte from 0x80 up would be negative and index outside the digit
      // string.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += "0123456789ABCDEF"[b >> 4];
      out += "0123456789ABCDEF"[b & 0xF];
    }
  }
  return out;
}
}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out = Escape(s, false, [](char c) {
    return Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
           c == '=' || c == '@';
  });
  // A "." or ".." segment is removed by whatever normalises the path on the
  // way (a proxy, a router), and the request reaches another resource.
  return out == "." || out == ".." ? "%2E" + out.substr(1) : out;
}

// Unreserved leaves out "+", so a literal plus becomes %2B and stays distinct from an escaped
// blank.
std::string QueryEscape(std::string_view s) { return Escape(s, true, Unreserved); }

std::string EscapePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One pass, with output never looked at again: "%2541" gives "%41", not "A". A "+" is not turned
// into a blank.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside s, so a trailing "%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, independent of the locale; the bytes of multi-byte characters pass
// through and the length stays the same.
std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test has to come first: with a longer suffix the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Keeps empty fields: "a,,b" on "," gives "a", "" and "b", and an empty s gives one empty string.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Works on the text alone and does not look at the file system, so symbolic links are not
// resolved.
std::string PathClean(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  for (auto& part : Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..". With nothing left to
      // remove it is dropped under a root and kept otherwise: "/a/../../b" gives "/b", "a/../../b"
      // gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = (rooted ? "/" : "") + Join(parts, "/");
  return out.empty() ? (rooted ? "/" : ".") : out;
}

std::string PathDir(std::string_view path) {
  size_t slash = path.find_last_of('/');
  // The slash stays in the piece handed to PathClean, so "/a" yields "/" rather than ".". Without
  // a slash the empty piece yields ".".
  return PathClean(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  // Trailing slashes are ignored: in "/a/b//" end lands on "b" and the result is "b".
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  size_t start = path.find_last_of('/', end);
  start = start == std::string_view::npos ? 0 : start + 1;
  return std::string(path.substr(start, end - start + 1));
}

std::string ShortenPeerText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back to that character's lead byte.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // The count starts from the moved cut, so it includes the bytes of a character dropped whole.
  // The suffix comes on top of max.
  return fmt::format("{}… ({} more bytes)", s.substr(0, cut), s.size() - cut);
}

}  // namespace tarvale
