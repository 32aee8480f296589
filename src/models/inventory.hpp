// The inventory agent's report of a cluster node: its name, the appliance's serial, the agent's
// client identifier and the facts of the host's hardware and operating system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time_format.hpp"
#include "base/uuid.hpp"

namespace trel::models {

// Inside the nested records every key is left out when its value is empty (empty text or zero),
// except the two of Meta and the product's "uuid".
struct Meta {
  std::string Version;
  base::UnixTime Timestamp{-62135596800, 0};  // the zero time: 0001-01-01T00:00:00Z
};
struct Node {
  std::string Hostname, MachineID, Hypervisor, Timezone;
};
struct OS {
  std::string Name, Vendor, Version, Release, Architecture;
};
struct Kernel {
  std::string Release, Version, Architecture;
};
struct Product {
  std::string Name, Vendor, Version, Serial;
  base::Uuid UUID;  // the nil UUID when the host reports none
  std::string SKU;
};
struct Board {
  std::string Name, Vendor, Version, Serial, AssetTag;
};
struct Chassis {
  unsigned Type = 0;  // SMBIOS chassis type code
  std::string Vendor, Version, Serial, AssetTag;
};
struct BIOS {
  std::string Vendor, Version, Date;
};
struct CPU {
  std::string Vendor, Model;
  unsigned Speed = 0;  // MHz
  unsigned Cache = 0;  // KB
  unsigned Cpus = 0, Cores = 0, Threads = 0;
};
struct Memory {
  std::string Type;
  unsigned Speed = 0;  // MT/s
  unsigned Size = 0;   // MB
};
struct StorageDevice {
  std::string Name, Driver, Vendor, Model, Serial;
  unsigned Size = 0;  // GB
};
struct NetworkDevice {
  std::string Name, Driver, MACAddress, Port;
  unsigned Speed = 0;  // Mbps
};

struct SystemInfo {
  models::Meta Meta;
  models::Node Node;
  models::OS OS;
  models::Kernel Kernel;
  models::Product Product;
  models::Board Board;
  models::Chassis Chassis;
  models::BIOS BIOS;
  models::CPU CPU;
  models::Memory Memory;
  std::vector<StorageDevice> Storage;  // "storage" left out when empty
  std::vector<NetworkDevice> Network;  // "network" left out when empty
};

struct PodDetails {
  std::string NodeName;
  std::string ApplianceSerial;
  std::string TheatreID;  // always sent empty
  std::string ClientID;
  SystemInfo SysInfo;
};

// The JSON text of a report, keys in the documented order.
std::string EncodePodDetails(const PodDetails& details);

}  // namespace trel::models
