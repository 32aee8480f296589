// Documents made from an application's command table, so that they say what `help` says: the
// manual page (roff, man(7) macros) and the bash completion script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/app.hpp"

namespace trel::cli {

// A section of the manual page that the command table does not hold. `text` is plain text;
// a blank line starts a new paragraph. `items` follow it as tagged paragraphs (term, text).
struct ManSection {
  std::string title;
  std::string text;
  std::vector<std::pair<std::string, std::string>> items;
  bool beforeCommands = false;  // placed after the synopsis, as a DESCRIPTION is
};

// The manual page of `app` in section 1: name, synopsis, the sections of `extra` that come before
// the commands, the global options, every command with its aliases, usage, description and
// visible flags, the hidden flags of every command under a heading of their own (HIDDEN OPTIONS;
// help leaves them out), then the rest of `extra`. `date` is printed in the page's title line.
std::string ManPage(const App& app, std::string_view date, const std::vector<ManSection>& extra);

// A bash script that completes `app`'s command names and, after a command, its visible flags;
// after a flag that takes a value, and for positional arguments, it leaves bash to complete file
// names. Source it, or install it as bash-completion/completions/<app name>.
std::string BashCompletion(const App& app);

}  // namespace trel::cli
