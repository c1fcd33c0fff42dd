// The release build links libssh statically. Its GSSAPI (Kerberos) method is
// never used here, and Debian ships no static GSSAPI library, so these stand
// in: every call reports the mechanism unavailable. Arities follow RFC 2744.
#include <cstdint>

namespace {
using OM_uint32 = std::uint32_t;
using P = void*;
// Routine errors sit from bit 16 up in a major status, so this is 0x100000: nonzero, and distinct
// from the 0 that Done returns.
constexpr OM_uint32 kUnavailable = 16u << 16;  // GSS_S_UNAVAILABLE

// Writes 0 through minor so that the caller doesn't read an unset value, and accepts a null
// pointer. The other output arguments of the calls that end here stay untouched, so the status has
// to be checked before they are used.
OM_uint32 Unavailable(OM_uint32* minor) {
  if (minor) *minor = 0;
  return kUnavailable;
}
// For the release calls. The stubs hand out no handles or buffers, so there is nothing to free,
// and cleanup after a failed call gets 0 instead of a second error.
OM_uint32 Done(OM_uint32* minor) {
  if (minor) *minor = 0;
  return 0;
}
}  // namespace

extern "C" {
// Null is enough here, as the stubs ignore the name types passed to them.
P GSS_C_NT_HOSTBASED_SERVICE = nullptr;
P GSS_C_NT_USER_NAME = nullptr;

OM_uint32 gss_accept_sec_context(OM_uint32* m, P, P, P, P, P, P, P, P, P, P) { return Unavailable(m); }
OM_uint32 gss_acquire_cred(OM_uint32* m, P, OM_uint32, P, int, P, P, P) { return Unavailable(m); }
OM_uint32 gss_add_oid_set_member(OM_uint32* m, P, P) { return Unavailable(m); }
OM_uint32 gss_create_empty_oid_set(OM_uint32* m, P) { return Unavailable(m); }
OM_uint32 gss_display_name(OM_uint32* m, P, P, P) { return Unavailable(m); }
OM_uint32 gss_display_status(OM_uint32* m, OM_uint32, int, P, P, P) { return Unavailable(m); }
OM_uint32 gss_get_mic(OM_uint32* m, P, OM_uint32, P, P) { return Unavailable(m); }
OM_uint32 gss_import_name(OM_uint32* m, P, P, P) { return Unavailable(m); }
OM_uint32 gss_indicate_mechs(OM_uint32* m, P) { return Unavailable(m); }
OM_uint32 gss_init_sec_context(OM_uint32* m, P, P, P, P, OM_uint32, OM_uint32, P, P, P, P, P, P) {
  return Unavailable(m);
}
OM_uint32 gss_inquire_cred(OM_uint32* m, P, P, P, P, P) { return Unavailable(m); }
OM_uint32 gss_inquire_cred_by_mech(OM_uint32* m, P, P, P, P, P, P) { return Unavailable(m); }
OM_uint32 gss_test_oid_set_member(OM_uint32* m, P, P, P) { return Unavailable(m); }
OM_uint32 gss_verify_mic(OM_uint32* m, P, P, P, P) { return Unavailable(m); }
OM_uint32 gss_release_buffer(OM_uint32* m, P) { return Done(m); }
OM_uint32 gss_release_cred(OM_uint32* m, P) { return Done(m); }
OM_uint32 gss_release_name(OM_uint32* m, P) { return Done(m); }
OM_uint32 gss_release_oid_set(OM_uint32* m, P) { return Done(m); }
}
