/*
 * Splits a token at its dots, decodes the middle segment from base64url, parses the result as JSON
 * and returns its "sub" string. Each stage fails with its own message, so the caller can tell
 * where a token was refused. The first and third segments are counted but not decoded.
 */
#include "apps/daemon/apiclient/jwt.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace tarvale::daemon::apiclient {
namespace {

// Unpadded base64url, as JWT segments are written.
Result<std::string> DecodeBase64URL(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Four characters carry three bytes, and a tail of two or three carries one or two; a single
  // leftover character has only 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return Fail(Error("illegal base64 data: bad length"));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return Fail(Error("illegal base64 data"));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // After two characters 12 bits are held: one byte goes out and 4 bits wait for the next
    // character. Bits already emitted stay in acc, but the mask hides them.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

Result<std::string> jwtSubject(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string_view::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  if (parts.size() != 3) return Fail(Error("not a JWT"));
  auto payload = DecodeBase64URL(parts[1]);
  if (!payload) return Fail(Errorf("decode payload: {}", payload.error()));
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // check catches.
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) {
    return Fail(Errorf("parse claims: {}", Error("not a JSON object")));
  }
  auto sub = claims.find("sub");
  if (sub != claims.end() && !sub->is_string() && !sub->is_null()) {
    return Fail(Errorf("parse claims: {}", Error("sub is not a string")));
  }
  std::string subject = sub != claims.end() && sub->is_string() ? sub->get<std::string>() : "";
  if (subject.empty()) return Fail(Error("missing sub claim"));
  return subject;
}

}  // namespace tarvale::daemon::apiclient
