// Space operations.
#include "libs/api/client.h"
#include "libs/base/strings.h"
#include "libs/sdk/codec.h"

namespace tarvale::api {
namespace {
// The reply to an upload: the path the server gives for the stored bytes.
struct PathReply {
  std::string path;
};
}  // namespace
}  // namespace tarvale::api

namespace tarvale::sdk::codec {
template <>
struct Schema<api::PathReply> {
  static constexpr auto fields = std::make_tuple(Field{"path", &api::PathReply::path});
};
}  // namespace tarvale::sdk::codec

namespace tarvale::api {
namespace {
TARVALE_SDK_CODEC(PathReply)
}  // namespace

Result<sdk::Space> Client::CreateSpace(const std::string& name, const std::string& manifest_id,
                                       const std::string& from_volume, const std::string& compute_class_id) {
  // Filled by position from four strings, so the order must follow the fields of
  // CreateSpaceRequest; a swap would still compile.
  sdk::Json body = sdk::ToJson(sdk::CreateSpaceRequest{name, manifest_id, from_volume, compute_class_id});
  // 202 says the space was accepted but may not be ready yet. GetSpace reads its later state.
  return then<sdk::Space>(postStatus("/api/spaces", &body, 202));
}

Result<std::vector<sdk::Space>> Client::ListSpaces() { return getList<sdk::Space>("/api/spaces"); }

Result<sdk::Space> Client::GetSpace(const std::string& id) { return getRecord<sdk::Space>("/api/spaces/" + PathEscape(id)); }

Result<sdk::ConnectResponse> Client::ConnectSpace(const std::string& id) {
  // A plain GET without a body, even though the result describes a connection.
  return getRecord<sdk::ConnectResponse>("/api/spaces/" + PathEscape(id) + "/connect");
}

Result<void> Client::StopSpace(const std::string& id, const std::string& reason) {
  return done(post("/api/spaces/" + PathEscape(id) + "/stop", sdk::ToJson(sdk::StopSpaceRequest{reason})));
}

Result<void> Client::ResumeSpace(const std::string& id) {
  // The request has no values to fill in, but its default form is still encoded and sent as the
  // body.
  sdk::Json body = sdk::ToJson(sdk::ResumeSpaceRequest{});
  return done(postStatus("/api/spaces/" + PathEscape(id) + "/resume", &body, 202));
}

Result<std::vector<sdk::PortInfo>> Client::SessionPorts(const std::string& id) {
  return getList<sdk::PortInfo>("/api/spaces/" + PathEscape(id) + "/ports");
}

// Shared by both upload methods. It uses the ordinary client, so the 30-second limit covers the
// whole transfer. After a 401 the request is copied with its bytes, so a large file is in memory
// twice during the replay.
Result<std::string> Client::upload(const std::string& path, std::string bytes) {
  Request req = newRequest("POST", path);
  // Moved, not copied, so the bytes pass from the caller down to the request without duplication.
  req.body = std::move(bytes);
  req.has_body = true;
  req.content_type = "application/octet-stream";
  auto reply = then<PathReply>(doRequest(std::move(req), 200));
  if (!reply) return Fail(reply.error());
  // An empty 200 reply decodes to an empty path, which is returned as a success.
  return reply->path;
}

Result<std::string> Client::UploadAttachment(const std::string& id, std::string bytes) {
  return upload("/api/spaces/" + PathEscape(id) + "/attachments", std::move(bytes));
}

Result<std::string> Client::UploadFile(const std::string& id, const std::string& file_name, std::string bytes) {
  // Same endpoint as UploadAttachment, with the name added as a query value. That is why it goes
  // through QueryEscape, while the id, a path segment, goes through PathEscape.
  return upload("/api/spaces/" + PathEscape(id) + "/attachments?filename=" + QueryEscape(file_name), std::move(bytes));
}

}  // namespace tarvale::api
