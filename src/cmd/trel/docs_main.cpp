// trel-docs MANPAGE COMPLETION: writes the manual page and the bash completion of trel, both made
// from the command table that `trel help` prints, so that neither can say something else.
#include <iostream>
#include <string>

#include "base/fs.hpp"
#include "cli/manual.hpp"
#include "cmd/trel/entry.hpp"
#include "config/deployment.hpp"

namespace {

const std::vector<trel::cli::ManSection>& extraSections() {
  static const std::vector<trel::cli::ManSection> sections = {
      {"Exit status",
       "0  the command succeeded\n"
       "1  the command failed; one line \"YYYY/MM/DD HH:MM:SS error\" on standard error says why\n"
       "3  the command or help topic is unknown"},
      {"Files",
       "/etc/trel/AGENT.env  settings (NAME=value lines) of the systemd unit trel-AGENT.service; "
       "optional\n"
       "/var/lib/trel  working directory of the agents started by the units (key files, state)"},
  };
  return sections;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: trel-docs MANPAGE COMPLETION\n";
    return 2;
  }
  const trel::cli::App app = trel::cmd::BuildApp(trel::log::Logger::Discard());
  const std::string date(trel::config::kBuildDate.substr(0, 10));
  for (const auto& [path, text] :
       {std::pair{argv[1], trel::cli::ManPage(app, date, extraSections())},
        std::pair{argv[2], trel::cli::BashCompletion(app)}}) {
    if (auto written = trel::base::WriteFileAtomic(path, text, 0644); !written) {
      std::cerr << "trel-docs: " << written.error().What() << "\n";
      return 1;
    }
  }
  return 0;
}
