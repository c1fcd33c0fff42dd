// The event-stream reader on a body cut into two chunks at a chosen point.
#include "libs/api/sse.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvale::fuzz::Input in(data, size);
  const size_t max_line = in.Byte() % 2 ? 64 : tarvale::api::kSpaceStreamMaxLine;
  const uint8_t stop_after = in.Byte();
  const uint8_t cut_at = in.Byte();
  const std::string_view body = in.Rest();
  const size_t cut = body.size() * cut_at / 256;
  int events = 0;
  tarvale::api::SSEReader reader(max_line, [&](std::string_view) { return ++events != stop_after; });
  auto first = reader.Feed(body.substr(0, cut));
  if (first && *first) (void)reader.Feed(body.substr(cut));
  return 0;
}
