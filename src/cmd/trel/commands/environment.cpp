#include "cmd/trel/commands/environment.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "config/deployment.hpp"

namespace trel::cmd {

std::vector<config::SettingDoc> AllSettings() {
  std::vector<config::SettingDoc> all = config::RecordSettings();
  for (auto part : {config::DeploymentSettings(), config::DirectSettings()})
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::pair<std::string, std::string> SettingRow(const config::SettingDoc& s) {
  std::string names =
      s.prefix.empty() ? s.variable : s.prefix + "_" + s.variable + ", " + s.variable;
  std::string text = s.about;
  if (!s.fallback.empty()) text += " (default: " + s.fallback + ")";
  return {std::move(names), std::move(text)};
}

std::vector<std::pair<std::string, std::string>> EnvironmentRows(
    std::initializer_list<std::string_view> names) {
  // The compiled defaults do not change while the process runs: one table for every command.
  static const std::vector<config::SettingDoc> all = AllSettings();
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::string_view name : names) {
    const size_t before = rows.size();
    for (const config::SettingDoc& s : all) {
      if (name == s.prefix || name == s.variable || name == s.record) rows.push_back(SettingRow(s));
    }
    // A name that matches nothing is a mistake in a command's table, found by any run of help.
    if (rows.size() == before) {
      fmt::print(stderr, "no setting {}\n", name);
      std::abort();
    }
  }
  return rows;
}

std::string SettingsFile(std::string_view version) {
  std::string out = fmt::format(
      R"(# Settings of every trel agent that a systemd unit (trel-*.service) starts. systemd reads
# this file first, then /etc/trel/<agent>.env (that agent's own; its values win): NAME=value
# lines, no shell; a value that holds quotes (a JSON list) goes in single quotes. systemd reads
# both as root, so keep them 0600 when they hold a token or a password. See trel(1).
#
# Every setting is listed below, commented out, with its default (trel {}). Each deployment
# default lies under .invalid and reaches nothing: a site sets at least the TREL_*_URL of the
# services its agents use, the manifest agent's DOWNLOAD_LINK_TOKEN and the ingest agent's
# playback-server logins. A record's PREFIX_NAME wins over its NAME.
#
# TREL_FLAGS, in /etc/trel/<agent>.env, replaces that agent's flags (split at blanks).
# The inventory agent reports the appliance serial from the file
# /var/lib/trel/state/vorn-trel/vta/serial.txt, which the operator writes.
)",
      version);
  std::string record;
  for (const config::SettingDoc& s : AllSettings()) {
    if (s.record != record) {
      record = s.record;
      out += "\n## " + record + (s.prefix.empty() ? "" : " (prefix " + s.prefix + "_)") + "\n";
    }
    out += "# " + s.about + "\n#" + s.variable + "=" + s.fallback + "\n";
  }
  return out;
}

}  // namespace trel::cmd
