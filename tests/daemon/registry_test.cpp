// The registry's state watcher and auto-forwarder, and reconcile, against
// fake service lookups and real managers whose tunnels never connect: each
// dials a closed port once and then waits ten minutes before its retry, so
// it stays listed until it is deleted.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "apps/daemon/apiclient/client.h"
#include "apps/daemon/events/broker.h"
#include "apps/daemon/log/log.h"
#include "apps/daemon/mounts/manager.h"
#include "apps/daemon/notify/notifier.h"
#include "apps/daemon/registry/registry.h"
#include "apps/daemon/state/reconcile.h"
#include "apps/daemon/state/store.h"
#include "apps/daemon/tunnels/manager.h"
#include "libs/base/atomic_file.h"
#include "libs/tunnel/mapping.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvale::daemon {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

constexpr auto kPatience = std::chrono::seconds(10);

// Waits until done() holds, or the patience runs out; whether it held.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Error NotFound(const std::string& id) { return Errorf("GET /api/spaces/{}: {}", id, apiclient::ErrSpaceNotFound); }

// Managers behind a registry or reconcile: a desired-state file, a log
// file, notifications recorded, and tunnels that stay in "retrying".
class DaemonWorld : public ::testing::Test {
 protected:
  std::string Log() { return ReadFile(dir_.Path() + "/daemon.log").value_or(""); }
  // "<type> <mapping>" of the space's tunnels.
  std::set<std::string> Tunnels(const std::string& space) {
    std::set<std::string> out;
    for (const auto& t : tunnels_.ListForSpace(space)) out.insert(t.Type + " " + t.Mapping);
    return out;
  }
  std::vector<std::string> Notified() {
    std::lock_guard lock(mu_);
    return notified_;
  }

  ::tarvale::testing::TempDir dir_;
  // Closed last, once the managers below (and their tasks, which log) are gone.
  struct LogFile {
    int fd;
    ~LogFile() { ::close(fd); }
  } log_file_{::open((dir_.Path() + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  log::Logger logger_{log_file_.fd};
  events::Broker broker_;
  events::Broker::Subscription events_ = broker_.Subscribe();
  state::Store store_{dir_.Path() + "/daemon-state.json"};
  std::mutex mu_;  // guards notified_
  std::vector<std::string> notified_;
  notify::Notifier notifier_{dir_.Path() + "/daemon-notifications.json", &logger_, [this](const std::string& body) {
                               std::lock_guard lock(mu_);
                               notified_.push_back(body);
                               return Result<void>{};
                             }};
  tunnels::Manager tunnels_{tunnels::Deps{
      .connect = [](const std::string& id) -> Result<tunnels::Gateway> {
        return tunnels::Gateway{"ws://127.0.0.1:1/gateway/" + id, "t"};
      },
      .broker = &broker_,
      .logger = &logger_,
      .delays = {std::chrono::milliseconds(0), std::chrono::minutes(10)},
  }};
};

class RegistryTest : public DaemonWorld {
 protected:
  RegistryTest() {
    registry_ = std::make_shared<registry::Registry>(
        loop_, workers_,
        registry::RegistryDeps{
            .get_space = [this](const std::string& id) { return nextSpace(id); },
            .get_ports = [this](const std::string&) -> Result<std::vector<sdk::PortInfo>> {
              std::lock_guard lock(mu_);
              ++scans_;
              return ports_;
            },
            .tunnels = &tunnels_,
            .store = &store_,
            .notifier = &notifier_,
            .broker = &broker_,
            .logger = &logger_,
            .watch_every = std::chrono::milliseconds(10),
            .scan_every = std::chrono::milliseconds(10),
        });
  }
  ~RegistryTest() override { registry_->Shutdown(); }

  // The first lookup of a space (Track's) finds it starting; the watcher's
  // then follow its script, and fail as the network does once it has run out.
  Result<sdk::Space> nextSpace(const std::string& id) {
    std::lock_guard lock(mu_);
    if (++lookups_[id] == 1) return sdk::Space{.ID = id, .Name = "web", .State = "bootstrapping"};
    auto& script = scripts_[id];
    if (script.empty()) return Fail(Error("GET /api/spaces/" + id + ": dial: connection refused"));
    auto next = script.front();
    script.pop_front();
    return next;
  }
  int Lookups(const std::string& id) {
    std::lock_guard lock(mu_);
    return lookups_[id];
  }
  void SetPorts(std::vector<int64_t> ports) {
    std::lock_guard lock(mu_);
    ports_.clear();
    for (int64_t p : ports) ports_.push_back(sdk::PortInfo{.Port = p});
  }
  // Whether the forwarded ports come to be `want` and stay so for three
  // more scans (a forward deleted and made again within one scan would
  // otherwise pass unseen).
  bool Settles(const std::string& space, const std::set<int>& want) {
    if (!Eventually([&] { return Forwarded(space) == want; })) return false;
    int seen = 0;
    {
      std::lock_guard lock(mu_);
      seen = scans_;
    }
    if (!Eventually([&] {
          std::lock_guard lock(mu_);
          return scans_ >= seen + 3;
        })) {
      return false;
    }
    return Forwarded(space) == want;
  }
  // The space ports forwarded automatically.
  std::set<int> Forwarded(const std::string& space) {
    std::set<int> out;
    for (const auto& t : tunnels_.ListForSpace(space)) {
      if (t.Type != "forward") continue;
      if (auto m = tunnel::ParseForwardMapping(t.Mapping)) out.insert(m->RemotePort);
    }
    return out;
  }

  net::EventLoop loop_;
  WorkerPool workers_{2};
  std::map<std::string, std::deque<Result<sdk::Space>>> scripts_;  // guarded by mu_
  std::map<std::string, int> lookups_;                               // guarded by mu_
  std::vector<sdk::PortInfo> ports_;  // guarded by mu_
  int scans_ = 0;                     // guarded by mu_
  std::shared_ptr<registry::Registry> registry_;
};

TEST_F(RegistryTest, TheWatcherFollowsTheSpaceAndLetsGoOfOneThatEnded) {
  auto space = [](const char* state) -> Result<sdk::Space> { return sdk::Space{.Name = "web", .State = state}; };
  struct Case {
    const char* name;
    std::vector<Result<sdk::Space>> script;
    std::vector<std::string> published;  // session.state's states, then "untracked"
    std::vector<std::string> notified;
  } cases[] = {
      {"ready, then running", {space("ready"), space("running")}, {"ready", "running"}, {"web is ready"}},
      {"stopped", {space("stopped")}, {"stopped", "untracked"}, {}},
      {"failed", {space("error")}, {"error", "untracked"}, {"web failed"}},
      {"deleted by the service", {Fail(NotFound("s"))}, {"untracked"}, {}},
      {"unreachable service", {Fail(Error("GET /api/spaces/s: status 502"))}, {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A space of its own: a watcher's run may still finish after its untrack.
    const std::string id = "s" + std::to_string(n++);
    {
      std::lock_guard lock(mu_);
      scripts_[id].assign(c.script.begin(), c.script.end());
      notified_.clear();
    }
    ASSERT_TRUE(store_.AddTunnel(id, "forward", "3000"));
    ASSERT_TRUE(registry_->Track(Context::Background(), id, false));
    const bool ends = !c.published.empty() && c.published.back() == "untracked";
    std::vector<std::string> published;
    auto collect = [&] {
      for (const auto& e : events_.queue->Drain()) {
        if (e.Type == "session.state") published.push_back(nlohmann::json::parse(e.Data).value("state", ""));
        if (e.Type == "session.untracked") published.push_back("untracked");
      }
    };
    // Every scripted answer has been taken in once the lookup after it began.
    ASSERT_TRUE(Eventually([&] {
      collect();
      return ends ? !published.empty() && published.back() == "untracked" : Lookups(id) >= int(c.script.size()) + 2;
    }));
    EXPECT_THAT(published, ElementsAreArray(c.published));
    EXPECT_THAT(Notified(), ElementsAreArray(c.notified));
    EXPECT_EQ(registry_->Get(id).has_value(), !ends);
    // An untracked space's desired state goes with it.
    EXPECT_EQ(store_.Tunnels().empty(), ends);
    registry_->Untrack(id);
    (void)events_.queue->Drain();
  }
}

TEST_F(RegistryTest, AutoForwardFollowsTheListedPortsLeavesExposedOnesAndStopsAtTheCap) {
  std::vector<int64_t> many;
  for (int64_t p = 20001; p <= 20040; ++p) many.push_back(p);
  std::set<int> lowest;
  for (int p = 20001; p < 20001 + int(registry::kMaxAutoForwards); ++p) lowest.insert(p);
  struct Step {
    const char* name;
    std::vector<int64_t> ports;
    const char* expose;  // a tunnel exposing into the space, or none
    std::set<int> forwarded;
  } steps[] = {
      {"two ports", {3000, 5432}, nullptr, {3000, 5432}},
      {"one gone, one new, two that are no ports", {3000, 8080, 0, 70000}, nullptr, {3000, 8080}},
      {"a port exposed into the space is not forwarded back", {3000, 8080}, "8080:9", {3000}},
      {"more ports than the cap", many, nullptr, lowest},
      {"nothing listens", {}, nullptr, {}},
  };
  SetPorts({});
  ASSERT_TRUE(registry_->Track(Context::Background(), "s", true));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.expose) {
      ASSERT_TRUE(tunnels_.Create(Context::Background(), "s", "expose", step.expose));
    }
    SetPorts(step.ports);
    EXPECT_TRUE(Settles("s", step.forwarded)) << ::testing::PrintToString(Forwarded("s"));
  }
  EXPECT_THAT(Log(), HasSubstr("\"msg\":\"auto-forwarder: invalid port\""));
  EXPECT_THAT(Log(), HasSubstr("\"msg\":\"auto-forwarder: port cap reached, the rest are not forwarded\""));

  // Switched off, the forwards go and the exposed tunnel stays.
  SetPorts({3000});
  ASSERT_TRUE(Settles("s", {3000}));
  ASSERT_TRUE(registry_->Track(Context::Background(), "s", false));
  EXPECT_TRUE(Eventually([&] { return Tunnels("s") == std::set<std::string>{"expose 8080:9"}; }));
}

class ReconcileTest : public DaemonWorld {
 protected:
  // No sshfs on the search path: a mount to restore fails at once.
  ::tarvale::testing::ScopedEnv no_programs_{"PATH", dir_.Path() + "/no-programs"};
  mounts::Manager mounts_{mounts::Deps{
      .connect = [](const std::string&) -> Result<tunnels::Gateway> { return Fail(Error("offline")); },
      .slug = [](const std::string&) { return std::string(); },
      .mounts_dir = dir_.Path() + "/mounts",
      .logger = &logger_,
  }};
};

TEST_F(ReconcileTest, RestoresWhatIsMissingAndDropsOnlySpacesTheServiceNoLongerKnows) {
  struct Case {
    const char* name;
    Result<void> lookup_of_b;
    std::set<std::string> tunnels_a, tunnels_b;
    size_t desired;  // tunnels left in the desired state
  } cases[] = {
      {"both known", {}, {"forward 25101:80"}, {"forward 25102:80", "expose 9000:3001"}, 3},
      {"b unreachable", Fail(Error("GET /api/spaces/b: status 503")), {"forward 25101:80"},
       {"forward 25102:80", "expose 9000:3001"}, 3},
      {"b gone", Fail(NotFound("b")), {"forward 25101:80"}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& t : tunnels_.List()) ASSERT_TRUE(tunnels_.Delete(t.ID));
    ASSERT_TRUE(store_.AddTunnel("a", "forward", "25101:80"));
    ASSERT_TRUE(store_.AddTunnel("b", "forward", "25102:80"));
    ASSERT_TRUE(store_.AddTunnel("b", "expose", "9000:3001"));
    ASSERT_TRUE(store_.AddMount("a", "/workspace", dir_.Path() + "/a"));
    // Running already: not created twice.
    ASSERT_TRUE(tunnels_.Create(Context::Background(), "a", "forward", "25101:80"));
    std::vector<std::string> looked_up;
    state::reconcile(Context::Background(),
                     state::ReconcileDeps{
                         .get_space = [&](const std::string& id) -> Result<void> {
                           looked_up.push_back(id);
                           return id == "b" ? c.lookup_of_b : Result<void>{};
                         },
                         .tunnels = &tunnels_,
                         .mounts = &mounts_,
                         .store = &store_,
                         .logger = &logger_,
                     });
    EXPECT_THAT(looked_up, UnorderedElementsAreArray({"a", "b"}));
    EXPECT_EQ(tunnels_.ListForSpace("a").size(), c.tunnels_a.size());
    EXPECT_EQ(Tunnels("a"), c.tunnels_a);
    EXPECT_EQ(Tunnels("b"), c.tunnels_b);
    EXPECT_EQ(store_.Tunnels().size(), c.desired);
    EXPECT_EQ(store_.Mounts().size(), 1u);  // a's, kept for when sshfs is there
  }
  EXPECT_THAT(Log(), HasSubstr("\"msg\":\"reconcile: could not restore mount\""));
  EXPECT_THAT(Log(), HasSubstr("\"msg\":\"reconcile: space gone from API, dropping desired-state\",\"space\":\"b\""));
}

}  // namespace
}  // namespace tarvale::daemon
