// Run operations.
#include <nlohmann/json.hpp>

#include "libs/api/client.h"
#include "libs/base/strings.h"

namespace tarvale::api {

Result<sdk::Run> Client::CreateRun(const sdk::CreateRunRequest& request) {
  sdk::Json body = sdk::ToJson(request);
  // 202 means the request was accepted, not that the work is done, so the returned run may still
  // change; GetRun reads it again.
  return then<sdk::Run>(postStatus("/api/runs", &body, 202));
}

Result<std::vector<sdk::Run>> Client::ListRuns() { return getList<sdk::Run>("/api/runs"); }

Result<sdk::Run> Client::GetRun(const std::string& id) {
  return getRecord<sdk::Run>("/api/runs/" + PathEscape(id));
}

Result<void> Client::CancelRun(const std::string& id) {
  // The null pointer makes the body the JSON text null, as cancelling takes no arguments.
  return done(postStatus("/api/runs/" + PathEscape(id) + "/cancel", nullptr, 200));
}

Result<sdk::Run> Client::ChangeRunTimeout(const std::string& id, const std::string& action, int64_t add_secs) {
  // action and add_secs are passed on unchecked, so judging them is left to the server, whose
  // error text comes back on refusal.
  return then<sdk::Run>(
      post("/api/runs/" + PathEscape(id) + "/timeout", sdk::ToJson(sdk::RunTimeoutRequest{action, add_secs})));
}

}  // namespace tarvale::api
