// A service that answers with what no honest service sends: nesting deep
// enough to exhaust a recursive parser, wrong types, bodies that are not JSON,
// replies cut short or never finished, an event stream whose line never ends.
// Each command must end with a clear error, in bounded memory, without
// touching the user's configuration.
#include <sys/resource.h>

#include <limits>

#include <gmock/gmock.h>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/hostile_service.h"

namespace tarvale::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The largest resident size (kB) of any child this test process has waited for.
long PeakChildRSSkB() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_maxrss;
}

// ThreadSanitizer's shadow memory is several times a program's own (its
// children reach 1.2 GB here), so there the bound says nothing.
constexpr long kChildMemoryBoundkB =
#if defined(__SANITIZE_THREAD__)
    std::numeric_limits<long>::max();
#else
    512 * 1024;
#endif

class HostileServiceTest : public ::testing::Test {
 protected:
  void Use(const HostileService& srv) {
    config_ = R"({"api_url":")" + srv.URL() +
              R"(","token":"tok","token_expires_at":"2099-01-01T00:00:00Z","user":{"id":"u1","email":"a@example.com"}})";
    home_.WriteConfig(config_);
    ASSERT_TRUE(WriteFileAtomic(home_.Path() + "/.tarvale/seen-banners", "ssh-config-v1\n", 0600));
  }
  void ExpectCleanFailure(const ProcessResult& r, const std::string& what) {
    EXPECT_EQ(r.exit_code, 1) << what << ": " << r.err;
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_THAT(r.err, StartsWith("Error: ")) << what;
    EXPECT_LT(r.err.size(), 4096u) << what;  // a message, not the reply
    EXPECT_EQ(home_.ReadConfig(), config_) << what;
  }
  Home home_;
  std::string config_;
};

TEST_F(HostileServiceTest, MalformedRepliesEndInAClearErrorAndChangeNothing) {
  const std::string deep = std::string(2'000'000, '[') + std::string(2'000'000, ']');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 500'000; ++i) s += "{\"a\":";
    return s + "1" + std::string(500'000, '}');
  }();
  struct Case {
    std::string name, reply;
  } cases[] = {
      {"nested arrays", Reply(200, deep)},
      {"nested objects", Reply(200, "[{\"id\":" + deep_object + "}]")},
      {"nested error body", Reply(500, "{\"error\":" + deep + "}")},
      {"wrong types", Reply(200, R"([{"id":5,"name":["x"],"state":{},"created_at":true}])")},
      {"an object for a list", Reply(200, R"({"id":"s1"})")},
      {"not JSON", Reply(200, "<html><body>Service unavailable</body></html>", "text/html")},
      {"a huge error text", Reply(400, "{\"error\":\"" + std::string(8 << 20, 'x') + "\"}")},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[{\"id\":\"s1\""},
      {"no HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n"},
      {"an endless header", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(4 << 20, 'h')},
  };
  for (const auto& c : cases) {
    HostileService srv([&](const std::string&) { return c.reply; });
    Use(srv);
    ExpectCleanFailure(home_.Run({"spaces", "list"}), c.name);
  }
  // The service's own error text is shown, shortened.
  HostileService wordy([](const std::string&) { return Reply(400, "{\"error\":\"" + std::string(8 << 20, 'x') + "\"}"); });
  Use(wordy);
  EXPECT_THAT(home_.Run({"spaces", "list"}).err, HasSubstr("xxx… (8387584 more bytes)\n"));
  // Memory stays bounded: no reply above made the client hold more than a few copies of it.
  EXPECT_LT(PeakChildRSSkB(), kChildMemoryBoundkB);
}

TEST_F(HostileServiceTest, AnEventStreamLineThatNeverEndsIsCutAtItsLimit) {
  // 8 MiB of one line, then silence: past the 4 MiB a line may hold, the
  // reader stops with the line unread instead of buffering without end.
  const std::string run = R"({"id":"r1","status":"running","prompt":"p","created_at":"2026-01-01T00:00:00Z"})";
  HostileService srv([&](const std::string& head) {
    if (head.substr(0, head.find("\r\n")).find("/events") == std::string::npos) return Reply(200, run);
    return kHold + "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: " + std::string(8 << 20, 'x');
  });
  Use(srv);
  auto r = home_.Run({"runs", "logs", "r1"});
  // The stream's end, whatever it was, leads to the run's summary.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_THAT(r.out, HasSubstr("── run r1: "));
  EXPECT_EQ(r.out.find("xxxx"), std::string::npos);
  EXPECT_LT(PeakChildRSSkB(), kChildMemoryBoundkB);
}

}  // namespace
}  // namespace tarvale::e2e
