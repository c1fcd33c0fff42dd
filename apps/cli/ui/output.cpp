#include "apps/cli/ui/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <termios.h>
#include <unistd.h>

#include "apps/cli/ui/styles.h"
#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::ui {
namespace {

std::ostream* g_out = &std::cout;
std::ostream* g_err = &std::cerr;

void Line(std::ostream& os, const Style& style, std::string_view prefix, std::string_view text) {
  std::string whole(prefix);
  whole += text;
  os << style.Render(whole) << '\n';
  os.flush();
}

}  // namespace

void SetStreams(std::ostream* out, std::ostream* err) {
  g_out = out ? out : &std::cout;
  g_err = err ? err : &std::cerr;
}
std::ostream& Out() { return *g_out; }
std::ostream& Err() { return *g_err; }

void Info(std::string_view text) { Line(Out(), DimStyle, "  ", text); }
void InfoErr(std::string_view text) { Line(Err(), DimStyle, "  ", text); }
void Success(std::string_view text) { Line(Out(), SuccessStyle, "✓  ", text); }
void Warn(std::string_view text) { Line(Err(), WarnStyle, "⚠  ", text); }
void Fatal(std::string_view text) {
  Line(Err(), ErrorStyle, "✗  ", text);
  std::cout.flush();
  std::exit(1);
}
void EmptyMsg(std::string_view text) { Line(Out(), DimStyle, "  ", text); }
void Section(std::string_view text) { Line(Out(), HeadingStyle, "", text); }

void KV(const std::vector<std::pair<std::string, std::string>>& pairs) {
  size_t width = 0;
  for (const auto& [k, v] : pairs) width = std::max(width, k.size());
  for (const auto& [k, v] : pairs) {
    std::string key = AccentStyle.Render(k + ":");
    key.append(width + 1 - (k.size() + 1), ' ');
    Out() << key << "  " << v << '\n';
  }
  Out().flush();
}

Table NewTable(std::vector<std::string> headers) { return Table(std::move(headers)); }

std::string Table::Render() const {
  size_t ncols = headers_.size();
  for (const auto& r : rows_) ncols = std::max(ncols, r.size());
  std::vector<int> widths(ncols, 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(cells[i]));
  };
  measure(headers_);
  for (const auto& r : rows_) measure(r);
  auto render_row = [&](const std::vector<std::string>& cells, const Style& style) {
    std::string line;
    for (size_t i = 0; i < ncols; ++i) {
      std::string cell = i < cells.size() ? cells[i] : "";
      int w = DisplayWidth(cell);
      line += ' ';
      line += cell.empty() ? cell : style.Render(cell);
      line += ' ';
      line.append(static_cast<size_t>(widths[i] - w), ' ');
    }
    return line;
  };
  int total = 0;
  for (int w : widths) total += w + 2;
  std::string out = render_row(headers_, TableHeaderStyle);
  std::string rule;
  for (int i = 0; i < total; ++i) rule += "─";
  out += '\n';
  out += BorderStyle.Render(rule);
  for (size_t i = 0; i < rows_.size(); ++i) {
    out += '\n';
    out += render_row(rows_[i], i % 2 == 0 ? TableRowStyle : TableAltRowStyle);
  }
  return out;
}

void PrintTable(const Table& table) {
  Out() << '\n' << table.Render() << "\n\n";
  Out().flush();
}

Result<std::string> Prompt(std::string_view label, bool hidden) {
  auto ask = [&] {
    Err() << AccentStyle.Render("? ") << label << ' ';
    Err().flush();
  };
  if (hidden) {
    // Echo goes off before the question appears, so nothing typed ahead shows.
    termios old {};
    if (::tcgetattr(0, &old) != 0) {
      ask();
      return Fail(Error(ErrnoText(errno)));
    }
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (::tcsetattr(0, TCSANOW, &quiet) != 0) {
      ask();
      return Fail(Error(ErrnoText(errno)));
    }
    ask();
    std::string answer;
    bool got_any = false;
    Error read_err;
    while (true) {
      char c;
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_err = Error(ErrnoText(errno));
        break;
      }
      if (n == 0) {
        if (!got_any) read_err = Error("EOF");
        break;
      }
      got_any = true;
      if (c == '\n') break;
      if (c == '\r') continue;
      answer += c;
    }
    ::tcsetattr(0, TCSANOW, &old);
    Err() << '\n';
    Err().flush();
    if (!read_err.Empty()) return Fail(read_err);
    return answer;
  }
  ask();
  std::string line;
  bool got_any = false;
  char c;
  while (true) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error(ErrnoText(errno)));
    if (n == 0) break;
    got_any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!got_any) return Fail(Error("EOF"));
  return std::string(TrimSpace(line));
}

}  // namespace tarvale::ui
