// The session holder's frames and its output ring: what a client that comes
// back is told and shown depends on both being exact.
#include <gtest/gtest.h>

#include "apps/cli/holder/protocol.h"
#include "apps/cli/holder/ring.h"

namespace tarvale::holder {
namespace {

TEST(HolderFramesTest, RoundTripsThroughAStreamCutAnywhere) {
  const std::string stream = EncodeHello({1ull << 40, {132, 50}}) + Encode(Frame::kInput, "ls -l\r") +
                             EncodeResize({200, 60}) + Encode(Frame::kPing, "") +
                             EncodeWelcome({7, 1ull << 33, "0123456789abcdef0123456789abcdef"}) +
                             Encode(Frame::kOutput, std::string(70000, 'x')) + EncodeAck({99}) +
                             EncodeExit({-1});
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<std::pair<Frame, std::string>> frames;
    for (size_t at = 0; at < stream.size(); at += piece) {
      reader.Feed(std::string_view(stream).substr(at, piece));
      while (true) {
        auto f = reader.Next();
        ASSERT_TRUE(f);
        if (!*f) break;
        frames.push_back(**f);
      }
    }
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(reader.Buffered(), 0u);
    auto hello = DecodeHello(frames[0].second);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->output_offset, 1ull << 40);
    EXPECT_EQ(hello->size.cols, 132);
    EXPECT_EQ(hello->size.rows, 50);
    EXPECT_EQ(frames[1].second, "ls -l\r");
    EXPECT_EQ(DecodeResize(frames[2].second)->cols, 200);
    EXPECT_EQ(frames[3].first, Frame::kPing);
    auto welcome = DecodeWelcome(frames[4].second);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->input_received, 7u);
    EXPECT_EQ(welcome->output_from, 1ull << 33);
    EXPECT_EQ(welcome->session, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(frames[5].second.size(), 70000u);
    EXPECT_EQ(DecodeAck(frames[6].second)->input_received, 99u);
    EXPECT_EQ(DecodeExit(frames[7].second)->status, -1);
  }
}

TEST(HolderFramesTest, ABrokenStreamStaysBrokenAndShortPayloadsAreRefused) {
  for (const std::string& bad : {std::string("\x63\0\0\0\0", 5), std::string("\x0b\x00\x20\x00\x01", 5)}) {
    FrameReader reader;
    reader.Feed(bad + Encode(Frame::kPing, ""));
    EXPECT_FALSE(reader.Next());
    EXPECT_FALSE(reader.Next());
  }
  EXPECT_FALSE(DecodeHello(std::string(11, '\0')));
  EXPECT_FALSE(DecodeResize("\x01"));
  EXPECT_FALSE(DecodeWelcome(std::string(15, '\0')));
  EXPECT_FALSE(DecodeAck(""));
  EXPECT_FALSE(DecodeExit("abc"));
}

TEST(OutputRingTest, KeepsTheNewestBytesAtTheShellsOwnOffsets) {
  OutputRing ring(8);
  ring.Append("abcdef");
  EXPECT_EQ(ring.Begin(), 0u);
  EXPECT_EQ(ring.Read(2, 100), "cdef");
  ring.Append("ghij");  // wraps: "ab" pushed out
  EXPECT_EQ(ring.Begin(), 2u);
  EXPECT_EQ(ring.End(), 10u);
  std::string all;
  for (uint64_t at = 0; at < ring.End();) {
    auto piece = ring.Read(at, 3);
    ASSERT_FALSE(piece.empty());
    at = std::max(at, ring.Begin()) + piece.size();
    all += piece;
  }
  EXPECT_EQ(all, "cdefghij");  // an older offset reads from the oldest kept
  EXPECT_EQ(ring.Read(10, 5), "");
  ring.Append("0123456789ABCDEFGHIJ");  // more than it holds at once
  EXPECT_EQ(ring.End(), 30u);
  EXPECT_EQ(ring.Begin(), 22u);
  EXPECT_EQ(ring.Read(22, 8), "CD");  // a read ends where the storage wraps
  EXPECT_EQ(ring.Read(24, 8), "EFGHIJ");
}

}  // namespace
}  // namespace tarvale::holder
