#include "app/inventory/sysinfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace trel::app::inventory {
namespace {

// Facts are short texts; /proc/cpuinfo of a large host is the longest at a few hundred KiB.
constexpr size_t kMaxFactFile = 4 << 20;

// The file's content with surrounding blanks removed; "" when it cannot be read or is larger
// than any fact.
std::string slurp(const std::string& path) {
  return std::string(base::TrimSpace(base::ReadFile(path, kMaxFactFile).value_or("")));
}

unsigned toUnsigned(const std::string& text) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || text.starts_with('-')) return 0;
  return static_cast<unsigned>(std::min<unsigned long long>(v, ~0u));
}

// The last element of where the symbolic link `path` points; "" when it is no link.
std::string linkName(const std::string& path) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return base::BaseName(std::string_view(buf.data(), static_cast<size_t>(n)));
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Entry names of a folder, sorted; empty when it cannot be listed.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : base::ReadDir(dir).value_or(std::vector<base::DirEntry>{}))
    out.push_back(std::move(e.Name));
  return out;
}

// KEY=value lines with optional quotes around the value.
std::map<std::string, std::string> readOsRelease(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream lines(slurp(path));
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    std::string value(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out[std::string(base::TrimSpace(std::string_view(line).substr(0, eq)))] = value;
  }
  return out;
}

// The architecture in the names package repositories use.
std::string osArchitecture(const std::string& machine) {
  static const std::map<std::string, std::string> kNames = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"i386", "386"},
      {"i686", "386"},     {"armv7l", "arm"},    {"ppc64le", "ppc64le"},
  };
  auto it = kNames.find(machine);
  return it == kNames.end() ? machine : it->second;
}

void readOS(const std::string& root, const std::string& machine, models::OS& os) {
  auto release = readOsRelease(base::JoinPath(root, "etc/os-release"));
  os.Name = release.count("PRETTY_NAME") ? release["PRETTY_NAME"] : release["NAME"];
  os.Vendor = release["ID"];
  os.Version = release["VERSION_ID"];
  if (os.Vendor == "debian") os.Release = slurp(base::JoinPath(root, "etc/debian_version"));
  os.Architecture = osArchitecture(machine);
}

void readDMI(const std::string& root, const log::Logger& logger, models::SystemInfo& s) {
  const std::string dir = base::JoinPath(root, "sys/class/dmi/id");
  auto fact = [&](const char* name) { return slurp(base::JoinPath(dir, name)); };
  // The machine's identity; the kernel lets only root read these. A host without them (no DMI)
  // is not worth a warning, one that hides them is.
  auto identity = [&](const char* name) {
    auto text = base::ReadFile(base::JoinPath(dir, name), kMaxFactFile);
    if (!text && !base::Is(text.error(), base::ErrNotExist))
      logger.Warn("cannot read host identity", {{"error", text.error()}});
    return std::string(base::TrimSpace(text.value_or("")));
  };
  s.Product = {fact("product_name"),
               fact("sys_vendor"),
               fact("product_version"),
               identity("product_serial"),
               base::Uuid::Parse(identity("product_uuid")).value_or(base::Uuid()),
               fact("product_sku")};
  s.Board = {fact("board_name"), fact("board_vendor"), fact("board_version"),
             identity("board_serial"), fact("board_asset_tag")};
  s.Chassis = {toUnsigned(fact("chassis_type")), fact("chassis_vendor"), fact("chassis_version"),
               identity("chassis_serial"), fact("chassis_asset_tag")};
  s.BIOS = {fact("bios_vendor"), fact("bios_version"), fact("bios_date")};
}

void readCPU(const std::string& root, models::CPU& cpu) {
  std::istringstream lines(slurp(base::JoinPath(root, "proc/cpuinfo")));
  std::set<std::string> sockets;
  std::set<std::pair<std::string, std::string>> cores;
  std::string socket, mhz;
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key(base::TrimSpace(std::string_view(line).substr(0, colon)));
    const std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    if (key == "processor") {
      cpu.Threads++;
      socket.clear();
    } else if (key == "vendor_id" && cpu.Vendor.empty()) {
      cpu.Vendor = value;
    } else if (key == "model name" && cpu.Model.empty()) {
      cpu.Model = value;
    } else if (key == "cpu MHz" && mhz.empty()) {
      mhz = value;
    } else if (key == "cache size" && cpu.Cache == 0) {
      cpu.Cache = toUnsigned(value);  // "512 KB"
    } else if (key == "physical id") {
      socket = value;
      sockets.insert(value);
    } else if (key == "core id") {
      cores.emplace(socket, value);
    }
  }
  if (cpu.Threads == 0) return;
  cpu.Cpus = sockets.empty() ? 1 : static_cast<unsigned>(sockets.size());
  cpu.Cores = cores.empty() ? cpu.Threads : static_cast<unsigned>(cores.size());
  // The rated top speed when the kernel knows it; the current one otherwise.
  unsigned maxKHz = toUnsigned(
      slurp(base::JoinPath(root, "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")));
  cpu.Speed = maxKHz != 0 ? maxKHz / 1000 : toUnsigned(mhz);
}

void readMemory(const std::string& root, models::Memory& memory) {
  std::istringstream lines(slurp(base::JoinPath(root, "proc/meminfo")));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("MemTotal:")) {
      memory.Size =
          toUnsigned(std::string(base::TrimSpace(std::string_view(line).substr(9)))) / 1024;  // kB
      return;
    }
  }
}

// The driver bound to a device, also for devices (NVMe namespaces) whose driver sits on the parent.
std::string driverOf(const std::string& device) {
  std::string name = linkName(base::JoinPath(device, "driver"));
  return name.empty() ? linkName(base::JoinPath(device, "device/driver")) : name;
}

// Block and network devices without a device link are virtual (loop, zram, lo, bridges): skipped.
void readStorage(const std::string& root, std::vector<models::StorageDevice>& out) {
  const std::string dir = base::JoinPath(root, "sys/block");
  for (const std::string& name : entries(dir)) {
    const std::string device = base::JoinPath({dir, name, "device"});
    if (!present(device)) continue;
    const uint64_t sectors =
        std::strtoull(slurp(base::JoinPath({dir, name, "size"})).c_str(), nullptr, 10);
    out.push_back({name, driverOf(device), slurp(base::JoinPath(device, "vendor")),
                   slurp(base::JoinPath(device, "model")), slurp(base::JoinPath(device, "serial")),
                   static_cast<unsigned>(sectors * 512 / 1000000000)});
  }
}

void readNetwork(const std::string& root, std::vector<models::NetworkDevice>& out) {
  const std::string dir = base::JoinPath(root, "sys/class/net");
  for (const std::string& name : entries(dir)) {
    const std::string device = base::JoinPath({dir, name, "device"});
    if (!present(device)) continue;
    out.push_back({name, driverOf(device), slurp(base::JoinPath({dir, name, "address"})), "",
                   toUnsigned(slurp(base::JoinPath({dir, name, "speed"})))});
  }
}

}  // namespace

models::SystemInfo ReadHostFacts(const std::string& root, const log::Logger& logger) {
  models::SystemInfo s;
  struct utsname u {};
  std::string machine;
  if (::uname(&u) == 0) {
    s.Kernel = {u.release, u.version, u.machine};
    machine = u.machine;
  }
  readOS(root, machine, s.OS);
  readDMI(root, logger, s);
  readCPU(root, s.CPU);
  readMemory(root, s.Memory);
  readStorage(root, s.Storage);
  readNetwork(root, s.Network);
  return s;
}

models::SystemInfo GetSysInfo(const log::Logger& logger) {
  models::SystemInfo s = ReadHostFacts("/", logger);
  std::printf("%s\n", s.Product.UUID.String().c_str());
  std::fflush(stdout);
  return s;
}

}  // namespace trel::app::inventory
