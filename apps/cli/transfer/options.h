// What every copy, of a file or of a tree, is given.
#pragma once

#include "apps/cli/transfer/stopper.h"

namespace tarvale::transfer {

class ProgressMeter;

struct CopyOptions {
  Stopper* stop = nullptr;
  ProgressMeter* progress = nullptr;  // none when standard error is no terminal
  // A directory is copied with everything in it (see PushTree, PullTree).
  bool recursive = false;
};

}  // namespace tarvale::transfer
