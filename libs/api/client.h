// The client of the service's JSON API: bearer token, one expected status per
// operation, the service's own error texts, and a one-time replay after 401.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <map>
#include <optional>
#include <vector>

#include "libs/api/records.h"
#include "libs/base/error.h"
#include "libs/sdk/account.h"
#include "libs/sdk/catalogue.h"
#include "libs/sdk/json.h"
#include "libs/sdk/run.h"
#include "libs/sdk/space.h"

namespace tarvale::api {

// The shared sentinels. Each Client starts with copies of them and returns those copies, whose
// wording SetSentinelTexts can change.
extern const Error ErrNoServer;
extern const Error ErrSessionExpired;

// Returns a fresh access token, or an error when none can be had.
using ReauthFunc = std::function<Result<std::string>()>;

// One HTTP exchange in full. It owns its strings, so retryReauthed can copy it and send the same
// method, URL and body again with another authorization value.
struct Request {
  std::string method;
  std::string url;
  std::string body;
  // Kept apart from body because a body may be present yet empty: uploading a zero-byte file still
  // sets this flag.
  bool has_body = false;
  std::string content_type;
  std::string authorization;  // full header value, empty = none
  std::string accept;         // Accept header, empty = none
  bool no_retry = false;      // set by withoutRetry: a 401 is never replayed
  std::string unix_socket;    // connect here instead of the URL's host
  long connect_timeout_ms = 0;  // 0 = 30 s
};

// What came back for any status. The body is kept for failures too, since doRequest looks for the
// service's error text in it.
struct Reply {
  long status = 0;
  std::string body;
};

// A forward declaration is enough, because Client holds Transport through pointers and its
// destructor is defined in client.cpp.
class Transport;

// How a program's users read the failures of its exchanges with the service.
// The base class words them as the client does; the daemon words them as its
// own API says. path: the request's path as sent (escaped).
class Wording {
 public:
  virtual ~Wording() = default;
  // The exchange itself failed (dial, TLS, read).
  virtual Error Exchange(const Request& req, std::string_view path, const Error& cause) const;
  // A reply with another status than the operation expects.
  virtual Error Status(const Request& req, std::string_view path, const Reply& reply) const;
  // A reply body that does not decode.
  virtual Error Decode(const Request& req, std::string_view path, const Error& cause) const;
  // Whether an empty body is an empty record rather than JSON that ends too soon.
  virtual bool EmptyBodyIsEmptyRecord() const { return true; }
};

struct ClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // per exchange
  std::string accept;  // the Accept header of every request; empty: none
  std::shared_ptr<const Wording> wording = std::make_shared<Wording>();
};

class Client {
 public:
  Client(std::string base_url, std::string token, bool insecure, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetReauth(ReauthFunc hook);
  // How ErrNoServer and ErrSessionExpired read to this program's users.
  void SetSentinelTexts(std::string no_server, std::string session_expired);
  std::string AccessToken() const { return accessToken(); }
  void UpdateToken(const std::string& token) { setAccessToken(token); }

  // Authentication and version.
  Result<sdk::AuthResponse> Login(const std::string& email, const std::string& password);
  Result<sdk::AuthResponse> Register(const std::string& email, const std::string& password,
                                     const std::string& name);
  Result<sdk::AuthResponse> Refresh(const std::string& refresh_token);
  Result<sdk::AuthResponse> SwitchOrg(const std::string& org_id);
  Result<std::string> ServerVersion();
  Result<int64_t> ServerAPIVersion();

  // Organisations, members, invitations, API keys.
  Result<std::vector<OrgMembership>> ListMyOrgs();
  Result<CreateOrgResponse> CreateOrg(const std::string& name, const std::string& slug);
  Result<sdk::Organization> GetOrg(const std::string& org_id);
  Result<sdk::Organization> UpdateOrg(const std::string& org_id, const std::optional<std::string>& name,
                                      const std::optional<std::string>& slug);
  Result<void> DeleteOrg(const std::string& org_id);
  Result<std::vector<Member>> ListMembers(const std::string& org_id);
  Result<void> ChangeMemberRole(const std::string& org_id, const std::string& user_id, const std::string& role);
  Result<void> RemoveMember(const std::string& org_id, const std::string& user_id);
  Result<std::vector<sdk::Invitation>> ListInvitations(const std::string& org_id);
  Result<sdk::Invitation> CreateInvitation(const std::string& org_id, const std::string& role,
                                           const std::string& email_hint);
  Result<void> RevokeInvitation(const std::string& org_id, const std::string& invitation_id);
  Result<std::vector<sdk::APIKeyMeta>> ListAPIKeys(const std::string& org_id);
  Result<sdk::CreateAPIKeyResponse> CreateAPIKey(const std::string& org_id, const std::string& name,
                                                 const std::string& role);
  Result<void> RevokeAPIKey(const std::string& org_id, const std::string& key_id);

  // Spaces.
  Result<sdk::Space> CreateSpace(const std::string& name, const std::string& manifest_id,
                                 const std::string& from_volume, const std::string& compute_class_id);
  Result<std::vector<sdk::Space>> ListSpaces();
  Result<sdk::Space> GetSpace(const std::string& id);
  Result<sdk::ConnectResponse> ConnectSpace(const std::string& id);
  Result<void> StopSpace(const std::string& id, const std::string& reason);
  Result<void> ResumeSpace(const std::string& id);
  Result<std::vector<sdk::PortInfo>> SessionPorts(const std::string& id);
  Result<std::string> UploadAttachment(const std::string& id, std::string bytes);
  Result<std::string> UploadFile(const std::string& id, const std::string& file_name, std::string bytes);
  // Provisioning progress; the handler returns false to stop reading.
  Result<void> StreamEvents(const std::string& id, const std::function<bool(const sdk::ProgressEvent&)>& handler);

  // Runs, deputies and engagements.
  Result<sdk::Run> CreateRun(const sdk::CreateRunRequest& request);
  Result<std::vector<sdk::Run>> ListRuns();
  Result<sdk::Run> GetRun(const std::string& id);
  Result<void> CancelRun(const std::string& id);
  Result<sdk::Run> ChangeRunTimeout(const std::string& id, const std::string& action, int64_t add_secs);
  Result<void> StreamRunEvents(const std::string& id, const std::function<bool(const sdk::RunEvent&)>& handler);
  Result<std::vector<Deputy>> ListDeputies();
  Result<std::vector<DeputyMission>> ListDeputyMissions(const std::string& slug);
  // inputs: key → the value as JSON text.
  Result<LaunchedRun> LaunchMission(const std::string& slug, const std::string& mission,
                                    const std::map<std::string, std::string>& inputs, const std::string& notes);
  Result<void> SendRunMessage(const std::string& run_id, const std::string& text);
  Result<EngagementAttach> AttachEngagement(const std::string& engagement_id);
  Result<sdk::ConnectResponse> AttachEngagementPTY(const std::string& engagement_id, const std::string& attach_token);
  Result<void> HandbackEngagement(const std::string& engagement_id, const std::string& decision,
                                  const std::string& notes);

  // Catalogue, credentials and integrations.
  Result<std::vector<ManifestMeta>> ListManifests();
  Result<std::vector<Manifest>> ListManifestsFull();
  Result<Manifest> GetManifest(const std::string& id);
  Result<std::vector<NetworkProfile>> ListNetworkProfiles();
  Result<NetworkProfile> GetNetworkProfile(const std::string& id);
  Result<std::vector<sdk::ToolPolicy>> ListToolPolicies();
  Result<sdk::ToolPolicy> GetToolPolicy(const std::string& id);
  Result<std::vector<Skill>> ListSkills();
  Result<Skill> GetSkill(const std::string& id);
  Result<std::vector<sdk::CredentialMeta>> ListCredentials();
  Result<void> AddCredential(const std::string& name, const std::string& display_name, const std::string& type,
                             const std::string& value);
  Result<std::vector<sdk::Integration>> ListIntegrations();

  // Request builders: each returns the reply body when the status matched.
  Result<std::string> get(const std::string& path);
  // Expects status 200; an operation answered with 201 or 202 goes through postStatus.
  Result<std::string> post(const std::string& path, const sdk::Json& in);
  // in may be null, in which case the body is the JSON text null. The value is written out during
  // the call, so a local variable is fine.
  Result<std::string> postStatus(const std::string& path, const sdk::Json* in, long status);
  Result<std::string> patch(const std::string& path, const sdk::Json& in);
  // For updates answered with 204, where patch expects 200 and returns the body.
  Result<void> patchNoBody(const std::string& path, const sdk::Json& in);
  // A JSON body (null when in is absent) sent with method.
  Result<std::string> sendJSON(const char* method, const std::string& path, const sdk::Json* in, long status);
  // The caller names the success status, as there is no default for deletions. The request carries
  // no body.
  Result<void> del(const std::string& path, long status);

  // Decodes a reply body into T; an empty body leaves T empty.
  template <typename T>
  static Result<T> decodeReply(const std::string& body);
  template <typename T>
  static Result<std::vector<T>> decodeListReply(const std::string& body);
  // The same, worded by this client's Wording.
  template <typename T>
  Result<T> decodeFor(const Request& req, const std::string& path, const Result<std::string>& body) const;
  template <typename T>
  Result<T> getRecord(const std::string& path);
  // Decodes the body of a successful exchange, or passes its error on.
  template <typename T>
  static Result<T> then(Result<std::string> body) {
    if (!body) return Fail(body.error());
    return decodeReply<T>(*body);
  }
  static Result<void> done(const Result<std::string>& body) {
    if (!body) return Fail(body.error());
    return {};
  }
  template <typename T>
  Result<std::vector<T>> getList(const std::string& path);

  Request newRequest(const std::string& method, const std::string& path) const;
  Result<std::string> doRequest(Request req, long expected);
  Result<Reply> send(const Request& req);
  // One exchange as the transport reports it: no wording, no status check.
  Result<Reply> Exchange(const Request& req);

 private:
  // Takes mu itself, so it must not be called while mu is held: the mutex is not recursive.
  std::string accessToken() const;
  void setAccessToken(const std::string& token);
  ReauthFunc reauthHook() const;
  void setHeaders(Request& req) const;
  // stale is the token the server has just refused. The result is the token to use next, either
  // from the hook or one that another thread stored in the meantime.
  Result<std::string> refreshToken(const std::string& stale, const ReauthFunc& hook);
  // Sends the copy once with the new token. The result may still have an unexpected status, which
  // doRequest judges.
  Result<Reply> retryReauthed(const Request& req, const ReauthFunc& hook);
  Result<void> stream(const std::string& path, size_t max_line,
                      const std::function<bool(std::string_view payload)>& on_payload);
  // Posts raw bytes and returns the path the server names in its reply.
  Result<std::string> upload(const std::string& path, std::string bytes);

  std::string baseURL;
  std::string accept;
  std::shared_ptr<const Wording> wording;
  Error errNoServer;
  Error errSessionExpired;
  mutable std::shared_mutex mu;  // guards token and reauth
  std::mutex reauthMu;           // one re-authentication at a time
  std::string token;
  ReauthFunc reauth;
  std::unique_ptr<Transport> httpClient;  // the options' limit per exchange
  std::unique_ptr<Transport> sseClient;   // no limit: streams last as long as they last
};

Request withoutRetry(Request req);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
bool retryAllowed(const Request& req);

template <typename T>
Result<T> Client::decodeReply(const std::string& body) {
  // An empty body is a success with default values, not an error. A caller that depends on a field
  // has to check it, as LaunchMission does with RunID.
  if (body.empty()) return T{};
  auto out = sdk::Decode<T>(body);
  if (!out) return Fail(Errorf("decode response: {}", out.error()));
  return out;
}

template <typename T>
Result<std::vector<T>> Client::decodeListReply(const std::string& body) {
  // An empty body reads as an empty list, so callers cannot tell it from a reply of [].
  if (body.empty()) return std::vector<T>{};
  auto out = sdk::DecodeList<T>(body);
  if (!out) return Fail(Errorf("decode response: {}", out.error()));
  return out;
}

template <typename T>
Result<T> Client::decodeFor(const Request& req, const std::string& path, const Result<std::string>& body) const {
  if (!body) return Fail(body.error());
  if (body->empty() && wording->EmptyBodyIsEmptyRecord()) return T{};
  Result<T> out;
  if constexpr (IsVector<T>::value) {
    out = sdk::DecodeList<typename T::value_type>(*body);
  } else {
    out = sdk::Decode<T>(*body);
  }
  if (!out) return Fail(wording->Decode(req, path, out.error()));
  return out;
}

template <typename T>
Result<T> Client::getRecord(const std::string& path) {
  return decodeFor<T>(newRequest("GET", path), path, get(path));
}

template <typename T>
Result<std::vector<T>> Client::getList(const std::string& path) {
  return decodeFor<std::vector<T>>(newRequest("GET", path), path, get(path));
}

}  // namespace tarvale::api
