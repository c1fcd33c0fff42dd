// The decoders of every record the service, the daemon and the user's files
// hand the client: the first byte picks the record, the rest is the JSON.
#include "libs/api/records.h"
#include "libs/sdk/account.h"
#include "libs/sdk/catalogue.h"
#include "libs/sdk/daemon.h"
#include "libs/sdk/json.h"
#include "libs/sdk/manifest.h"
#include "libs/sdk/raw.h"
#include "libs/sdk/run.h"
#include "libs/sdk/space.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace tarvale;

// Feeds one input to one record decoder and ignores whether it was accepted, since malformed text
// is expected and only a crash, hang or sanitizer report counts. The entry point takes a selector
// byte, and most selectors pass the remaining bytes to the template here, which decodes them both
// as a single record and as a list. Two selectors bypass it for code that works on raw JSON text.
template <typename T>
void Both(std::string_view text) {
  (void)sdk::Decode<T>(text);
  (void)sdk::DecodeList<T>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  // A view into the fuzzer's own buffer, with no NUL after it: decoders must keep to its length.
  const std::string_view text = in.Rest();
  // The labels cover 0 to 31, with 23 placed last, so no default is needed. Each takes eight byte
  // values: 55 % 32 is 23. An empty input reads as byte 0 with empty text. Changing the modulus or
  // renumbering a case sends saved inputs to other decoders.
  switch (which % 32) {
    case 0: Both<sdk::Space>(text); break;
    case 1: Both<sdk::Run>(text); break;
    case 2: Both<sdk::RunEvent>(text); break;
    case 3: Both<sdk::UserInfo>(text); break;
    case 4: Both<sdk::AuthResponse>(text); break;
    case 5: Both<sdk::Organization>(text); break;
    case 6: Both<sdk::Invitation>(text); break;
    case 7: Both<sdk::APIKeyMeta>(text); break;
    case 8: Both<sdk::CreateAPIKeyResponse>(text); break;
    case 9: Both<sdk::ToolPolicy>(text); break;
    case 10: Both<sdk::CredentialMeta>(text); break;
    case 11: Both<sdk::Integration>(text); break;
    case 12: Both<sdk::PortInfo>(text); break;
    case 13: Both<sdk::ConnectResponse>(text); break;
    case 14: Both<api::Member>(text); break;
    case 15: Both<api::Manifest>(text); break;
    case 16: Both<api::NetworkProfile>(text); break;
    case 17: Both<api::Skill>(text); break;
    case 18: Both<api::Deputy>(text); break;
    case 19: Both<api::DeputyMission>(text); break;
    case 20: Both<api::EngagementAttach>(text); break;
    case 21: Both<sdk::daemon::Status>(text); break;
    case 22: Both<sdk::daemon::SSHConfigStatus>(text); break;
    case 24: Both<sdk::ProgressEvent>(text); break;
    case 25: Both<sdk::daemon::TunnelEntry>(text); break;
    case 26: Both<sdk::daemon::MountEntry>(text); break;
    case 27: Both<sdk::daemon::TrackedSession>(text); break;
    case 28: Both<sdk::daemon::SessionStateEvent>(text); break;
    case 29: Both<api::ManifestMeta>(text); break;
    case 30: Both<api::LaunchedRun>(text); break;
    case 31: {
      // The hand-written scanners under the codecs, on text no parser checked first.
      for (const auto& [key, value] : sdk::raw::ObjectMembers(text)) (void)sdk::raw::ArrayElements(value);
      (void)sdk::raw::Trim(text);
      break;
    }
    case 23: {
      // This parser takes a `RawJSON` instead of a view, so the bytes are copied in as they are,
      // valid JSON or not.
      sdk::RawJSON raw;
      raw.text = std::string(text);
      (void)sdk::ParseResolvedManifest(raw);
      break;
    }
  }
  return 0;
}
