// The desktop clipboard's image, through wl-paste (Wayland) or xclip (X11).
#pragma once

#include <string>

#include "libs/base/error.h"

namespace tarvale::clipboard {

extern const Error ErrNoClipboardTool;

struct Image {
  std::string bytes;
  std::string format;  // "png" when found
  bool found = false;
};

// Each tool run is limited to two seconds; a tool that fails or times out
// means no image. Fails with ErrNoClipboardTool when neither tool can be run.
Result<Image> ReadImage();

}  // namespace tarvale::clipboard
