// The transfer progress line: sizes, rate, time left and a name that gives way.
#include <gmock/gmock.h>

#include "apps/cli/transfer/progress.h"

namespace tarvale::transfer {
namespace {

using std::chrono::milliseconds;

TEST(TransferProgressTest, LineCases) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    uint64_t done, total;
    int elapsed_ms, width;
    std::string want;
  } cases[] = {
      // Nothing moved yet: no rate and no guess at the time left.
      {"a.bin", 0, 10 * kMiB, 0, 80, "a.bin  0 B / 10.0 MiB    0%"},
      {"a.bin", 5 * kMiB, 10 * kMiB, 1000, 80, "a.bin  5.0 MiB / 10.0 MiB   50%  5.0 MiB/s  0:01 left"},
      {"a.bin", 1 * kMiB, 121 * kMiB, 1000, 80, "a.bin  1.0 MiB / 121.0 MiB    0%  1.0 MiB/s  2:00 left"},
      // Done: the time left goes.
      {"a.bin", 300, 300, 2000, 80, "a.bin  300 B / 300 B  100%  150 B/s"},
      {"empty", 0, 0, 10, 80, "empty  0 B / 0 B  100%"},
      // A narrow terminal keeps the end of the name, cut on a character boundary.
      {"dir/é/very-long-name.txt", 1536, 3072, 1000, 69,
       "…/very-long-name.txt  1.5 KiB / 3.0 KiB   50%  1.5 KiB/s  0:01 left"},
      {"dir/é/very-long-name.txt", 1536, 3072, 1000, 20, "…ame.txt  1.5 KiB / 3.0 KiB   50%  1.5 KiB/s  0:01 left"},
      // A remote name cannot move the cursor or change colours.
      {"x\x1b[2Jy", 1, 2, 0, 80, "x?[2Jy  1 B / 2 B   50%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progressLine(c.name, c.done, c.total, milliseconds(c.elapsed_ms), c.width), c.want);
  }
  EXPECT_EQ(humanBytes(5ull << 30), "5.0 GiB");
}

}  // namespace
}  // namespace tarvale::transfer
