// Throughput of the run-event stream reader: 4 MiB lines fed in 64 KiB chunks,
// with and without decoding the events.
#include <benchmark/benchmark.h>

#include "libs/api/sse.h"
#include "libs/sdk/run.h"

namespace {

std::string Stream(size_t events, size_t line_bytes) {
  // Leaves 64 bytes for the rest of the line. The prefix, the JSON around the text and a one-digit
  // number take 56, so a line ends up 8 bytes under line_bytes, which must itself be at least 64.
  std::string text_field(line_bytes - 64, 'x');
  std::string out;
  for (size_t i = 0; i < events; ++i) {
    out += "data: {\"kind\":\"log\",\"stream\":\"stdout\",\"seq\":" + std::to_string(i) + ",\"text\":\"" +
           text_field + "\"}\n\n";
  }
  return out;
}

void Feed(benchmark::State& state, bool decode) {
  // Eight lines of nearly 4 MiB, built once outside the timed loop.
  const std::string body = Stream(8, 4u << 20);
  size_t events = 0;
  for (auto _ : state) {
    // A new reader for each iteration, so no state carries over.
    tarvale::api::SSEReader reader(tarvale::api::kRunStreamMaxLine, [&](std::string_view payload) {
      if (decode) {
        auto ev = tarvale::sdk::Decode<tarvale::sdk::RunEvent>(payload);
        // Keeps the compiler from dropping a decode whose result is unused.
        benchmark::DoNotOptimize(ev);
      }
      ++events;
      return true;
    });
    for (size_t off = 0; off < body.size(); off += 65536) {
      auto r = reader.Feed(std::string_view(body).substr(off, 65536));
      if (!r) state.SkipWithError("reader failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // A total over all iterations, eight for each complete pass.
  state.counters["events"] = static_cast<double>(events);
}

void BM_RunStreamLines(benchmark::State& state) { Feed(state, false); }
void BM_RunStreamDecoded(benchmark::State& state) { Feed(state, true); }

}  // namespace

BENCHMARK(BM_RunStreamLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunStreamDecoded)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
