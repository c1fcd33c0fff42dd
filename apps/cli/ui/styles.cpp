/*
 * Turns RGB colours into terminal escape sequences, stepping down to the nearest palette entry
 * when the terminal shows fewer colours. DetectColorProfile picks the profile from the
 * environment; Style::Render then asks ForegroundParams for the matching colour code and wraps
 * each line of text in it.
 */
#include "apps/cli/ui/styles.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

namespace tarvale::ui {
namespace {

int Dist(Color a, int r, int g, int b) {
  return (a.r - r) * (a.r - r) + (a.g - g) * (a.g - g) + (a.b - b) * (a.b - b);
}

constexpr int kCube[] = {0, 95, 135, 175, 215, 255};

// The limits lie midway between neighbouring kCube levels: 115 is halfway from 95 to 135, and 155
// gives (155 - 35) / 40 = 3, the level 175.
int CubeIndex(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

// Compares the nearest colour-cube entry with a nearby grey and takes the closer, the cube on a
// tie. For {107, 119, 149} the cube indexes are 1, 2, 2, entry 66 at distance 596; the grey 128 is
// at 963, so 66 wins.
int To256(Color c) {
  int ri = CubeIndex(c.r), gi = CubeIndex(c.g), bi = CubeIndex(c.b);
  int cube = 16 + 36 * ri + 6 * gi + bi;
  int cube_dist = Dist(c, kCube[ri], kCube[gi], kCube[bi]);
  int avg = (c.r + c.g + c.b) / 3;
  int gray_i = avg > 238 ? 23 : (avg - 3) / 10;
  if (gray_i < 0) gray_i = 0;
  int gray_v = 8 + 10 * gray_i;
  return Dist(c, gray_v, gray_v, gray_v) < cube_dist ? 232 + gray_i : cube;
}

// The xterm defaults of the 16 basic colours.
constexpr Color kAnsi16[] = {
    {0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},   {0, 0, 238},    {205, 0, 205},
    {0, 205, 205},   {229, 229, 229}, {127, 127, 127}, {255, 0, 0}, {0, 255, 0},    {255, 255, 0},
    {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};

int To16(Color c) {
  int best = 0;
  int best_dist = -1;
  for (int i = 0; i < 16; ++i) {
    int d = Dist(c, kAnsi16[i].r, kAnsi16[i].g, kAnsi16[i].b);
    if (best_dist < 0 || d < best_dist) best = i, best_dist = d;
  }
  return best;
}

}  // namespace

ColorProfile DetectColorProfile(bool stdout_is_tty, const char* no_color, const char* colorterm,
                                const char* term) {
  if (!stdout_is_tty || (no_color && *no_color)) return ColorProfile::kNone;
  std::string ct = colorterm ? colorterm : "";
  std::string t = term ? term : "";
  // Checked before COLORTERM, so a dumb terminal gets no colour even when COLORTERM says
  // truecolor.
  if (t == "dumb") return ColorProfile::kNone;
  if (ct == "truecolor" || ct == "24bit") return ColorProfile::kTrueColor;
  if (t.find("truecolor") != std::string::npos || t.find("24bit") != std::string::npos ||
      t == "xterm-kitty" || t == "wezterm" || t == "xterm-ghostty" || t == "alacritty") {
    return ColorProfile::kTrueColor;
  }
  if (t.find("256color") != std::string::npos) return ColorProfile::kANSI256;
  return ColorProfile::kANSI16;
}

std::string ForegroundParams(Color c, ColorProfile profile) {
  switch (profile) {
    case ColorProfile::kTrueColor: return fmt::format("38;2;{};{};{}", c.r, c.g, c.b);
    case ColorProfile::kANSI256: return fmt::format("38;5;{}", To256(c));
    case ColorProfile::kANSI16: {
      int i = To16(c);
      // The bright half has its own code range: index 1 gives 31, index 9 gives 91.
      return std::to_string(i < 8 ? 30 + i : 90 + (i - 8));
    }
    case ColorProfile::kNone: break;
  }
  return "";
}

std::string Style::Render(std::string_view text, ColorProfile profile) const {
  if (profile == ColorProfile::kNone || (!bold_ && !has_fg_)) return std::string(text);
  std::string params;
  if (bold_) params = "1";
  if (has_fg_) {
    if (!params.empty()) params += ';';
    params += ForegroundParams(fg_, profile);
  }
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Empty lines get no escape codes, and the reset comes before each newline, so no colour runs
    // over a line's end.
    if (!line.empty()) {
      out += "\x1b[" + params + "m";
      out += line;
      out += "\x1b[0m";
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace tarvale::ui
