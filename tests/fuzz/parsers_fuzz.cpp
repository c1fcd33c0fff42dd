// Text the user types or pastes: URLs (and the origin and proxy rules built on
// them), forward/expose mappings, pasted text and dragged paths.
#include "apps/cli/terminal/paste.h"
#include "libs/net/proxy.h"
#include "libs/net/url.h"
#include "libs/tunnel/mapping.h"
#include "tests/fuzz/fuzz.h"

// Runs one group of text parsers per input, picked by the first byte modulo 5, and throws the
// results away, so a run fails only by crashing, hanging or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvale;
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const std::string text(in.Rest());
  switch (which % 5) {
    case 0:
      if (auto url = net::ParseURL(text)) (void)url->RequestTarget();
      (void)net::OriginOf(text);
      (void)net::Redacted(text);
      (void)net::IsServiceWebOrigin(text, "tarvale.example");
      break;
    case 1: {
      // The pieces come off `in` in order, each ended by a NUL: after the byte 1, `a\0` `80\0`
      // `b,c` gives host `a`, port `80` and the list `b,c`.
      const std::string host = in.Piece();
      const std::string port = in.Piece();
      (void)net::NoProxyMatches(in.Rest(), host, port);
      break;
    }
    case 2:
      (void)tunnel::ParseForwardMapping(text);
      (void)tunnel::ParseExposeMapping(text);
      break;
    case 3:
      for (const auto& word : terminal::tokenizePaths(text)) (void)terminal::looksLikePath(word);
      (void)terminal::stripBracketedPaste(text);
      break;
    case 4: {
      std::string sent;
      (void)terminal::splitPaste([&](std::string_view s) -> Result<void> {
        // Copying each piece reads all its bytes, so a view past its buffer shows up under a
        // sanitizer.
        sent.append(s);
        return {};
      }, text, [] { return true; });
      break;
    }
  }
  return 0;
}
