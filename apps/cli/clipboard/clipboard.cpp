/*
 * Fetches a PNG from the desktop clipboard by running an external tool. ReadImage tries wl-paste
 * in a Wayland session and goes on to xclip when that yields nothing. Run folds a failed start, a
 * timeout and a non-zero exit into nullopt, and Found turns the bytes into an Image.
 */
#include "apps/cli/clipboard/clipboard.h"

#include <chrono>
#include <cstdlib>

#include "libs/base/process.h"

namespace tarvale::clipboard {
namespace {

constexpr auto kToolLimit = std::chrono::seconds(2);

// The tool's standard output when it ran to a successful end.
std::optional<std::string> Run(std::vector<std::string> argv) {
  auto r = RunProcess({.argv = std::move(argv), .timeout = kToolLimit});
  if (!r || r->timed_out || r->exit_code != 0) return std::nullopt;
  return std::move(r->out);
}

Image Found(std::string bytes) {
  Image img;
  img.found = !bytes.empty();
  if (img.found) img.format = "png";
  img.bytes = std::move(bytes);
  return img;
}

}  // namespace

const Error ErrNoClipboardTool = Error::Sentinel("no clipboard tool installed");

Result<Image> ReadImage() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  bool have_wl = wayland && *wayland && !LookPath("wl-paste").empty();
  if (have_wl) {
    auto out = Run({"wl-paste", "--type", "image/png"});
    if (out && !out->empty()) return Found(std::move(*out));
  }
  if (!LookPath("xclip").empty()) {
    auto out = Run({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"});
    return Found(out ? std::move(*out) : std::string());
  }
  // Reached only without xclip: wl-paste exists but gave no PNG, so this is an empty clipboard,
  // not a missing tool.
  if (have_wl) return Image{};
  return Fail(ErrNoClipboardTool);
}

}  // namespace tarvale::clipboard
