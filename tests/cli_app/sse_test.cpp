// The event-stream reader, alone and against a real loopback server.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "libs/api/client.h"
#include "libs/api/sse.h"
#include "tests/cli_app/scripted_server.h"

namespace tarvale::api {
namespace {

using testing::ScriptedServer;

// Checks the event-stream reader on hand-made chunks and then through the client against loopback
// servers. Payloads feeds chunks in order, collects what the reader hands out and stops at the
// first error, keeping what came before it. The stream tests cover timing, stopping early, the two
// line limits and failed connections. Where a server thread and the test share state, a lock or an
// atomic guards it, and that state is declared before the server.
std::vector<std::string> Payloads(const std::vector<std::string>& chunks, size_t max = kSpaceStreamMaxLine,
                                  Error* err = nullptr) {
  std::vector<std::string> out;
  SSEReader reader(max, [&](std::string_view p) {
    out.emplace_back(p);
    return true;
  });
  for (const auto& c : chunks) {
    auto r = reader.Feed(c);
    if (!r && err) *err = r.error();
    if (!r) break;
  }
  return out;
}

TEST(SSEReaderTest, LineRules) {
  // An event ends at a blank line and carries its last data line, so 1 followed by 2 gives just
  // "2". The space after "data:" is required, other fields and comments are skipped, and a
  // carriage return before the newline is dropped. Chunks may break a line anywhere: "da", "ta:
  // spl" and "it\n" join to give "split".
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {{"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {{"data: {\"a\":1}\n"}, {}},  // no closing blank line: dropped at the end
      {{"data: 1\ndata: 2\n\n"}, {"2"}},
      {{"data:1\n\n"}, {}},
      {{"event: progress\nid: 7\nretry: 10\n: comment\ndata: x\n\n\n"}, {"x"}},
      {{"data: x\r\n\r\n"}, {"x"}},
      {{"da", "ta: spl", "it\n", "\n", "data: y\n\n"}, {"split", "y"}},
      {{"\n\ndata: \n\n"}, {}},  // an empty payload is no event
  };
  for (const auto& c : cases) EXPECT_EQ(Payloads(c.chunks), c.want) << c.chunks[0];
}

TEST(SSEReaderTest, LineLimit) {
  // "data: " is 6 bytes long, so the line is exactly 70000 bytes, over the space stream's limit
  // and under the run stream's.
  std::string big = "data: " + std::string(70000 - 6, 'x');
  Error err;
  EXPECT_TRUE(Payloads({big + "\n\n"}, kSpaceStreamMaxLine, &err).empty());
  EXPECT_TRUE(Is(err, ErrTokenTooLong));
  EXPECT_EQ(err.Message(), "bufio.Scanner: token too long");
  // Payloads writes err only on failure, so the earlier error has to be cleared before the next
  // check can mean anything.
  err = Error();
  // Split at byte 30000 to show that a long line is put together across two chunks.
  EXPECT_EQ(Payloads({big.substr(0, 30000), big.substr(30000) + "\n\n"}, kRunStreamMaxLine, &err).size(), 1u);
  EXPECT_TRUE(err.Empty());
  // The largest line that fits the space stream's buffer together with its newline.
  EXPECT_EQ(Payloads({"data: " + std::string(65535 - 6, 'x') + "\n\n"}).size(), 1u);
}

// Writes events one at a time; waits for the test's go-ahead between them.
class SteppedServer {
 public:
  explicit SteppedServer(std::vector<std::string> events)
      : events_(std::move(events)), srv_([this](net::HttpRequest&, net::ResponseWriter& w) {
          w.SetHeader("Content-Type", "text/event-stream");
          for (size_t i = 0; i < events_.size(); ++i) {
            // Stream returns false once the client has gone, and the handler then gives up.
            if (!w.Stream(events_[i])) return;
            std::unique_lock lock(mu_);
            // After event i the count must exceed i, so the last event also waits and the stream
            // stays open until it was handled. The ten-second limit lets the handler end if the
            // test stops releasing.
            if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_ > i; })) return;
          }
        }) {}
  // Adds to a count instead of setting a flag, so a release that comes before the server waits is
  // not lost.
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  std::string URL() { return srv_.URL(); }
  std::vector<net::HttpRequest> Seen() { return srv_.Seen(); }

 private:
  std::vector<std::string> events_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t released_ = 0;
  // Declared last, so the events, lock and count exist before the handler can use them and outlive
  // it.
  ScriptedServer srv_;
};

TEST(StreamTest, EventsArriveWhileTheStreamIsOpen) {
  // The second write holds a payload that is not JSON and then a good event. The bad one is
  // skipped without ending the stream, so two steps arrive.
  SteppedServer srv({"data: {\"step\":\"volume\",\"status\":\"running\"}\n\n",
                     "data: not json\n\ndata: {\"step\":\"space:ready\",\"status\":\"ready\"}\n\n"});
  Client c(srv.URL(), "tok", false);
  std::vector<std::string> steps;
  auto r = c.StreamEvents("s1", [&](const sdk::ProgressEvent& ev) {
    steps.push_back(ev.Step);
    srv.Release();  // the server sends the next event only after this one was handled
    return true;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(steps, (std::vector<std::string>{"volume", "space:ready"}));
  auto seen = srv.Seen();
  EXPECT_EQ(seen[0].target, "/api/spaces/s1/events");
  EXPECT_EQ(seen[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
}

TEST(StreamTest, HandlerStopClosesTheStream) {
  // Set by the server's thread and read by the test, so it has to be atomic.
  std::atomic<bool> peer_gone{false};
  ScriptedServer srv([&](net::HttpRequest&, net::ResponseWriter& w) {
    // 2000 events at 5 ms apart bound the handler to roughly ten seconds if the client never
    // closes.
    for (int i = 0; i < 2000; ++i) {
      if (!w.Stream("data: {\"kind\":\"log\",\"seq\":" + std::to_string(i) + "}\n\n")) {
        peer_gone = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int seen = 0;
  auto r = Client(srv.URL(), "t", false).StreamRunEvents("r1", [&](const sdk::RunEvent& ev) {
    EXPECT_EQ(ev.Seq, seen);
    // False on the third event, after Seq 0, 1 and 2. Stopping this way counts as success, not as
    // an error.
    return ++seen < 3;
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(seen, 3);
  // The server notices the closed connection only when a later write fails, so the test waits up
  // to two seconds for it.
  for (int i = 0; i < 200 && !peer_gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(peer_gone);
}

TEST(StreamTest, LongLinesAndStatuses) {
  // One line of just over 70000 bytes: too long for the space stream, short enough for the run
  // stream.
  std::string line = "data: {\"kind\":\"log\",\"text\":\"" + std::string(70000, 'x') + "\"}\n\n";
  ScriptedServer srv([&](net::HttpRequest& req, net::ResponseWriter& w) {
    if (req.path == "/api/spaces/denied/events") return net::WriteError(w, 401, "token expired");
    w.Stream(line);
  });
  Client c(srv.URL(), "t", false);
  int hook_calls = 0;
  // Counts calls to the hook that could supply a new token. The 401 on the denied stream must end
  // in an error without calling it.
  c.SetReauth([&]() -> Result<std::string> {
    ++hook_calls;
    return std::string("fresh");
  });
  auto space = c.StreamEvents("s1", [](const sdk::ProgressEvent&) { return true; });
  ASSERT_FALSE(space);
  EXPECT_TRUE(Is(space.error(), ErrTokenTooLong));
  size_t text_size = 0;
  auto run = c.StreamRunEvents("r1", [&](const sdk::RunEvent& ev) {
    text_size = ev.Text.size();
    return true;
  });
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(text_size, 70000u);
  auto denied = c.StreamEvents("denied", [](const sdk::ProgressEvent&) { return true; });
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "sse stream: unexpected status 401");
  EXPECT_EQ(hook_calls, 0);
}

TEST(StreamTest, ConnectionFailures) {
  // With no server address StreamEvents returns ErrNoServer, while StreamRunEvents wraps its
  // failure in "sse connect: ".
  auto none = Client("", "", false).StreamEvents("s", [](const sdk::ProgressEvent&) { return true; });
  EXPECT_TRUE(Is(none.error(), ErrNoServer));
  auto run = Client("", "", false).StreamRunEvents("r", [](const sdk::RunEvent&) { return true; });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message().rfind("sse connect: ", 0), 0u);
  // Port 1 on loopback normally has no listener, so the connection is refused at once.
  auto refused = Client("http://127.0.0.1:1", "", false).StreamRunEvents("r", [](const sdk::RunEvent&) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("sse connect: ", 0), 0u);
}

}  // namespace
}  // namespace tarvale::api
