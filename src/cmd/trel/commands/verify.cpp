#include <algorithm>
#include <thread>

#include "base/quote.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "config/deployment.hpp"
#include "verify/run.hpp"

namespace trel::cmd {

// The default of `host` comes from GetDeployment while the record is built, so starting any
// command through BuildApp reads the deployment settings.
cli::Command VerifyCommand(const log::Logger& root) {
  using cli::FlagKind;
  // The standard lets hardware_concurrency return 0 when the count is unknown; the default of
  // `parallelism` then becomes 1.
  const unsigned cpus = std::thread::hardware_concurrency();
  return {.name = "verify",
          .aliases = {"v"},
          .usage = "Verify a package",
          .argsUsage = "[package directory] [package directory] ...",
          .description =
              "Verifies DCP packages. If no arguments are passed, the current directory is used.\n"
              "Accepts multiple package directories as arguments.",
          .flags =
              {
                  {.name = "quick",
                   .aliases = {"q"},
                   .kind = FlagKind::kBool,
                   .usage = "Verify just the presence and sizes of the assets."},
                  {.name = "fix", .aliases = {"f"}, .usage = "Token for the asset fixing API."},
                  {.name = "host",
                   .usage = "Host for the asset fixing API.",
                   .defaultValue = config::GetDeployment().AssetLibraryUrl,
                   .hidden = true},
                  {.name = "repo", .aliases = {"r"}, .usage = "Verify a whole DCP repository."},
                  {.name = "watch",
                   .aliases = {"w"},
                   .kind = FlagKind::kInt,
                   .usage = "Watch the package for changes and re-verify every n seconds.",
                   .defaultValue = "0"},
                  {.name = "parallelism",
                   .aliases = {"p"},
                   .kind = FlagKind::kInt,
                   .usage = "Number of parallel verifications to run.",
                   .defaultValue = std::to_string(cpus > 0 ? cpus : 1),
                   .defaultDoc = "the number of logical processors"},
                  {.name = "ignore-cache",
                   .aliases = {"ic"},
                   .kind = FlagKind::kBool,
                   .usage = "Ignore cached hash values and force recalculation."},
                  {.name = "format",
                   .usage = "Report format: text, or json for one JSON object per package.",
                   .defaultValue = "text"},
                  NoProgressFlag(),
              },
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            // The logger is captured by value because the action runs after VerifyCommand has
            // returned, when its reference parameter may no longer be valid.
            return verifyAction(root, ctx, inv);
          }};
}

namespace {

// The match is exact and case-sensitive: "json" selects kJSON, while "JSON" or an empty string
// gives an error that quotes the value.
base::Result<verify::ReportFormat> reportFormat(const std::string& text) {
  if (text == "text") return verify::ReportFormat::kText;
  if (text == "json") return verify::ReportFormat::kJSON;
  return base::Fail(
      base::Errorf("invalid value {} for flag -format: must be text or json", base::Quote(text)));
}

// Flags end at the first package, so a flag written after one would be checked as a package and
// its meaning lost (the request to ignore the cache, say): refused before anything is checked.
base::Status checkNoFlagAfterPackages(const std::vector<std::string>& packages) {
  for (const std::string& arg : packages) {
    if (arg.size() > 1 && arg[0] == '-') {
      return base::Fail(base::Errorf(
          "{} comes after the packages: flags come before packages (./{} names a package)",
          base::Quote(arg), arg));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status verifyAction(const log::Logger& root, const base::Context& ctx,
                          const cli::Invocation& inv) {
  TREL_TRY(checkNoFlagAfterPackages(inv.Args()));
  if (!inv.String("fix").empty() && !inv.IsSet("host")) {
    TREL_TRY(config::CheckURLSetting(config::GetDeployment(), "TREL_ASSET_LIBRARY_URL"));
    TREL_TRY(ApplyRateLimit(inv));  // for the repairs
  }
  const ActionContext child(ctx);
  auto format = reportFormat(inv.String("format"));
  if (!format) return base::Fail(format.error());
  const bool quick = inv.Bool("quick");
  const std::string repo = inv.String("repo");
  const int64_t watch = inv.Int("watch");
  return verify::Run(
      child.get(),
      {.Packages = inv.Args(),
       .Repo = repo,
       .Watch = watch,
       .Quick = quick,
       .IgnoreCache = inv.Bool("ignore-cache"),
       .Parallelism = static_cast<int>(std::clamp<int64_t>(inv.Int("parallelism"), 0, 4096)),
       .FixToken = inv.String("fix"),
       .FixHost = inv.String("host"),
       .Logger = root.With({{"quick", quick}, {"repo", repo}, {"watch", watch}}),
       .Format = *format,
       .ShowProgress = ShowProgress(inv)});
}

}  // namespace trel::cmd
