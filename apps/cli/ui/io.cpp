/*
 * Gathers the process's streams and terminal facts in one object and writes the client's messages,
 * tables and prompts through it. One-line messages pass through Line, which colours prefix and
 * text together for the detected profile and flushes. Questions go to standard error, so
 * redirected standard output does not pick them up. Answers come from ReadLine, which Prompt and
 * PromptPlain share; Prompt also changes the terminal settings around a hidden answer and puts
 * them back afterwards.
 */
#include "apps/cli/ui/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <termios.h>
#include <unistd.h>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::ui {

IO IO::System() {
  IO io(std::cin, std::cout, std::cerr);
  io.in_fd = STDIN_FILENO;
  io.out_fd = STDOUT_FILENO;
  io.err_fd = STDERR_FILENO;
  io.stdin_tty = ::isatty(STDIN_FILENO) == 1;
  io.stdout_tty = ::isatty(STDOUT_FILENO) == 1;
  io.stderr_tty = ::isatty(STDERR_FILENO) == 1;
  io.profile = DetectColorProfile(io.stdout_tty, std::getenv("NO_COLOR"), std::getenv("COLORTERM"),
                                  std::getenv("TERM"));
  return io;
}

void IO::Line(std::ostream& os, const Style& style, std::string_view prefix, std::string_view text) const {
  std::string whole(prefix);
  whole += text;
  os << Paint(style, whole) << '\n';
  os.flush();
}

void IO::Info(std::string_view text) const { Line(Out(), DimStyle, "  ", text); }
void IO::InfoErr(std::string_view text) const { Line(Err(), DimStyle, "  ", text); }
void IO::Success(std::string_view text) const { Line(Out(), SuccessStyle, "✓  ", text); }
void IO::Warn(std::string_view text) const { Line(Err(), WarnStyle, "⚠  ", text); }
void IO::Fatal(std::string_view text) const {
  Line(Err(), ErrorStyle, "✗  ", text);
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  Out().flush();
  std::exit(1);
}
void IO::EmptyMsg(std::string_view text) const { Line(Out(), DimStyle, "  ", text); }
void IO::Section(std::string_view text) const { Line(Out(), HeadingStyle, "", text); }

void IO::KV(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  size_t width = 0;
  for (const auto& [k, v] : pairs) width = std::max(width, k.size());
  for (const auto& [k, v] : pairs) {
    std::string key = Paint(AccentStyle, k + ":");
    // Padding counts the bytes of the plain key, since the painted one may carry escape codes.
    // With keys "id" and "status" the width is 6: "id:" gets 4 spaces and "status:" none.
    key.append(width + 1 - (k.size() + 1), ' ');
    Out() << key << "  " << v << '\n';
  }
  Out().flush();
}

void IO::PrintTable(const Table& table) const {
  Out() << '\n' << table.Render(profile) << "\n\n";
  Out().flush();
}

// One line from the input descriptor byte by byte (nothing read past the
// newline is lost to a buffer), or from the stream when there is none.
Result<std::string> IO::ReadLine(bool trim) const {
  std::string line;
  bool got_any = false;
  if (in_fd < 0) {
    got_any = static_cast<bool>(std::getline(In(), line));
  } else {
    char c;
    while (true) {
      ssize_t n = ::read(in_fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error(ErrnoText(errno)));
      if (n == 0) break;
      got_any = true;
      if (c == '\n') break;
      if (c == '\r' && !trim) continue;
      line += c;
    }
  }
  // A last line without a newline still counts as an answer, and a bare newline gives an empty
  // string; only input that ends before its first byte is an error.
  if (!got_any) return Fail(Error("EOF"));
  if (trim) return std::string(TrimSpace(line));
  return line;
}

Result<std::string> IO::PromptPlain(std::string_view label) const {
  Err() << Paint(AccentStyle, "? ") << label << ' ';
  Err().flush();
  auto answer = ReadLine(false);
  Err() << '\n';
  Err().flush();
  return answer;
}

Result<std::string> IO::Prompt(std::string_view label, bool hidden) const {
  auto ask = [&] {
    Err() << Paint(AccentStyle, "? ") << label << ' ';
    Err().flush();
  };
  if (!hidden) {
    ask();
    return ReadLine(true);
  }
  // Echo goes off before the question appears, so nothing typed ahead shows.
  termios old{};
  if (::tcgetattr(in_fd, &old) != 0) {
    ask();
    return Fail(Error(ErrnoText(errno)));
  }
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Canonical mode keeps line editing and ISIG keeps Ctrl-C working; ICRNL turns Enter's carriage
  // return into the newline that ends ReadLine.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(in_fd, TCSANOW, &quiet) != 0) {
    ask();
    return Fail(Error(ErrnoText(errno)));
  }
  ask();
  auto answer = ReadLine(false);
  ::tcsetattr(in_fd, TCSANOW, &old);
  // With echo off the user's Enter did not move the cursor, so the line is ended here.
  Err() << '\n';
  Err().flush();
  return answer;
}

}  // namespace tarvale::ui
