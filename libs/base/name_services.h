// Host and user lookups of an executable that carries its own C library.
#pragma once

namespace tarvale {

// A statically linked C library cannot load the system's name-service
// plug-ins (they are built against the system's own C library, and mdns or
// systemd modules would be loaded into a process they were not made for), so
// hosts and users are looked up with the built-in "files" and "dns" services
// only, whatever /etc/nsswitch.conf lists. Does nothing in a dynamic build,
// which honours the system's configuration. Call it first in main.
void UseBuiltinNameServices();

}  // namespace tarvale
