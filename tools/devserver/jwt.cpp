/*
 * Issues and checks compact tokens signed with HMAC-SHA256, under a key drawn when the TokenSigner
 * is built. Sign encodes a fixed header and the claims, joins them with a dot and appends the
 * encoded MAC of that text. Verify recomputes the MAC over the same text and compares it before it
 * parses any claim. The key is held in the object, so a token does not verify with a separately
 * constructed signer.
 */
#include "tools/devserver/jwt.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

namespace tarvale::devserver {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes no '=' padding: a tail of one byte becomes two characters and a tail of two becomes
// three. "Hi" (0x48 0x69) gives "SGk".
std::string Base64URL(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i + 2 < in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    i += 3;
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Shifts in six bits per character and takes a byte out once eight are waiting. Leftover bits are
// dropped: "SGk" brings 18 bits, which make two bytes and leave two bits over.
Result<std::string> Base64URLDecode(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kAlphabet, c);
    // strchr also finds the terminating NUL of kAlphabet, so without the second test a zero byte
    // would count as index 64.
    if (!p || !c) return Fail("malformed token");
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

}  // namespace

TokenSigner::TokenSigner() {
  secret_.resize(32);
  RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()), static_cast<int>(secret_.size()));
}

std::string TokenSigner::Sign(const Claims& c) const {
  nlohmann::ordered_json payload = {{"sub", c.sub}, {"typ", c.typ}, {"org", c.org}, {"iat", c.iat}, {"exp", c.exp}};
  std::string head = Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URL(payload.dump());
  return head + "." + Base64URL(Hmac(secret_, head));
}

Result<Claims> TokenSigner::Verify(const std::string& token, const std::string& typ, int64_t now) const {
  // In "a.b.c" dot1 is 1 and dot2 is 3; with a single dot both are equal and the token is refused.
  // Further dots fall into the payload part, where Base64URLDecode rejects them.
  auto dot2 = token.rfind('.');
  auto dot1 = token.find('.');
  if (dot1 == std::string::npos || dot2 == dot1) return Fail("malformed token");
  std::string head = token.substr(0, dot2);
  std::string want = Base64URL(Hmac(secret_, head));
  std::string got = token.substr(dot2 + 1);
  // The sizes must match first, because CRYPTO_memcmp reads want.size() bytes from both sides. Its
  // running time does not depend on where the bytes differ.
  if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), want.size()) != 0) {
    return Fail("invalid token signature");
  }
  auto payload = Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return Fail(payload.error());
  try {
    auto j = nlohmann::json::parse(*payload);
    // A missing claim takes its default, so a token without exp gets 0 and counts as expired for
    // any current time. A string claim that holds another type throws and ends in the catch below.
    Claims c{j.value("sub", ""), j.value("typ", ""), j.value("org", ""), j.value("iat", int64_t{0}),
             j.value("exp", int64_t{0})};
    if (c.typ != typ) return Fail("wrong token type");
    if (c.exp <= now) return Fail("token expired");
    return c;
  } catch (const std::exception&) {
    return Fail("malformed token");
  }
}

}  // namespace tarvale::devserver
