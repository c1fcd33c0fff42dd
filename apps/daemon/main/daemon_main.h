// The daemon process: what `tarvale-daemon` runs, and what the client runs
// when it is started under that name (the daemon travels inside it).
#pragma once

namespace tarvale::daemon {

// Exit status of the whole daemon run.
int Main(int argc, char** argv);

}  // namespace tarvale::daemon
