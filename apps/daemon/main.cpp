// tarvale-daemon: the daemon on its own, for development builds and packages
// that ship it beside the client.
#include "apps/daemon/main/daemon_main.h"
#include "libs/base/name_services.h"

int main(int argc, char** argv) {
  tarvale::UseBuiltinNameServices();
  return tarvale::daemon::Main(argc, argv);
}
