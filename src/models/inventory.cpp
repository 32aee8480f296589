#include "models/inventory.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "models/go_json.hpp"

namespace trel::models {
namespace {

using Json = nlohmann::ordered_json;

// RFC 3339 in UTC for any instant from year 1 on, without a fraction when it is zero.
std::string formatTime(const base::UnixTime& t) {
  int64_t days = t.seconds / 86400, rest = t.seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), rest / 3600, rest / 60 % 60, rest % 60);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

// An object whose members are left out when empty.
class Sparse {
 public:
  Sparse& Text(const char* key, const std::string& v) {
    if (!v.empty()) j_[key] = v;
    return *this;
  }
  Sparse& Number(const char* key, unsigned v) {
    if (v != 0) j_[key] = v;
    return *this;
  }
  Sparse& Always(const char* key, Json v) {
    j_[key] = std::move(v);
    return *this;
  }
  Json Done() { return std::move(j_); }

 private:
  Json j_ = Json::object();
};

Json encode(const SystemInfo& s) {
  Json j = Json::object();
  j["sysinfo"] = Json{{"version", s.Meta.Version}, {"timestamp", formatTime(s.Meta.Timestamp)}};
  const Node& n = s.Node;
  j["node"] = Sparse()
                  .Text("hostname", n.Hostname)
                  .Text("machineid", n.MachineID)
                  .Text("hypervisor", n.Hypervisor)
                  .Text("timezone", n.Timezone)
                  .Done();
  const OS& os = s.OS;
  j["os"] = Sparse()
                .Text("name", os.Name)
                .Text("vendor", os.Vendor)
                .Text("version", os.Version)
                .Text("release", os.Release)
                .Text("architecture", os.Architecture)
                .Done();
  const Kernel& k = s.Kernel;
  j["kernel"] = Sparse()
                    .Text("release", k.Release)
                    .Text("version", k.Version)
                    .Text("architecture", k.Architecture)
                    .Done();
  const Product& p = s.Product;
  j["product"] = Sparse()
                     .Text("name", p.Name)
                     .Text("vendor", p.Vendor)
                     .Text("version", p.Version)
                     .Text("serial", p.Serial)
                     .Always("uuid", p.UUID.String())
                     .Text("sku", p.SKU)
                     .Done();
  const Board& b = s.Board;
  j["board"] = Sparse()
                   .Text("name", b.Name)
                   .Text("vendor", b.Vendor)
                   .Text("version", b.Version)
                   .Text("serial", b.Serial)
                   .Text("assettag", b.AssetTag)
                   .Done();
  const Chassis& c = s.Chassis;
  j["chassis"] = Sparse()
                     .Number("type", c.Type)
                     .Text("vendor", c.Vendor)
                     .Text("version", c.Version)
                     .Text("serial", c.Serial)
                     .Text("assettag", c.AssetTag)
                     .Done();
  j["bios"] = Sparse()
                  .Text("vendor", s.BIOS.Vendor)
                  .Text("version", s.BIOS.Version)
                  .Text("date", s.BIOS.Date)
                  .Done();
  const CPU& cpu = s.CPU;
  j["cpu"] = Sparse()
                 .Text("vendor", cpu.Vendor)
                 .Text("model", cpu.Model)
                 .Number("speed", cpu.Speed)
                 .Number("cache", cpu.Cache)
                 .Number("cpus", cpu.Cpus)
                 .Number("cores", cpu.Cores)
                 .Number("threads", cpu.Threads)
                 .Done();
  j["memory"] = Sparse()
                    .Text("type", s.Memory.Type)
                    .Number("speed", s.Memory.Speed)
                    .Number("size", s.Memory.Size)
                    .Done();
  if (!s.Storage.empty()) {
    Json& list = j["storage"] = Json::array();
    for (const StorageDevice& d : s.Storage) {
      list.push_back(Sparse()
                         .Text("name", d.Name)
                         .Text("driver", d.Driver)
                         .Text("vendor", d.Vendor)
                         .Text("model", d.Model)
                         .Text("serial", d.Serial)
                         .Number("size", d.Size)
                         .Done());
    }
  }
  if (!s.Network.empty()) {
    Json& list = j["network"] = Json::array();
    for (const NetworkDevice& d : s.Network) {
      list.push_back(Sparse()
                         .Text("name", d.Name)
                         .Text("driver", d.Driver)
                         .Text("macaddress", d.MACAddress)
                         .Text("port", d.Port)
                         .Number("speed", d.Speed)
                         .Done());
    }
  }
  return j;
}

}  // namespace

std::string EncodePodDetails(const PodDetails& details) {
  Json j = {{"nodeName", details.NodeName},
            {"serial", details.ApplianceSerial},
            {"theatreId", details.TheatreID},
            {"clientId", details.ClientID}};
  j["systemInfo"] = encode(details.SysInfo);
  return gojson::Marshal(j);
}

}  // namespace trel::models
