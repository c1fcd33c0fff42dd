// The session holder's frames, as either side reads them from the other: a
// stream cut in two at a chosen point, every frame's payload decoded as the
// kind it claims to be.
#include "apps/cli/holder/protocol.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvale::holder;
  tarvale::fuzz::Input in(data, size);
  const uint8_t cut_at = in.Byte();
  const std::string_view stream = in.Rest();
  const size_t cut = stream.size() * cut_at / 256;
  FrameReader reader;
  for (std::string_view piece : {stream.substr(0, cut), stream.substr(cut)}) {
    reader.Feed(piece);
    while (true) {
      auto frame = reader.Next();
      if (!frame || !*frame) break;
      const std::string& p = (*frame)->second;
      switch ((*frame)->first) {
        case Frame::kHello: (void)DecodeHello(p); break;
        case Frame::kResize: (void)DecodeResize(p); break;
        case Frame::kWelcome: (void)DecodeWelcome(p); break;
        case Frame::kPong: (void)DecodeAck(p); break;
        case Frame::kExit: (void)DecodeExit(p); break;
        default: break;
      }
    }
  }
  return 0;
}
