#include "cli/manual.hpp"

#include <fmt/format.h>

#include <cctype>
#include <sstream>

#include "cli/help.hpp"

namespace trel::cli {
namespace {

// One line of text as roff reads it literally: backslashes escaped, dashes as the ASCII minus that
// can be copied into a shell, and a leading '.' or '\'' kept from reading as a request.
std::string roffLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Lines of `text` kept apart (.br); a blank line starts a new paragraph.
std::string roffText(std::string_view text) {
  std::string out;
  std::istringstream lines{std::string(text)};
  bool lineOpen = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      out += ".PP\n";
      lineOpen = false;
      continue;
    }
    if (lineOpen) out += ".br\n";
    out += roffLine(line) + "\n";
    lineOpen = true;
  }
  return out;
}

std::string roffQuoted(std::string_view text) { return "\"" + roffLine(text) + "\""; }

std::string flagItem(const Flag& f) {
  std::string head;
  for (size_t i = 0; i <= f.aliases.size(); i++) {
    const std::string& n = i == 0 ? f.name : f.aliases[i - 1];
    head += (i == 0 ? "" : ", ") + std::string("\\fB") + roffLine(FlagSpelling(n)) + "\\fR";
    if (f.kind != FlagKind::kBool) head += " \\fIvalue\\fR";
  }
  std::string text = f.usage;
  const std::string& dflt = f.defaultDoc.empty() ? f.defaultValue : f.defaultDoc;
  if (!dflt.empty()) text += " (default: " + dflt + ")";
  if (f.required) text += " (required)";
  return ".TP\n" + head + "\n" + roffLine(text) + "\n";
}

enum class Listed { kVisible, kHidden };

std::string flagItems(const std::vector<Flag>& flags, Listed which = Listed::kVisible) {
  std::string out;
  for (const Flag& f : flags) {
    if (f.hidden == (which == Listed::kHidden)) out += flagItem(f);
  }
  return out;
}

// The flags that help leaves out, under a heading of their own and by command, so that the page
// lists every flag the parser takes while help stays short.
std::string hiddenOptions(const App& app) {
  std::string body;
  for (const Command& cmd : app.commands) {
    const std::string items = flagItems(cmd.flags, Listed::kHidden);
    if (!items.empty()) body += ".SS " + roffQuoted(app.name + " " + cmd.name) + "\n" + items;
  }
  if (body.empty()) return "";
  return ".SH " + roffQuoted(detail::kHiddenOptionsTitle) + "\n" +
         roffLine(
             "Accepted by their commands but not shown by help: service hosts, build "
             "settings and switches kept for older scripts.") +
         "\n" + body;
}

std::string commandEntry(const App& app, const Command& cmd) {
  std::string out = ".SS " + roffQuoted(detail::CommandNames(cmd)) + "\n";
  if (!cmd.usage.empty()) out += roffLine(cmd.usage) + "\n";
  out += ".PP\n.B " + roffLine(app.name + " " + cmd.name) + "\n" +
         roffLine("[command options] " +
                  (cmd.argsUsage.empty() ? std::string("[arguments...]") : cmd.argsUsage)) +
         "\n";
  if (!cmd.description.empty()) out += ".PP\n" + roffText(cmd.description);
  std::vector<Flag> flags = cmd.flags;
  flags.push_back(detail::HelpFlag());
  return out + flagItems(flags);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string manSection(const ManSection& s) {
  std::string out = ".SH " + roffQuoted(upper(s.title)) + "\n" + roffText(s.text);
  for (const auto& [term, text] : s.items)
    out += ".TP\n\\fB" + roffLine(term) + "\\fR\n" + roffLine(text) + "\n";
  return out;
}

// A word of a bash script, single-quoted so that no name can expand.
std::string shellWord(std::string_view w) {
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string shellWords(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  return shellWord(joined);
}

// "a|b|c" for a case branch.
std::string casePattern(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : "|") + shellWord(n);
  return out;
}

std::vector<std::string> flagWords(const std::vector<Flag>& flags) {
  std::vector<std::string> words;
  for (const Flag& f : flags) {
    if (f.hidden) continue;
    words.push_back(FlagSpelling(f.name));
    for (const std::string& a : f.aliases) words.push_back(FlagSpelling(a));
  }
  return words;
}

// Every spelling the parser takes for the flags that read the next word as their value, hidden
// ones included: after them the next word is a value, not a flag.
std::vector<std::string> valueFlagSpellings(const std::vector<Flag>& flags) {
  std::vector<std::string> out;
  for (const Flag& f : flags) {
    if (f.kind == FlagKind::kBool) continue;
    for (size_t i = 0; i <= f.aliases.size(); i++) {
      const std::string& n = i == 0 ? f.name : f.aliases[i - 1];
      out.push_back("-" + n);
      out.push_back("--" + n);
    }
  }
  return out;
}

}  // namespace

std::string ManPage(const App& app, std::string_view date, const std::vector<ManSection>& extra) {
  std::string out = ".\\\" Generated from the command table of " + app.name + "; do not edit.\n";
  out += fmt::format(".TH {} 1 {} {} \"User Commands\"\n", roffQuoted(upper(app.name)),
                     roffQuoted(date), roffQuoted(app.name + " " + app.version));
  out += ".SH NAME\n" + roffLine(app.name) + " \\- " + roffLine(app.usage) + "\n";
  out += ".SH SYNOPSIS\n.B " + roffLine(app.name) + "\n" +
         roffLine("[global options] command [command options] [arguments...]") + "\n";
  auto sections = [&](bool beforeCommands) {
    for (const ManSection& s : extra) {
      if (s.beforeCommands == beforeCommands) out += manSection(s);
    }
  };
  sections(true);
  out += ".SH \"GLOBAL OPTIONS\"\n" + flagItems(detail::GlobalFlags());
  out += ".SH COMMANDS\n";
  for (const Command& cmd : app.commands) out += commandEntry(app, cmd);
  out += commandEntry(app, detail::HelpCommand());
  out += hiddenOptions(app);
  sections(false);
  return out;
}

std::string BashCompletion(const App& app) {
  const Command help = detail::HelpCommand();
  std::vector<std::string> names;
  for (const Command& c : app.commands) names.push_back(c.name);
  names.push_back(help.name);
  std::vector<std::string> topLevel = flagWords(detail::GlobalFlags());
  topLevel.insert(topLevel.end(), names.begin(), names.end());

  std::string branches;
  std::vector<std::string> helpNames = help.aliases;
  helpNames.insert(helpNames.begin(), help.name);
  branches += fmt::format("    {}) COMPREPLY=($(compgen -W {} -- \"$cur\")); return 0 ;;\n",
                          casePattern(helpNames), shellWords(names));
  for (const Command& c : app.commands) {
    std::vector<std::string> cmdNames = c.aliases;
    cmdNames.insert(cmdNames.begin(), c.name);
    std::vector<Flag> flags = c.flags;
    flags.push_back(detail::HelpFlag());
    branches += "    " + casePattern(cmdNames) + ")\n";
    if (const auto values = valueFlagSpellings(flags); !values.empty()) {
      branches += "      case $prev in " + casePattern(values) + ") return 0 ;; esac\n";
    }
    branches += "      words=" + shellWords(flagWords(flags)) + " ;;\n";
  }

  const std::string fn = "_" + app.name + "_complete";
  return fmt::format(
      R"(# bash completion for {name}, generated from its command table; do not edit.
{fn}() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}} command='' words i
  COMPREPLY=()
  # The global options are switches, so the first word that is not one names the command.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in
      -*) ;;
      *) command=${{COMP_WORDS[i]}}; break ;;
    esac
  done
  case $command in
    '') words={top} ;;
{branches}    *) return 0 ;;
  esac
  # Positional arguments and flag values are left to bash's file-name completion.
  if [[ -z $command || $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  fi
  return 0
}}
complete -o default -F {fn} {name}
)",
      fmt::arg("name", app.name), fmt::arg("fn", fn), fmt::arg("top", shellWords(topLevel)),
      fmt::arg("branches", branches));
}

}  // namespace trel::cli
