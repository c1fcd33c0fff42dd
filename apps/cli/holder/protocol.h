// The frames a client and a session holder exchange: the client's keys,
// window sizes and keep-alives one way, the shell's output, acknowledgements
// and its end the other. Each frame is a type byte, a big-endian 32-bit
// length and that many bytes. Offsets count bytes since the shell started,
// so that either side can say exactly what it already has after a
// reconnect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tarvale::holder {

enum class Frame : uint8_t {
  // client → holder
  kHello = 1,   // Hello: attach, with what the client already has
  kInput = 2,   // keys for the shell
  kResize = 3,  // WindowSize
  kPing = 4,    // empty; answered with kPong
  // holder → client
  kWelcome = 10,  // Welcome
  kOutput = 11,   // the shell's output, continuing at the client's offset
  kExit = 12,     // ExitInfo; the last frame
  kPong = 13,     // Ack
  kRefused = 14,  // why the holder cannot serve this client (text)
};

inline constexpr size_t kMaxFrame = 1 << 20;  // a larger length is a broken stream
inline constexpr size_t kHeader = 5;

struct WindowSize {
  uint16_t cols = 80, rows = 24;
};
struct Hello {
  uint64_t output_offset = 0;  // output bytes the client has shown
  WindowSize size;
};
struct Welcome {
  uint64_t input_received = 0;  // input bytes the holder has taken (resend the rest)
  uint64_t output_from = 0;     // where its output continues (> the client's offset: a gap)
  std::string session;          // the session's ID
};
struct Ack {
  uint64_t input_received = 0;
};
struct ExitInfo {
  int32_t status = 0;  // exit status, or 128 + the signal that ended the shell
};

std::string Encode(Frame type, std::string_view payload);
std::string EncodeHello(const Hello& h);
std::string EncodeResize(const WindowSize& s);
std::string EncodeWelcome(const Welcome& w);
std::string EncodeAck(const Ack& a);
std::string EncodeExit(const ExitInfo& e);

Result<Hello> DecodeHello(std::string_view payload);
Result<WindowSize> DecodeResize(std::string_view payload);
Result<Welcome> DecodeWelcome(std::string_view payload);
Result<Ack> DecodeAck(std::string_view payload);
Result<ExitInfo> DecodeExit(std::string_view payload);

// Collects frames from a byte stream that arrives in pieces of any size.
class FrameReader {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole frame, or nothing yet; an error once the stream is broken
  // (an unknown type or an oversized length), after which it stays broken.
  Result<std::optional<std::pair<Frame, std::string>>> Next();
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool broken_ = false;
};

}  // namespace tarvale::holder
