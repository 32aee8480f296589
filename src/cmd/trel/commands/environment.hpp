// The settings an operator can set, as help, the manual page and the units' settings file show
// them: all made from the tables that the settings are read with.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"

namespace trel::cmd {

// The records' fields, the deployment settings and the variables read as they stand.
std::vector<config::SettingDoc> AllSettings();

// A setting as a row of help or a manual item: ("CLIENT_CA_URL, CA_URL", "what (default: x)").
std::pair<std::string, std::string> SettingRow(const config::SettingDoc& s);

// The rows of the settings `names` gives: a record's prefix ("DOWNLOAD") for all of its fields,
// a record's name ("HTTP clients") or one variable.
std::vector<std::pair<std::string, std::string>> EnvironmentRows(
    std::initializer_list<std::string_view> names);

// /etc/trel/trel.env as the package ships it: every setting, commented out, with its default.
std::string SettingsFile(std::string_view version);

}  // namespace trel::cmd
