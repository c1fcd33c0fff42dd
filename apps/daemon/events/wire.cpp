#include "apps/daemon/events/wire.h"

#include <nlohmann/json.hpp>

namespace tarvale::daemon::events {
namespace {

template <typename R>
std::string text(const R& r) {
  return sdk::daemon::ToJson(r).dump();
}

template <typename R>
std::string listText(const std::vector<R>& list) {
  sdk::Json out = sdk::Json::array();
  for (const auto& r : list) out.push_back(sdk::daemon::ToJson(r));
  return out.dump();
}

}  // namespace

std::string Text(const sdk::daemon::TunnelRecord& r) { return text(r); }
std::string Text(const sdk::daemon::MountEntry& r) { return text(r); }
std::string Text(const sdk::daemon::SessionTrackedEvent& r) { return text(r); }
std::string Text(const sdk::daemon::SessionStateEvent& r) { return text(r); }
std::string Text(const sdk::daemon::RemovedEvent& r) { return text(r); }
std::string Text(const std::vector<sdk::daemon::TunnelEntry>& list) { return listText(list); }
std::string Text(const std::vector<sdk::daemon::MountEntry>& list) { return listText(list); }
std::string Text(const std::vector<sdk::daemon::TrackedSession>& list) { return listText(list); }

}  // namespace tarvale::daemon::events
