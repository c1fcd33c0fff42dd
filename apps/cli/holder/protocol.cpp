#include "apps/cli/holder/protocol.h"

namespace tarvale::holder {
namespace {

void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads fixed-size big-endian fields in order; fails on a short payload.
struct Fields {
  std::string_view p;
  bool ok = true;
  uint64_t Get(int bytes) {
    if (p.size() < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[static_cast<size_t>(i)]);
    p.remove_prefix(static_cast<size_t>(bytes));
    return v;
  }
};

bool Known(uint8_t t) {
  switch (static_cast<Frame>(t)) {
    case Frame::kHello: case Frame::kInput: case Frame::kResize: case Frame::kPing:
    case Frame::kWelcome: case Frame::kOutput: case Frame::kExit: case Frame::kPong: case Frame::kRefused:
      return true;
  }
  return false;
}

Error Short(const char* what) { return Error(std::string("short ") + what + " frame"); }

}  // namespace

std::string Encode(Frame type, std::string_view payload) {
  std::string out;
  out.reserve(kHeader + payload.size());
  out += static_cast<char>(type);
  Put(out, payload.size(), 4);
  out.append(payload);
  return out;
}

std::string EncodeHello(const Hello& h) {
  std::string p;
  Put(p, h.output_offset, 8);
  Put(p, h.size.cols, 2);
  Put(p, h.size.rows, 2);
  return Encode(Frame::kHello, p);
}

std::string EncodeResize(const WindowSize& s) {
  std::string p;
  Put(p, s.cols, 2);
  Put(p, s.rows, 2);
  return Encode(Frame::kResize, p);
}

std::string EncodeWelcome(const Welcome& w) {
  std::string p;
  Put(p, w.input_received, 8);
  Put(p, w.output_from, 8);
  p += w.session;
  return Encode(Frame::kWelcome, p);
}

std::string EncodeAck(const Ack& a) {
  std::string p;
  Put(p, a.input_received, 8);
  return Encode(Frame::kPong, p);
}

std::string EncodeExit(const ExitInfo& e) {
  std::string p;
  Put(p, static_cast<uint32_t>(e.status), 4);
  return Encode(Frame::kExit, p);
}

Result<Hello> DecodeHello(std::string_view payload) {
  Fields f{payload};
  Hello h;
  h.output_offset = f.Get(8);
  h.size.cols = static_cast<uint16_t>(f.Get(2));
  h.size.rows = static_cast<uint16_t>(f.Get(2));
  if (!f.ok) return Fail(Short("hello"));
  return h;
}

Result<WindowSize> DecodeResize(std::string_view payload) {
  Fields f{payload};
  WindowSize s;
  s.cols = static_cast<uint16_t>(f.Get(2));
  s.rows = static_cast<uint16_t>(f.Get(2));
  if (!f.ok) return Fail(Short("resize"));
  return s;
}

Result<Welcome> DecodeWelcome(std::string_view payload) {
  Fields f{payload};
  Welcome w;
  w.input_received = f.Get(8);
  w.output_from = f.Get(8);
  if (!f.ok) return Fail(Short("welcome"));
  w.session = std::string(f.p);
  return w;
}

Result<Ack> DecodeAck(std::string_view payload) {
  Fields f{payload};
  Ack a{f.Get(8)};
  if (!f.ok) return Fail(Short("pong"));
  return a;
}

Result<ExitInfo> DecodeExit(std::string_view payload) {
  Fields f{payload};
  ExitInfo e{static_cast<int32_t>(static_cast<uint32_t>(f.Get(4)))};
  if (!f.ok) return Fail(Short("exit"));
  return e;
}

Result<std::optional<std::pair<Frame, std::string>>> FrameReader::Next() {
  if (broken_) return Fail(Error("broken frame stream"));
  if (buf_.size() - pos_ < kHeader) return std::nullopt;
  const auto type = static_cast<uint8_t>(buf_[pos_]);
  Fields f{std::string_view(buf_).substr(pos_ + 1, 4)};
  const uint64_t len = f.Get(4);
  if (!Known(type) || len > kMaxFrame) {
    broken_ = true;
    return Fail(Error("broken frame stream"));
  }
  if (buf_.size() - pos_ - kHeader < len) return std::nullopt;
  std::pair<Frame, std::string> frame{static_cast<Frame>(type), buf_.substr(pos_ + kHeader, len)};
  pos_ += kHeader + len;
  // Compact once the consumed part dominates, so the buffer stays small.
  if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return std::optional{std::move(frame)};
}

}  // namespace tarvale::holder
