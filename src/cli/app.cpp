/*
 * Parses a command line in two passes and runs the command it names. Run first reads the global
 * flags, which end at the command's name, and then hands the remaining words to runCommand, which
 * parses them again with that command's own flags. Both passes use parseFlags, whose result is
 * keyed by primary flag name. Help, version and usage text are written here, while errors are also
 * returned, so the caller decides how the process ends.
 */
#include "cli/app.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <span>

#include "base/quote.hpp"
#include "cli/help.hpp"

namespace trel::cli {

bool Command::Matches(std::string_view n) const { return HasName(name, aliases, n); }

namespace {

// Holds copies of the texts, so it does not depend on the argument list. A flag missing from
// `given` was not on the command line; defaults are not filled in here.
struct ParsedFlags {
  std::map<std::string, std::string> given;  // by primary name
  std::vector<std::string> rest;             // from the first positional argument on
};

// A boolean switch that was given and not given as false (-h=false).
bool isOn(const ParsedFlags& parsed, const std::string& name) {
  auto it = parsed.given.find(name);
  return it != parsed.given.end() && ParseGoBool(it->second).value_or(false);
}

// The value of `flag` from its inline text (after "=") or from the next argument. A boolean takes
// no separate argument, so "-q false" leaves "false" as a positional argument.
base::Result<std::string> flagValue(const Flag& flag, std::string_view name,
                                    std::optional<std::string_view> inlineText,
                                    std::span<const std::string> args, size_t& next) {
  if (flag.kind == FlagKind::kBool) {
    std::string value(inlineText.value_or("true"));
    // The text is only checked, not normalised: "-b=0" is stored as "0" and converted again when
    // read.
    if (!ParseGoBool(value)) {
      return base::Fail(
          base::Errorf("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
    }
    return value;
  }
  // An empty inline text is still a value, so "-t=" gives the empty string and does not take the
  // next argument.
  if (inlineText) return std::string(*inlineText);
  // Takes the next argument whatever it looks like, so "-t -b" sets t to "-b". `next` is the
  // caller's index; advancing it keeps parseFlags from reading the value as a flag.
  if (next < args.size()) return args[next++];
  return base::Fail(base::Errorf("flag needs an argument: -{}", name));
}

// Go's flag.FlagSet.Parse: flags end at the first positional argument, at "-" or after "--".
base::Result<ParsedFlags> parseFlags(const std::vector<Flag>& flags,
                                     std::span<const std::string> args) {
  ParsedFlags out;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // Stops before `next` moves, so a positional argument, "-" or an empty string stays in `rest`.
    if (arg.size() < 2 || arg[0] != '-') break;
    next++;
    // Here `next` has already moved, so the "--" itself is dropped and `rest` starts after it.
    if (arg == "--") break;
    // One dash and two mean the same. With three, "---t" leaves "-t", which the next check
    // rejects.
    std::string_view text = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (text.empty() || text[0] == '-' || text[0] == '=') {
      return base::Fail(base::Errorf("bad flag syntax: {}", arg));
    }
    // Splits at the first "=" only: "--t=a=b" gives the name "t" and the value "a=b". Without one,
    // `eq` is npos and the name is the whole text.
    const size_t eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    const Flag* flag = FindFlag(flags, name);
    if (flag == nullptr) {
      return base::Fail(base::Errorf("flag provided but not defined: -{}", name));
    }
    std::optional<std::string_view> inlineText;
    if (eq != std::string_view::npos) inlineText = text.substr(eq + 1);
    TREL_TRY_ASSIGN(auto value, flagValue(*flag, name, inlineText, args, next));
    // Stored under the primary name whichever alias was typed, so a repeated flag keeps its last
    // value even across aliases.
    out.given[flag->name] = std::move(value);
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return out;
}

// The names are joined first and the whole list is quoted once, as the message has always read:
// Required flags "trellink, destination" not set.
base::Status checkRequired(const Command& cmd, const ParsedFlags& parsed) {
  std::vector<std::string> missing;
  for (const Flag& f : cmd.flags) {
    // Asks whether the flag was given, not what it holds: "-d=" satisfies a required flag.
    if (f.required && parsed.given.count(f.name) == 0) missing.push_back(f.name);
  }
  if (missing.empty()) return base::Ok();
  if (missing.size() == 1)
    return base::Fail(base::Errorf("Required flag {} not set", base::Quote(missing[0])));
  std::string joined;
  for (const std::string& m : missing) joined += (joined.empty() ? "" : ", ") + m;
  return base::Fail(base::Errorf("Required flags {} not set", base::Quote(joined)));
}

// Reported here, on standard error, and ends the process with status 3.
base::Error noHelpTopic(std::ostream& err, const std::string& name) {
  const std::string text = "No help topic for '" + name + "'";
  err << text << "\n";
  return base::Error::Wrap(text, {}, ExitCode{3});
}

// Prints the message and the help on `out` and returns the same error, so a caller can report and
// fail in one expression.
base::Error incorrectUsage(std::ostream& out, const base::Error& err, const std::string& help) {
  out << "Incorrect Usage: " << err.What() << "\n\n" << help;
  return err;
}

// The first match in list order wins. The pointer leads into `app.commands` and is valid only
// while that vector stays unchanged.
const Command* findCommand(const App& app, std::string_view name) {
  for (const Command& c : app.commands) {
    if (c.Matches(name)) return &c;
  }
  return nullptr;
}

// Only the first topic counts; further words are ignored.
base::Status showHelpTopic(const App& app, std::span<const std::string> topics, Streams io) {
  if (topics.empty()) {
    io.out << AppHelp(app);
    return base::Ok();
  }
  // `cmd` may point at this local, so it must live until the help is printed. It is matched before
  // the application's commands and hides one of the same name.
  const Command help = detail::HelpCommand();
  const Command* cmd = help.Matches(topics[0]) ? &help : findCommand(app, topics[0]);
  if (cmd == nullptr) return base::Fail(noHelpTopic(io.err, topics[0]));
  io.out << CommandHelp(app, *cmd);
  return base::Ok();
}

base::Status runCommand(const App& app, const Command& cmd, const base::Context& ctx,
                        std::span<const std::string> args, Streams io) {
  std::vector<Flag> flags = cmd.flags;
  // Added to a copy, so each command accepts the help switch without declaring it; the Invocation
  // below gets the command's own flags only.
  flags.push_back(detail::HelpFlag());
  auto parsed = parseFlags(flags, args);
  if (!parsed) return base::Fail(incorrectUsage(io.out, parsed.error(), CommandHelp(app, cmd)));
  // Must come before the check for required flags, or asking a command for help would fail when
  // they are missing.
  if (isOn(*parsed, "help")) {
    io.out << CommandHelp(app, cmd);
    return base::Ok();
  }
  if (auto st = checkRequired(cmd, *parsed); !st) {
    io.out << CommandHelp(app, cmd);
    return st;
  }
  return cmd.action(ctx, Invocation(cmd.flags, std::move(parsed->given), std::move(parsed->rest)));
}

}  // namespace

base::Status Run(const App& app, const base::Context& ctx, const std::vector<std::string>& args,
                 Streams io) {
  std::span<const std::string> rest(args);
  // The guard lets an empty argument list through, which then shows the application's help.
  if (!rest.empty()) rest = rest.subspan(1);  // the program name
  // Parsing ends at the first positional argument, the command's name, so flags after it are left
  // for the command's own pass.
  auto global = parseFlags(detail::GlobalFlags(), rest);
  if (!global) return base::Fail(incorrectUsage(io.out, global.error(), AppHelp(app)));
  // Tested before the version switch, so help wins when both are given.
  if (isOn(*global, "help")) return showHelpTopic(app, {}, io);
  if (isOn(*global, "version")) {
    io.out << app.name << " version " << app.version << "\n";
    return base::Ok();
  }
  if (global->rest.empty()) return showHelpTopic(app, {}, io);
  std::span<const std::string> words(global->rest);
  if (const Command help = detail::HelpCommand(); help.Matches(words[0])) {
    // The help command has the help switch of every command: `trel help -h` explains it.
    auto parsed = parseFlags({detail::HelpFlag()}, words.subspan(1));
    if (!parsed) return base::Fail(incorrectUsage(io.out, parsed.error(), CommandHelp(app, help)));
    if (isOn(*parsed, "help")) {
      io.out << CommandHelp(app, help);
      return base::Ok();
    }
    return showHelpTopic(app, parsed->rest, io);
  }
  const Command* cmd = findCommand(app, words[0]);
  if (cmd == nullptr) return base::Fail(noHelpTopic(io.err, words[0]));
  return runCommand(app, *cmd, ctx, words.subspan(1), io);
}

}  // namespace trel::cli
