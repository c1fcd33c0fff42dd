// The standard streams of one invocation, whether each is a terminal, the
// colour profile, and the one-line messages, key-value blocks, headings,
// tables and prompts written to them.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"
#include "libs/base/error.h"

namespace tarvale::ui {

class IO {
 public:
  IO(std::istream& in, std::ostream& out, std::ostream& err) : in_(&in), out_(&out), err_(&err) {}
  // std::cin/cout/cerr on descriptors 0, 1 and 2, their terminal-ness, and
  // the colour profile from NO_COLOR, COLORTERM and TERM.
  static IO System();

  std::istream& In() const { return *in_; }
  std::ostream& Out() const { return *out_; }
  std::ostream& Err() const { return *err_; }

  // The descriptors behind the streams, for what must write or read them
  // directly (a remote command's output, a hidden prompt); -1 when the
  // streams are not backed by one.
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  bool stdin_tty = false;
  bool stdout_tty = false;
  bool stderr_tty = false;
  ColorProfile profile = ColorProfile::kNone;

  std::string Paint(const Style& style, std::string_view text) const { return style.Render(text, profile); }

  void Info(std::string_view text) const;
  void InfoErr(std::string_view text) const;
  void Success(std::string_view text) const;
  void Warn(std::string_view text) const;
  // "✗  " and the text on standard error, then exit status 1 at once: only
  // for failures before the command tree exists.
  [[noreturn]] void Fatal(std::string_view text) const;
  void EmptyMsg(std::string_view text) const;
  void Section(std::string_view text) const;
  void KV(const std::vector<std::pair<std::string, std::string>>& pairs) const;
  void PrintTable(const Table& table) const;

  // Asks on standard error; hidden input is read from the terminal without echo.
  Result<std::string> Prompt(std::string_view label, bool hidden) const;
  // Asks for a secret when standard input is no terminal (a script's pipe):
  // one line, kept as it stands.
  Result<std::string> PromptPlain(std::string_view label) const;

 private:
  void Line(std::ostream& os, const Style& style, std::string_view prefix, std::string_view text) const;
  Result<std::string> ReadLine(bool trim) const;

  std::istream* in_;
  std::ostream* out_;
  std::ostream* err_;
};

}  // namespace tarvale::ui
