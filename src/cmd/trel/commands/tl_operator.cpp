#include "cmd/trel/commands/commands.hpp"
#include "helpers/http/message.hpp"
#include "link/link_operator.hpp"

namespace trel::cmd {

cli::Command TLOperatorCommand(const log::Logger& root) {
  using cli::FlagKind;
  return {
      .name = "tl_operator",
      .aliases = {"tlop"},
      .usage = "Operate on TrelLinks (for machine use only)",
      .flags =
          {
              {.name = "destination",
               .aliases = {"d"},
               .kind = FlagKind::kPath,
               .usage = "Destination directory (provide the full path)",
               .required = true},
              {.name = "trellink", .aliases = {"w"}, .usage = "TrelLink ID", .required = true},
              {.name = "usage", .aliases = {"u"}, .usage = "TrelLink Usage ID", .required = true},
              {.name = "api", .aliases = {"a"}, .usage = "The TrelLink API URL", .required = true},
              {.name = "setup-only",
               .aliases = {"s"},
               .kind = FlagKind::kBool,
               .usage = "Only setup the destination directory and the database"},
              LimitRateFlag(),
          },
      .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
        return tlOperatorAction(root, ctx, inv);
      }};
}

base::Status tlOperatorAction(const log::Logger& root, const base::Context& ctx,
                              const cli::Invocation& inv) {
  TREL_TRY(ApplyRateLimit(inv));
  const ActionContext child(ctx);
  const std::string api = inv.String("api");
  if (auto parsed = helpers::http::NewRequest(child.get(), "POST", api); !parsed) {
    return base::Fail(parsed.error());
  }
  const link::TrelLinkOp op{.DestinationDir = inv.String("destination"),
                            .TrelLinkID = inv.String("trellink"),
                            .UsageID = inv.String("usage"),
                            .Host = api};
  auto [tlodb, setup] = op.Setup(child.get());
  if (!setup) {
    link::ErrorLogger(root, setup.error());
    return setup;
  }
  if (inv.Bool("setup-only")) return tlodb->DB().Close();
  if (auto finished = tlodb->Finish(); !finished) {
    link::ErrorLogger(root, finished.error());
    return finished;
  }
  return base::Ok();
}

}  // namespace trel::cmd
