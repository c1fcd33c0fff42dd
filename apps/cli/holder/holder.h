// The session holder: a hidden mode of the client executable that runs
// inside a space, owns a shell's pseudo-terminal and outlives the SSH
// connection that started it, so that a client whose connection dropped can
// come back to the same shell.
//
//   <exe> __session-holder attach --session new|latest|ID [--cols N --rows N]
//                                 [--keep SECONDS] [--digest SHA256]
//
// attach starts a holder for a new shell (or finds the one named, or the
// newest one without a client) and then relays the frames of protocol.h
// between its standard input and output and the holder's socket. Before the
// relay starts, failures are a line on standard error and one of the exit
// statuses below.
#pragma once

namespace tarvale::holder {

inline constexpr const char* kModeArg = "__session-holder";

enum AttachStatus : int {
  kUsage = 2,
  kCorrupt = 3,      // the executable is not the one the client placed
  kNoDirectory = 4,  // the private folder cannot be made or is not private
  kNoSession = 5,    // no such shell (or, for "latest", none without a client)
  kNoStart = 6,      // the holder could not start a shell
};

// argv[1] is kModeArg. Returns the process's exit status.
int Main(int argc, char** argv);

}  // namespace tarvale::holder
