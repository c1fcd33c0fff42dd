// Deputies, missions, run messages and engagements.
#include <nlohmann/json.hpp>

#include "libs/api/client.h"
#include "libs/base/strings.h"
#include "libs/sdk/codec.h"

namespace tarvale::api {
namespace {
// The server wraps this list in an object under "deputies", so it is read with getRecord; getList
// expects a bare array.
struct DeputiesReply {
  std::vector<Deputy> deputies;
};
struct MissionsReply {
  std::vector<DeputyMission> missions;
};
}  // namespace
}  // namespace tarvale::api

namespace tarvale::sdk::codec {
// These specialisations must come before the codec lines and the list methods below, because a
// template has to be specialised before its first use.
template <>
struct Schema<api::DeputiesReply> {
  static constexpr auto fields = std::make_tuple(Field{"deputies", &api::DeputiesReply::deputies});
};
template <>
struct Schema<api::MissionsReply> {
  static constexpr auto fields = std::make_tuple(Field{"missions", &api::MissionsReply::missions});
};
}  // namespace tarvale::sdk::codec

namespace tarvale::api {
namespace {
TARVALE_SDK_CODEC(DeputiesReply)
TARVALE_SDK_CODEC(MissionsReply)
}  // namespace

Result<std::vector<Deputy>> Client::ListDeputies() {
  auto reply = getRecord<DeputiesReply>("/api/deputies");
  if (!reply) return Fail(reply.error());
  // The vector is moved out of the local reply rather than copied. An empty reply body gives an
  // empty list here, not an error.
  return std::move(reply->deputies);
}

Result<std::vector<DeputyMission>> Client::ListDeputyMissions(const std::string& slug) {
  auto reply = getRecord<MissionsReply>("/api/deputies/" + PathEscape(slug) + "/missions");
  if (!reply) return Fail(reply.error());
  return std::move(reply->missions);
}

Result<LaunchedRun> Client::LaunchMission(const std::string& slug, const std::string& mission,
                                          const std::map<std::string, std::string>& inputs,
                                          const std::string& notes) {
  sdk::Json body = sdk::Json::object();
  body["mission"] = mission;
  // With no inputs the key is left out altogether instead of being sent as an empty object.
  if (!inputs.empty()) {
    sdk::Json in = sdk::Json::object();
    // Values are JSON texts: whole numbers keep their digits.
    for (const auto& [k, v] : inputs) {
      // The false argument makes a failed parse return a discarded value instead of throwing.
      auto value = sdk::Json::parse(v, nullptr, false);
      // Text that is not valid JSON is sent as a plain string. So 42 goes out as a number and true
      // as a boolean, while main, which does not parse, goes out as "main".
      in[k] = value.is_discarded() ? sdk::Json(v) : std::move(value);
    }
    body["inputs"] = std::move(in);
  }
  std::string_view trimmed = TrimSpace(notes);
  // Notes made of blanks alone count as none. The view points into notes, so the text is copied
  // into a string for the body.
  if (!trimmed.empty()) body["notes"] = std::string(trimmed);
  auto launched = then<LaunchedRun>(postStatus("/api/deputies/" + PathEscape(slug) + "/runs", &body, 201));
  if (!launched) return Fail(launched.error());
  // A 201 with an empty body decodes to a LaunchedRun with blank fields, so it is caught here too.
  // A successful result therefore has a run id.
  if (launched->RunID.empty()) return Fail("the server accepted the launch but returned no run id");
  return launched;
}

Result<void> Client::SendRunMessage(const std::string& run_id, const std::string& text) {
  // The inner braces form a key and value pair, so this builds {"text": "hi"} and not an array.
  sdk::Json body = {{"text", text}};
  return done(postStatus("/api/engagements/runs/" + PathEscape(run_id) + "/message", &body, 202));
}

Result<EngagementAttach> Client::AttachEngagement(const std::string& engagement_id) {
  // There is nothing to pass, but post takes its body by reference, so an empty object is sent
  // rather than null.
  return then<EngagementAttach>(post("/api/engagements/" + PathEscape(engagement_id) + "/attach", sdk::Json::object()));
}

// attach_token goes out under the same JSON name that AttachEngagement's reply uses for its
// AttachToken.
Result<sdk::ConnectResponse> Client::AttachEngagementPTY(const std::string& engagement_id,
                                                         const std::string& attach_token) {
  return then<sdk::ConnectResponse>(
      post("/api/engagements/" + PathEscape(engagement_id) + "/attach/pty", sdk::Json{{"attach_token", attach_token}}));
}

Result<void> Client::HandbackEngagement(const std::string& engagement_id, const std::string& decision,
                                        const std::string& notes) {
  // Both keys are sent even when notes is empty, and notes is not trimmed as it is in
  // LaunchMission. The reply must be 200, and its body is dropped.
  return done(post("/api/engagements/" + PathEscape(engagement_id) + "/handback",
                   sdk::Json{{"decision", decision}, {"notes", notes}}));
}

}  // namespace tarvale::api
