// trel-docs MANPAGE COMPLETION SETTINGS: writes the manual page, the bash completion and the
// units' settings file of trel, made from the command table that `trel help` prints and the
// settings tables the program reads, so that none of them can say something else.
#include <iostream>
#include <string>

#include "base/fs.hpp"
#include "cli/manual.hpp"
#include "cmd/trel/commands/environment.hpp"
#include "cmd/trel/entry.hpp"
#include "config/deployment.hpp"

namespace {

std::vector<trel::cli::ManSection> extraSections() {
  std::vector<std::pair<std::string, std::string>> environment;
  for (const auto& s : trel::cmd::AllSettings()) environment.push_back(trel::cmd::SettingRow(s));
  return {
      {.title = "Description",
       .text = "trel moves Digital Cinema Packages (DCPs) between a cinema content-delivery "
               "service and the playback servers of a site. The one-shot commands (download, "
               "tl_operator, verify, upload) serve an operator or a program; the agents (manifest, "
               "ingest, FleetConfig, discover, inventory-agent, path-finder, watcher) run until "
               "they are stopped, usually as the systemd units trel-AGENT.service of the package, "
               "and find their files relative to their working directory.\n\n"
               "The agents that talk to the cloud authenticate with a client certificate that "
               "they obtain and renew themselves for a key file of their own. Every service they "
               "reach is a setting (see ENVIRONMENT); the compiled-in defaults lie under .invalid "
               "and reach nothing.",
       .beforeCommands = true},
      {.title = "Environment",
       .text = "For a setting with a prefix, PREFIX_NAME is read first, then NAME, then the "
               "default; a variable set to the empty string counts as set. The units read "
               "/etc/trel/trel.env and then /etc/trel/AGENT.env, and TREL_FLAGS there replaces "
               "the agent's flags.",
       .items = std::move(environment)},
      {.title = "Files",
       .items =
           {
               {"/etc/trel/trel.env",
                "settings of every unit: each variable below, commented out, with its default"},
               {"/etc/trel/AGENT.env", "settings of the unit trel-AGENT.service only; optional"},
               {"/var/lib/trel",
                "working directory of the agents that the units start: key files and state"},
               {"/var/lib/trel/state/agent-redux/Content/DCPs",
                "the packages that the manifest agent delivers and the ingest agent reads (their "
                "assets in /var/lib/trel/state/agent-redux/vta/assets)"},
               {"/var/lib/trel/state/common-data",
                "the key files of ingest, discover and inventory-agent"},
               {"/var/lib/trel/state/vorn-trel/vta/serial.txt",
                "the appliance serial that inventory-agent reports, written by the operator"},
               {"/var/lib/trel/FleetConfig",
                "the configuration files that FleetConfig writes (group 2006)"},
           }},
      {.title = "Exit status",
       .items =
           {
               {"0", "the command succeeded"},
               {"1",
                "the command failed; one line \"YYYY/MM/DD HH:MM:SS error\" on standard error says "
                "why"},
               {"3", "the command or help topic is unknown"},
           }},
      {.title = "Examples",
       .items =
           {
               {"trel verify -p 8 /dcp/Feature_FTR",
                "check a package's sizes and SHA-1 hashes against its packing lists"},
               {"trel download -l LINK_ID -d /dcp/incoming",
                "fetch the packages of a TrelLink, resumable"},
               {"sudo systemctl enable --now trel-manifest.service",
                "start the manifest agent with the settings of /etc/trel/trel.env and "
                "manifest.env"},
               {"journalctl -u trel-manifest.service -f", "follow that agent's log"},
           }},
      {.title = "See also",
       .text = "systemd.exec(5), systemd.service(5), journalctl(1), dig(1); "
               "/usr/share/doc/trel"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: trel-docs MANPAGE COMPLETION SETTINGS\n";
    return 2;
  }
  const trel::cli::App app = trel::cmd::BuildApp(trel::log::Logger::Discard());
  const std::string date(trel::config::kBuildDate.substr(0, 10));
  for (const auto& [path, text] :
       {std::pair{argv[1], trel::cli::ManPage(app, date, extraSections())},
        std::pair{argv[2], trel::cli::BashCompletion(app)},
        std::pair{argv[3], trel::cmd::SettingsFile(trel::config::kVersion)}}) {
    if (auto written = trel::base::WriteFileAtomic(path, text, 0644); !written) {
      std::cerr << "trel-docs: " << written.error().What() << "\n";
      return 1;
    }
  }
  return 0;
}
