// Text styles of the client, reduced to what the terminal can show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvale::ui {

enum class ColorProfile { kNone, kANSI16, kANSI256, kTrueColor };

// From stdout's terminal-ness, NO_COLOR, COLORTERM and TERM.
ColorProfile DetectColorProfile(bool stdout_is_tty, const char* no_color, const char* colorterm,
                                const char* term);

struct Color {
  uint8_t r, g, b;
};

class Style {
 public:
  constexpr Style() = default;
  constexpr Style(bool bold, bool has_fg, Color fg) : bold_(bold), has_fg_(has_fg), fg_(fg) {}
  // Styles every line of text separately; plain text when colours are off.
  std::string Render(std::string_view text, ColorProfile profile) const;

 private:
  bool bold_ = false;
  bool has_fg_ = false;
  Color fg_{0, 0, 0};
};

// SGR parameters selecting colour c as foreground in the given profile ("" for none).
std::string ForegroundParams(Color c, ColorProfile profile);

inline constexpr Color kDim{0x6B, 0x77, 0x95};
inline constexpr Color kSuccessColor{0x34, 0xD3, 0x99};
inline constexpr Color kErrorColor{0xF2, 0x6D, 0x6D};
inline constexpr Color kWarnColor{0xF5, 0xB5, 0x44};
inline constexpr Color kHeadingColor{0xE8, 0xB3, 0x39};
inline constexpr Color kAccentColor{0x7C, 0x7C, 0xF7};
inline constexpr Color kRowColor{0xE8, 0xEC, 0xF5};
inline constexpr Color kAltRowColor{0xA6, 0xB0, 0xC9};
inline constexpr Color kBorderColor{0x1F, 0x2A, 0x40};

inline constexpr Style BoldStyle{true, false, {}};
inline constexpr Style DimStyle{false, true, kDim};
inline constexpr Style SuccessStyle{true, true, kSuccessColor};
inline constexpr Style ErrorStyle{true, true, kErrorColor};
inline constexpr Style WarnStyle{true, true, kWarnColor};
inline constexpr Style HeadingStyle{true, true, kHeadingColor};
inline constexpr Style AccentStyle{false, true, kAccentColor};
inline constexpr Style LinkStyle{false, true, kAccentColor};
inline constexpr Style TableHeaderStyle{false, true, kDim};
inline constexpr Style TableRowStyle{false, true, kRowColor};
inline constexpr Style TableAltRowStyle{false, true, kAltRowColor};
inline constexpr Style BorderStyle{false, true, kBorderColor};

}  // namespace tarvale::ui
