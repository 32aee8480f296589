#include "cmd/trel/commands/commands.hpp"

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
          },
      .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
        return tlOperatorAction(root, ctx, inv);
      }};
}

base::Status tlOperatorAction(const log::Logger& root, const base::Context& ctx,
                              const cli::Invocation& /*inv*/) {
  const ActionContext child(ctx);
  return NotAvailable("tl_operator", child.get(), root);
}

}  // namespace trel::cmd
