// One-line messages, key-value blocks, headings and tables.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace tarvale::ui {

// Where messages go; std::cout/std::cerr unless a test redirects them.
void SetStreams(std::ostream* out, std::ostream* err);
std::ostream& Out();
std::ostream& Err();

void Info(std::string_view text);
void InfoErr(std::string_view text);
void Success(std::string_view text);
void Warn(std::string_view text);
[[noreturn]] void Fatal(std::string_view text);
void EmptyMsg(std::string_view text);
void Section(std::string_view text);

void KV(const std::vector<std::pair<std::string, std::string>>& pairs);

class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void AddRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  // Header, a rule of "─" across the full width, then striped rows; no trailing newline.
  std::string Render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

Table NewTable(std::vector<std::string> headers);
void PrintTable(const Table& table);

// Asks on stderr; hidden input is read from the terminal without echo.
Result<std::string> Prompt(std::string_view label, bool hidden);

}  // namespace tarvale::ui
