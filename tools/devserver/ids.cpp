/*
 * Makes random ids, tokens and space names, and derives slugs and digests from given text. The
 * random functions all draw on RandomBytes, and Hex turns raw bytes into text for ids, tokens and
 * digests alike. No state is kept between calls, so nothing here checks that a result is new.
 */
#include "tools/devserver/ids.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tarvale::devserver {
namespace {

std::vector<unsigned char> RandomBytes(size_t n) {
  std::vector<unsigned char> out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

std::string Hex(const unsigned char* data, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

// Reads four bytes as one big-endian number and takes the remainder, so n must not be zero: bytes
// 0, 0, 1, 2 make 258, and with n = 90 the result is 78.
uint32_t RandomBelow(uint32_t n) {
  auto b = RandomBytes(4);
  uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  return v % n;
}

constexpr std::array kAdjectives = {"brave",  "calm",  "eager",  "gentle", "lucky",
                                    "nimble", "quiet", "rapid",  "sunny",  "tidy",
                                    "witty",  "bold",  "clever", "misty"};
constexpr std::array kAnimals = {"otter",  "falcon", "badger", "heron",  "lynx",
                                 "marten", "puffin", "gecko",  "walrus", "bison",
                                 "crane",  "ferret", "ibex",   "kestrel"};

}  // namespace

std::string NewUUID() {
  auto b = RandomBytes(16);
  // Sets the version digit to 4 and, on the next line, the variant bits: 0xAB becomes 0x4B, and
  // 0xFF becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = Hex(b.data(), b.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string RandomHex(size_t n) {
  auto b = RandomBytes(n);
  return Hex(b.data(), b.size());
}

// Writes a dash only after a letter or digit, then trims the end: " My App (v2)" gives
// "my-app-v2". Text without ASCII letters or digits gives "".
std::string Slugify(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// The number runs from 10 to 99, so it has two digits. Names can repeat.
std::string RandomSpaceName() {
  return fmt::format("{}-{}-{}", kAdjectives[RandomBelow(kAdjectives.size())],
                     kAnimals[RandomBelow(kAnimals.size())], 10 + RandomBelow(90));
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

}  // namespace tarvale::devserver
