// The event broker and the tunnel manager's bookkeeping, without a gateway.
#include <atomic>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "apps/daemon/events/broker.h"
#include "apps/daemon/mounts/manager.h"
#include "apps/daemon/tunnels/manager.h"
#include "libs/tunnel/mapping.h"
#include "libs/tunnel/sshfs.h"

namespace tarvale::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both queues get the same 100 events, but only fast is emptied after each one. slow holds 64 and
// loses the rest, and Publish still returns every time, or the loop would not finish.
TEST(BrokerTest, ASubscriberThatDoesNotReadMissesEventsBeyondItsQueueAndBlocksNoOne) {
  events::Broker broker;
  auto slow = broker.Subscribe();
  auto fast = broker.Subscribe();
  std::vector<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    broker.Publish("tunnel.status", std::to_string(i));
    for (auto& e : fast.queue->Drain()) seen.push_back(e.Data);
  }
  EXPECT_EQ(seen.size(), 100u);
  auto kept = slow.queue->Drain();
  ASSERT_EQ(kept.size(), events::Queue::kCapacity);
  EXPECT_EQ(kept.front().Data, "0");  // the oldest stay, the newest are dropped
  EXPECT_EQ(kept.back().Data, "63");

  // Notified once per empty-to-non-empty step, outside the queue's lock.
  int ready = 0;
  // The queue is empty here, so the first publish makes it non-empty and calls back; the second
  // finds an event waiting and stays silent. A callback per event would leave ready at 2.
  fast.queue->SetOnReady([&] { ++ready; });
  broker.Publish("a", "1");
  broker.Publish("b", "2");
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(events::FormatSSE(fast.queue->Drain()[1]), "event: b\ndata: 2\n\n");

  // Events published from here on no longer reach this queue, though the queue object itself can
  // still be drained. Only slow remains subscribed.
  fast.unsubscribe();
  broker.Publish("c", "3");
  EXPECT_TRUE(fast.queue->Drain().empty());
  EXPECT_EQ(broker.Subscribers(), 1u);
}

TEST(TunnelManagerTest, CreationChecksTypeMappingAndGateway) {
  bool connected = false;
  // The gateway lookup fails on purpose, so no row can produce a tunnel; the last row, with a
  // valid type and mapping, shows that error wrapped in "connect space: ".
  tunnels::Manager m(tunnels::Deps{.connect = [&](const std::string&) -> Result<tunnels::Gateway> {
    connected = true;
    return Fail(Error("GET /api/spaces/s/connect: status 409"));
  }});
  struct Case {
    std::string type, mapping, error;
  } cases[] = {
      {"sideways", "8080", "unknown tunnel type \"sideways\""},
      {"forward", "x:y", "parse mapping: "},
      {"expose", "", "parse mapping: "},
      {"forward", "8080", "connect space: GET /api/spaces/s/connect: status 409"},
  };
  for (const auto& c : cases) {
    auto r = m.Create(Context::Background(), "s", c.type, c.mapping);
    ASSERT_FALSE(r) << c.type << " " << c.mapping;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  EXPECT_TRUE(connected);
  // A failed creation leaves no entry behind.
  EXPECT_TRUE(m.List().empty());
  EXPECT_EQ(m.Delete("0123456789abcdef").error().Message(), "tunnel 0123456789abcdef not found");
}

TEST(TunnelManagerTest, LocalPortsOfForwardsAndExposes) {
  int taken_port = 0;
  // Looks for a port this test can bind itself and stops at the first one.
  for (int p = 24000; p < 24100 && taken_port == 0; ++p) {
    if (auto fd = tunnel::ListenLoopback(p)) {
      taken_port = p;
      // The port is still held open here, so the resolver has to move past it; closing it earlier
      // would let it return p.
      auto port = tunnels::resolveLocalPort("forward", std::to_string(p) + ":80");
      ASSERT_TRUE(port);
      EXPECT_GT(*port, p);  // the next free one
      ::close(*fd);
    }
  }
  // An expose takes its local port from the last host:port position before the remote part: 3000
  // is the middle field here, while in the two-field form below it is the second.
  EXPECT_EQ(tunnels::resolveLocalPort("expose", "localhost:3000:9000").value_or(0), 3000);
  EXPECT_EQ(tunnels::resolveLocalPort("expose", "9000:3001").value_or(0), 3001);
  EXPECT_EQ(tunnels::NewID().size(), 16u);
  EXPECT_NE(tunnels::NewID(), tunnels::NewID());
}

// Four dials that fail: "retrying" between them, then "failed", the drop
// reported once, and the tunnel gone. Each attempt asks for a fresh token.
TEST(TunnelManagerTest, FourFailedDialsFailTheTunnelAndReportTheDrop) {
  // Declared before the manager, as are the counters and the list its callbacks use, so all of
  // them outlive it.
  events::Broker broker;
  // Subscribed before Create, otherwise "tunnel.added" could be missed.
  auto sub = broker.Subscribe();
  // The callbacks run while this thread polls, so the counter is atomic and the list of drops has
  // a mutex.
  std::atomic<int> connects{0};
  std::mutex mu;
  std::vector<std::string> dropped;
  tunnels::Manager m(tunnels::Deps{
      .connect = [&](const std::string&) -> Result<tunnels::Gateway> {
        ++connects;
        // The address is one where no gateway listens, so the dial fails after a successful
        // lookup; the token differs on each attempt, from "t1" to "t4".
        return tunnels::Gateway{"ws://127.0.0.1:1/gateway/s", "t" + std::to_string(connects.load())};
      },
      .on_drop = [&](const std::string& id) {
        std::lock_guard lock(mu);
        dropped.push_back(id);
      },
      .broker = &broker,
      .delays = {std::chrono::milliseconds(0), std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                 std::chrono::milliseconds(10)},
  });
  auto t = m.Create(Context::Background(), "s", "forward", "25000:80");
  ASSERT_TRUE(t) << t.error().Message();
  // The returned value is a snapshot from creation; later changes are seen through Get and the
  // events.
  EXPECT_EQ(t->Status, "connecting");
  // Waits at most 500 * 10 ms, five seconds, for the tunnel to leave the table; the delays between
  // dials add up to only 30 ms.
  for (int i = 0; i < 500 && m.Get(t->ID); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(m.Get(t->ID));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(dropped, ElementsAre(t->ID));
  }
  EXPECT_EQ(connects.load(), 4);
  // The removal is announced just after the tunnel leaves the table.
  std::vector<std::string> kinds;
  // Keeps collecting until the removal arrives, again for at most about five seconds, since events
  // may come in several batches.
  for (int i = 0; i < 500 && (kinds.empty() || kinds.back() != "tunnel.removed"); ++i) {
    for (auto& e : sub.queue->Drain()) {
      // A status event is recorded by the status in its JSON, other events by their type, so one
      // list shows the whole order.
      kinds.push_back(e.Type == "tunnel.status" ? nlohmann::json::parse(e.Data).value("status", "") : e.Type);
    }
    if (kinds.empty() || kinds.back() != "tunnel.removed") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Four dials have three gaps, hence three "retrying" entries before the final "failed".
  EXPECT_THAT(kinds, ElementsAre("tunnel.added", "retrying", "retrying", "retrying", "failed", "tunnel.removed"));
}

TEST(MountManagerTest, AutomaticMountPointsStayInsideTheMountsDirectory) {
  struct Case {
    std::string slug, want;
  } cases[] = {
      {"web", "web"},         {"api.v2_x-y", "api.v2_x-y"}, {"../x", "3b5d7f91"}, {"..", "3b5d7f91"},
      {".", "3b5d7f91"},      {"a/b", "3b5d7f91"},          {"", "3b5d7f91"},     {"web\n", "3b5d7f91"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel::MountName(c.slug, "3b5d7f91-a2c4-4e6f"), c.want) << c.slug;
  }
  EXPECT_EQ(tunnel::MountName("", "abc"), "abc");
  // The ID comes from the request when the service does not know the space.
  for (const char* id : {"../../zz/x", "..", "a/b", "", "-\n"}) EXPECT_EQ(tunnel::MountName("", id), "session") << id;
}

}  // namespace
}  // namespace tarvale::daemon
