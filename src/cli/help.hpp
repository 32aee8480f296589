// Help texts in the layout of a conventional Go command-line program.
#pragma once

#include <string>
#include <vector>

#include "cli/app.hpp"

namespace trel::cli::detail {

// The last line of the help of a command with hidden flags: where the manual page lists them.
inline constexpr const char* kHiddenOptionsNote =
    "More options, for scripts and tests, are listed in the manual page (section HIDDEN OPTIONS).";
// The title of that section.
inline constexpr const char* kHiddenOptionsTitle = "HIDDEN OPTIONS";

// The switches every application has: help (h) and version (v).
const std::vector<Flag>& GlobalFlags();
// The help switch every command has.
Flag HelpFlag();
// The built-in help command (h): lists the commands or shows one command's help.
Command HelpCommand();
// "name, alias, alias": how help lists a command.
std::string CommandNames(const Command& c);

}  // namespace trel::cli::detail
