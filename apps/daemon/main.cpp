// tarvale-daemon: the daemon on its own, for development builds and packages
// that ship it beside the client.
#include "apps/daemon/main/daemon_main.h"

int main(int argc, char** argv) { return tarvale::daemon::Main(argc, argv); }
