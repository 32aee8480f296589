/*
 * Writes the inventory report as JSON. EncodePodDetails sets the top-level keys, encode adds the
 * host facts as one object per section, and sparse drops the empty members of a section. Values
 * are gathered in an ordered_json, so the order of the statements here is the order of the keys in
 * the output. gojson::Marshal then makes the final text with its escaping.
 */
#include "models/inventory.hpp"

#include <chrono>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "models/go_json.hpp"

namespace trel::models {
namespace {

using Json = nlohmann::ordered_json;

// RFC 3339 in UTC for any instant from year 1 on, without a fraction when it is zero.
std::string formatTime(const base::UnixTime& t) {
  // Division truncates toward zero, so an instant before 1970 can leave a negative remainder,
  // which is moved into the previous day. For -1 second, days is 0 and rest is -1; they become -1
  // and 86399, which prints 1969-12-31T23:59:59Z.
  int64_t days = t.seconds / 86400, rest = t.seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  // The default timestamp, -62135596800 seconds, is exactly -719162 days and gives 0001-01-01.
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), rest / 3600, rest / 60 % 60, rest % 60);
  if (t.nanos != 0) {
    // Padding to nine digits keeps the leading zeros, then the trailing ones are cut: 5000000
    // becomes "005000000" and then "005". The test for zero above matters, since an all-zero text
    // would be erased whole and leave a bare point.
    std::string frac = fmt::format("{:09}", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

// One member of a nested record: text or a number, left out when empty unless `always`.
struct Member {
  const char* key;
  // The text is a view, so the string behind it must outlive the call to sparse, which copies it
  // into the JSON value.
  std::variant<std::string_view, unsigned> value;
  bool always = false;
};

// Keeps the order of the list. When nothing qualifies, the result is an empty object and not null,
// so a section without facts is written as {}.
Json sparse(std::initializer_list<Member> members) {
  Json j = Json::object();
  for (const Member& m : members) {
    if (const auto* text = std::get_if<std::string_view>(&m.value)) {
      // `always` overrides the emptiness test; a zero number is treated like an empty text.
      if (m.always || !text->empty()) j[m.key] = *text;
    } else if (const unsigned n = std::get<unsigned>(m.value); m.always || n != 0) {
      j[m.key] = n;
    }
  }
  return j;
}

Json encode(const SystemInfo& s) {
  const Node& n = s.Node;
  const OS& os = s.OS;
  const Kernel& k = s.Kernel;
  const Product& p = s.Product;
  const Board& b = s.Board;
  const Chassis& c = s.Chassis;
  const CPU& cpu = s.CPU;
  // Held in a local because sparse takes only a view of it.
  const std::string uuid = p.UUID.String();
  Json j = Json::object();
  // Bypasses sparse, so both keys appear even with an empty version. A braced list of pairs that
  // each start with a text becomes a JSON object.
  j["sysinfo"] = Json{{"version", s.Meta.Version}, {"timestamp", formatTime(s.Meta.Timestamp)}};
  j["node"] = sparse({{"hostname", n.Hostname},
                      {"machineid", n.MachineID},
                      {"hypervisor", n.Hypervisor},
                      {"timezone", n.Timezone}});
  j["os"] = sparse({{"name", os.Name},
                    {"vendor", os.Vendor},
                    {"version", os.Version},
                    {"release", os.Release},
                    {"architecture", os.Architecture}});
  j["kernel"] =
      sparse({{"release", k.Release}, {"version", k.Version}, {"architecture", k.Architecture}});
  j["product"] = sparse({{"name", p.Name},
                         {"vendor", p.Vendor},
                         {"version", p.Version},
                         {"serial", p.Serial},
                         {"uuid", uuid, true},
                         {"sku", p.SKU}});
  j["board"] = sparse({{"name", b.Name},
                       {"vendor", b.Vendor},
                       {"version", b.Version},
                       {"serial", b.Serial},
                       {"assettag", b.AssetTag}});
  j["chassis"] = sparse({{"type", c.Type},
                         {"vendor", c.Vendor},
                         {"version", c.Version},
                         {"serial", c.Serial},
                         {"assettag", c.AssetTag}});
  j["bios"] =
      sparse({{"vendor", s.BIOS.Vendor}, {"version", s.BIOS.Version}, {"date", s.BIOS.Date}});
  j["cpu"] = sparse({{"vendor", cpu.Vendor},
                     {"model", cpu.Model},
                     {"speed", cpu.Speed},
                     {"cache", cpu.Cache},
                     {"cpus", cpu.Cpus},
                     {"cores", cpu.Cores},
                     {"threads", cpu.Threads}});
  j["memory"] =
      sparse({{"type", s.Memory.Type}, {"speed", s.Memory.Speed}, {"size", s.Memory.Size}});
  // The key comes into being with the first push_back, which turns the null made by operator[]
  // into an array. With no devices the loop body never runs and "storage" is absent, unlike the
  // sections above, which stay as {}. "network" works the same way.
  for (const StorageDevice& d : s.Storage) {
    j["storage"].push_back(sparse({{"name", d.Name},
                                   {"driver", d.Driver},
                                   {"vendor", d.Vendor},
                                   {"model", d.Model},
                                   {"serial", d.Serial},
                                   {"size", d.Size}}));
  }
  for (const NetworkDevice& d : s.Network) {
    j["network"].push_back(sparse({{"name", d.Name},
                                   {"driver", d.Driver},
                                   {"macaddress", d.MACAddress},
                                   {"port", d.Port},
                                   {"speed", d.Speed}}));
  }
  return j;
}

}  // namespace

std::string EncodePodDetails(const PodDetails& details) {
  Json j = {{"nodeName", details.NodeName},
            {"serial", details.ApplianceSerial},
            {"theatreId", details.TheatreID},
            {"clientId", details.ClientID}};
  // Added after the four plain members, so it comes last in the text.
  j["systemInfo"] = encode(details.SysInfo);
  return gojson::Marshal(j);
}

}  // namespace trel::models
