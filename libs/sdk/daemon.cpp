/*
 * Builds the host name of an SSH entry and gives the daemon API records their JSON form. The
 * Schema tables live in the codec namespace, where the template is declared, and the macros then
 * define ToJson and FromJson beside the records in the daemon namespace, after the tables they
 * instantiate. Except for three fields of SSHConfigStatus, every member is written even when it is
 * zero or empty, so a reader of the JSON can count on the keys. Decoding still accepts missing
 * keys and leaves those members at their initial values.
 */
#include "libs/sdk/daemon.h"

#include "libs/sdk/codec.h"

namespace tarvale::sdk::daemon {

std::string SSHConfigEntry::Host() const {
  // Slug "dev" with OrgSlug "acme" gives "dev.acme.tarvale"; with an empty OrgSlug it gives
  // "dev.tarvale", without a doubled dot.
  return OrgSlug.empty() ? Slug + ".tarvale" : Slug + "." + OrgSlug + ".tarvale";
}

}  // namespace tarvale::sdk::daemon

namespace tarvale::sdk::codec {
using namespace tarvale::sdk::daemon;
template <>
struct Schema<Status> {
  static constexpr auto fields =
      std::make_tuple(Field{"version", &Status::Version}, Field{"uptime_seconds", &Status::UptimeSeconds},
                      Field{"tracked_sessions", &Status::TrackedSessions}, Field{"web_port", &Status::WebPort});
};
template <>
struct Schema<TrackedSession> {
  static constexpr auto fields =
      std::make_tuple(Field{"id", &TrackedSession::ID}, Field{"name", &TrackedSession::Name},
                      Field{"state", &TrackedSession::State}, Field{"auto_forward", &TrackedSession::AutoForward});
};
template <>
struct Schema<TunnelRecord> {
  static constexpr auto fields = std::make_tuple(
      Field{"id", &TunnelRecord::ID}, Field{"space_id", &TunnelRecord::SpaceID}, Field{"type", &TunnelRecord::Type},
      Field{"mapping", &TunnelRecord::Mapping}, Field{"status", &TunnelRecord::Status},
      Field{"local_port", &TunnelRecord::LocalPort});
};
// The space_slug row is the only difference from TunnelRecord. JSON written from a TunnelRecord
// decodes here with SpaceSlug empty, and JSON written from this type decodes there with the extra
// key ignored.
template <>
struct Schema<TunnelEntry> {
  static constexpr auto fields = std::make_tuple(
      Field{"id", &TunnelEntry::ID}, Field{"space_id", &TunnelEntry::SpaceID},
      Field{"space_slug", &TunnelEntry::SpaceSlug}, Field{"type", &TunnelEntry::Type},
      Field{"mapping", &TunnelEntry::Mapping}, Field{"status", &TunnelEntry::Status},
      Field{"local_port", &TunnelEntry::LocalPort});
};
template <>
struct Schema<MountEntry> {
  static constexpr auto fields = std::make_tuple(
      Field{"id", &MountEntry::ID}, Field{"space_id", &MountEntry::SpaceID}, Field{"space_slug", &MountEntry::SpaceSlug},
      Field{"remote_path", &MountEntry::RemotePath}, Field{"local_path", &MountEntry::LocalPath},
      Field{"status", &MountEntry::Status});
};
// The decoder matches case exactly, so a key "slug" would not fill Slug.
template <>
struct Schema<SSHConfigEntry> {
  static constexpr auto fields = std::make_tuple(
      Field{"Slug", &SSHConfigEntry::Slug}, Field{"OrgSlug", &SSHConfigEntry::OrgSlug},
      Field{"Name", &SSHConfigEntry::Name}, Field{"State", &SSHConfigEntry::State},
      Field{"Started", &SSHConfigEntry::Started}, Field{"StartedAbs", &SSHConfigEntry::StartedAbs});
};
// When Entries is empty its key disappears, but entry_count is still written. The codec does not
// tie the two together: whoever fills the record sets EntryCount.
template <>
struct Schema<SSHConfigStatus> {
  using S = SSHConfigStatus;
  static constexpr auto fields = std::make_tuple(
      Field{"enabled", &S::Enabled}, Field{"managed_file", &S::ManagedFile},
      Field{"managed_exists", &S::ManagedExists}, Field{"include_present", &S::IncludePresent},
      Field{"include_path", &S::IncludePath}, Field{"user_config", &S::UserConfig},
      Field{"tarvale_bin", &S::TarvaleBin}, Field{"key_fingerprint", &S::KeyFingerprint},
      Field{"key_path", &S::KeyPath}, Field{"last_write_unix", &S::LastWriteUnix, kOmitEmpty},
      Field{"last_write_time", &S::LastWriteTime}, Field{"entry_count", &S::EntryCount},
      Field{"entries", &S::Entries, kOmitEmpty}, Field{"editors_configured", &S::EditorsConfigured, kOmitEmpty},
      Field{"daemon_running", &S::DaemonRunning}, Field{"daemon_reachable", &S::DaemonReachable});
};
// The members start as true, so {"on_error":false} decodes with only OnError off. For the same
// reason none of these may be omitted when false: the reader would take the missing key for true.
template <>
struct Schema<NotificationSettings> {
  static constexpr auto fields = std::make_tuple(Field{"on_ready", &NotificationSettings::OnReady},
                                                 Field{"on_error", &NotificationSettings::OnError},
                                                 Field{"on_tunnel_drop", &NotificationSettings::OnTunnelDrop});
};
template <>
struct Schema<TrackRequest> {
  static constexpr auto fields = std::make_tuple(Field{"auto_forward", &TrackRequest::AutoForward});
};
template <>
struct Schema<CreateTunnelRequest> {
  static constexpr auto fields =
      std::make_tuple(Field{"space_id", &CreateTunnelRequest::SpaceID}, Field{"type", &CreateTunnelRequest::Type},
                      Field{"mapping", &CreateTunnelRequest::Mapping});
};
template <>
struct Schema<CreateMountRequest> {
  static constexpr auto fields = std::make_tuple(Field{"space_id", &CreateMountRequest::SpaceID},
                                                 Field{"remote_path", &CreateMountRequest::RemotePath},
                                                 Field{"local_path", &CreateMountRequest::LocalPath});
};
// Here entries is a number, not the list that SSHConfigStatus has under the same key; an array
// fails with a type mismatch.
template <>
struct Schema<RefreshReply> {
  static constexpr auto fields =
      std::make_tuple(Field{"entries", &RefreshReply::Entries}, Field{"changed", &RefreshReply::Changed});
};
template <>
struct Schema<ErrorBody> {
  static constexpr auto fields = std::make_tuple(Field{"error", &ErrorBody::Error});
};
template <>
struct Schema<SessionTrackedEvent> {
  static constexpr auto fields =
      std::make_tuple(Field{"id", &SessionTrackedEvent::ID}, Field{"name", &SessionTrackedEvent::Name});
};
template <>
struct Schema<SessionStateEvent> {
  static constexpr auto fields =
      std::make_tuple(Field{"id", &SessionStateEvent::ID}, Field{"state", &SessionStateEvent::State});
};
template <>
struct Schema<RemovedEvent> {
  static constexpr auto fields = std::make_tuple(Field{"id", &RemovedEvent::ID});
};
}  // namespace tarvale::sdk::codec

namespace tarvale::sdk::daemon {

// Defined in this namespace because argument-dependent lookup searches the namespace of the record
// for ToJson and FromJson.
TARVALE_SDK_CODEC(Status)
TARVALE_SDK_CODEC(TrackedSession)
TARVALE_SDK_CODEC(TunnelRecord)
TARVALE_SDK_CODEC(TunnelEntry)
TARVALE_SDK_CODEC(MountEntry)
TARVALE_SDK_CODEC(SSHConfigEntry)
TARVALE_SDK_CODEC(SSHConfigStatus)
TARVALE_SDK_CODEC(NotificationSettings)
TARVALE_SDK_CODEC(TrackRequest)
TARVALE_SDK_CODEC(CreateTunnelRequest)
TARVALE_SDK_CODEC(CreateMountRequest)
TARVALE_SDK_CODEC(RefreshReply)
TARVALE_SDK_CODEC(ErrorBody)
TARVALE_SDK_CODEC(SessionTrackedEvent)
TARVALE_SDK_CODEC(SessionStateEvent)
TARVALE_SDK_CODEC(RemovedEvent)

}  // namespace tarvale::sdk::daemon
