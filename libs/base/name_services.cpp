#include "libs/base/name_services.h"

#ifdef TARVALE_STATIC_LIBC
#include <nss.h>

#include <initializer_list>
#endif

namespace tarvale {

void UseBuiltinNameServices() {
#ifdef TARVALE_STATIC_LIBC
  // Also stops glibc from rereading nsswitch.conf, which would bring the
  // plug-ins back.
  for (const char* db : {"passwd", "group", "shadow"}) __nss_configure_lookup(db, "files");
  for (const char* db : {"hosts", "networks"}) __nss_configure_lookup(db, "files dns");
  for (const char* db : {"services", "protocols"}) __nss_configure_lookup(db, "files");
#endif
}

}  // namespace tarvale
