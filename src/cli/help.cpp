#include "cli/help.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

namespace trel::cli {
namespace detail {

const std::vector<Flag>& GlobalFlags() {
  static const std::vector<Flag> flags = {
      {.name = "help", .aliases = {"h"}, .kind = FlagKind::kBool, .usage = "show help"},
      {.name = "version", .aliases = {"v"}, .kind = FlagKind::kBool, .usage = "print the version"},
  };
  return flags;
}

// Relies on help being the first entry of GlobalFlags; reordering that list would hand each
// command the version switch instead.
Flag HelpFlag() { return GlobalFlags()[0]; }

Command HelpCommand() {
  return {.name = "help",
          .aliases = {"h"},
          .usage = "Shows a list of commands or help for one command",
          .argsUsage = "[command]"};
}

std::string CommandNames(const Command& c) {
  std::string out = c.name;
  for (const std::string& a : c.aliases) out += ", " + a;
  return out;
}

}  // namespace detail

namespace {

constexpr const char* kIndent = "   ";

using Rows = std::vector<std::pair<std::string, std::string>>;

// Two columns, the first padded to its widest cell plus two blanks.
void writeRows(std::ostringstream& out, const Rows& rows) {
  // With left cells "get, g" (6) and "help" (4), the second gets 6 - 4 + 2 = 4 blanks, so both
  // right cells start in the same column.
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, right] : rows) {
    out << kIndent << left << std::string(width - left.size() + 2, ' ') << right << "\n";
  }
}

Rows flagRows(const std::vector<Flag>& flags) {
  Rows rows;
  for (const Flag& f : flags) {
    if (f.hidden) continue;
    std::string left;
    for (size_t i = 0; i <= f.aliases.size(); i++) {
      const std::string& n = i == 0 ? f.name : f.aliases[i - 1];
      left += (i == 0 ? "" : ", ") + FlagSpelling(n);
      if (f.kind != FlagKind::kBool) left += " value";
    }
    std::string right = f.usage;
    if (!f.defaultValue.empty()) right += " (default: " + f.defaultValue + ")";
    if (f.required) right += " (required)";
    rows.emplace_back(std::move(left), std::move(right));
  }
  return rows;
}

void writeSection(std::ostringstream& out, const char* title, const std::string& body) {
  out << title << ":\n";
  // getline yields no extra line for a trailing newline, so a body ending in one still gets a
  // single blank line after it.
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) out << kIndent << line << "\n";
  out << "\n";
}

}  // namespace

std::string AppHelp(const App& app) {
  std::ostringstream out;
  writeSection(out, "NAME", app.name + " - " + app.usage);
  writeSection(out, "USAGE",
               app.name + " [global options] command [command options] [arguments...]");
  writeSection(out, "VERSION", app.version);
  Rows commands;
  for (const Command& c : app.commands) commands.emplace_back(detail::CommandNames(c), c.usage);
  // The built-in help command is not taken from app.commands, so it is added by hand as the last
  // row.
  const Command help = detail::HelpCommand();
  commands.emplace_back(detail::CommandNames(help), help.usage);
  out << "COMMANDS:\n";
  writeRows(out, commands);
  out << "\nGLOBAL OPTIONS:\n";
  writeRows(out, flagRows(detail::GlobalFlags()));
  return out.str();
}

std::string CommandHelp(const App& app, const Command& cmd) {
  std::ostringstream out;
  const std::string full = app.name + " " + cmd.name;
  writeSection(out, "NAME", full + (cmd.usage.empty() ? "" : " - " + cmd.usage));
  writeSection(
      out, "USAGE",
      full + " [command options] " + (cmd.argsUsage.empty() ? "[arguments...]" : cmd.argsUsage));
  if (!cmd.description.empty()) writeSection(out, "DESCRIPTION", cmd.description);
  std::vector<Flag> flags = cmd.flags;
  flags.push_back(detail::HelpFlag());
  out << "OPTIONS:\n";
  writeRows(out, flagRows(flags));
  if (!cmd.environment.empty()) {
    out << "\nENVIRONMENT:\n";
    writeRows(out, cmd.environment);
  }
  if (std::any_of(flags.begin(), flags.end(), [](const Flag& f) { return f.hidden; }))
    out << "\n" << detail::kHiddenOptionsNote << "\n";
  return out.str();
}

}  // namespace trel::cli
