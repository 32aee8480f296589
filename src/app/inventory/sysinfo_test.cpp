#include "app/inventory/sysinfo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "testkit/temp_dir.hpp"

namespace trel::app::inventory {
namespace {

namespace tt = trel::testkit;

constexpr const char* kCpuInfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon E-2224\ncpu MHz\t\t: 3400.123\n"
    "cache size\t: 8192 KB\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon E-2224\ncpu MHz\t\t: 3399.9\n"
    "cache size\t: 8192 KB\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 2\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon E-2224\ncpu MHz\t\t: 3400\n"
    "cache size\t: 8192 KB\nphysical id\t: 0\ncore id\t\t: 1\n";

// A host tree as the kernel shows it: device links point into a devices folder, drivers are links.
class HostFacts : public ::testing::Test {
 protected:
  void link(const std::string& target, const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(dir.Path(rel)).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), dir.Path(rel).c_str()), 0) << rel;
  }
  tt::TempDir dir;
};

TEST_F(HostFacts, ReadsEveryFactThatIsThere) {
  dir.WriteFile("etc/os-release",
                "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                "VERSION_ID=\"12\"\nID=debian\n# comment=x\n");
  dir.WriteFile("etc/debian_version", "12.5\n");
  const std::string dmi = "sys/class/dmi/id/";
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"product_name", "PowerEdge R340\n"},
           {"sys_vendor", "Dell Inc.\n"},
           {"product_uuid", "4C4C4544-0042-3510-8052-B4C04F4D4E32\n"},
           {"board_serial", ".7B5RMN2.CNFCP0019K007Z.\n"},
           {"chassis_type", "23\n"},
           {"bios_date", "07/22/2023\n"}}) {
    dir.WriteFile(dmi + name, value);
  }
  dir.WriteFile("proc/cpuinfo", kCpuInfo);
  dir.WriteFile("proc/meminfo", "MemTotal:       16252928 kB\nMemFree:  1 kB\n");
  dir.WriteFile("sys/block/sda/size", "1953525168\n");
  dir.WriteFile("sys/block/sda/device/vendor", "ATA     \n");
  dir.WriteFile("sys/block/sda/device/model", "Samsung SSD 870\n");
  link("../../../bus/scsi/drivers/sd", "sys/block/sda/device/driver");
  dir.WriteFile("sys/block/loop0/size", "100\n");  // no device: virtual, left out
  dir.WriteFile("sys/class/net/eno1/address", "b0:4f:13:00:11:22\n");
  dir.WriteFile("sys/class/net/eno1/speed", "1000\n");
  link("../../../devices/pci0000:00/0000:00:1f.6", "sys/class/net/eno1/device");
  link("../../../devices/virtual/net/lo", "sys/class/net/lo");
  dir.WriteFile("sys/class/net/eno2/speed", "-1\n");  // link down
  dir.WriteFile("sys/class/net/eno2/device/vendor", "0x8086\n");
  link("../../../../bus/pci/drivers/igb", "sys/class/net/eno2/device/driver");

  models::SystemInfo s = ReadHostFacts(dir.Root(), log::Logger::Discard());
  EXPECT_EQ(s.OS.Name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(s.OS.Vendor, "debian");
  EXPECT_EQ(s.OS.Version, "12");
  EXPECT_EQ(s.OS.Release, "12.5");
  EXPECT_EQ(s.Product.Name, "PowerEdge R340");
  EXPECT_EQ(s.Product.Vendor, "Dell Inc.");
  EXPECT_EQ(s.Product.UUID.String(), "4c4c4544-0042-3510-8052-b4c04f4d4e32");
  EXPECT_EQ(s.Board.Serial, ".7B5RMN2.CNFCP0019K007Z.");
  EXPECT_EQ(s.Chassis.Type, 23u);
  EXPECT_EQ(s.BIOS.Date, "07/22/2023");
  EXPECT_EQ(s.CPU.Vendor, "GenuineIntel");
  EXPECT_EQ(s.CPU.Model, "Xeon E-2224");
  EXPECT_EQ(s.CPU.Speed, 3400u);
  EXPECT_EQ(s.CPU.Cache, 8192u);
  EXPECT_EQ(s.CPU.Cpus, 1u);
  EXPECT_EQ(s.CPU.Cores, 2u);
  EXPECT_EQ(s.CPU.Threads, 3u);
  EXPECT_EQ(s.Memory.Size, 15872u);
  ASSERT_EQ(s.Storage.size(), 1u);
  EXPECT_EQ(s.Storage[0].Name, "sda");
  EXPECT_EQ(s.Storage[0].Driver, "sd");
  EXPECT_EQ(s.Storage[0].Vendor, "ATA");
  EXPECT_EQ(s.Storage[0].Model, "Samsung SSD 870");
  EXPECT_EQ(s.Storage[0].Size, 1000u);
  ASSERT_EQ(s.Network.size(), 2u);
  EXPECT_EQ(s.Network[0].Name, "eno1");
  EXPECT_EQ(s.Network[0].MACAddress, "b0:4f:13:00:11:22");
  EXPECT_EQ(s.Network[0].Speed, 1000u);
  EXPECT_EQ(s.Network[1].Driver, "igb");
  EXPECT_EQ(s.Network[1].Speed, 0u);

  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(s.Kernel.Release, u.release);
  EXPECT_EQ(s.Kernel.Architecture, u.machine);
}

TEST_F(HostFacts, MissingOrUnreadableFactsStayEmpty) {
  dir.WriteFile("proc/cpuinfo", "garbage without colons\n");
  dir.WriteFile("sys/class/dmi/id/product_uuid", "not-a-uuid\n");
  dir.WriteFile("sys/class/dmi/id/chassis_type", "x\n");
  ::mkdir(dir.Path("etc/os-release").c_str(), 0755);  // a folder where a file should be
  // Unreadable as the kernel makes them for other users than root; root reads any file, so a
  // folder and a FIFO stand in for what cannot be read.
  std::filesystem::create_directories(dir.Path("sys/class/dmi/id/product_serial"));
  ASSERT_EQ(::mkfifo(dir.Path("sys/class/dmi/id/board_serial").c_str(), 0600), 0);
  log::MemorySink logs;
  models::SystemInfo s = ReadHostFacts(dir.Root(), log::Logger(logs.sink()));
  EXPECT_TRUE(s.Product.UUID.IsNil());
  EXPECT_EQ(s.Chassis.Type, 0u);
  EXPECT_EQ(s.OS.Name, "");
  EXPECT_EQ(s.CPU.Threads, 0u);
  EXPECT_EQ(s.CPU.Cpus, 0u);
  EXPECT_EQ(s.Memory.Size, 0u);
  EXPECT_TRUE(s.Storage.empty());
  EXPECT_TRUE(s.Network.empty());
  EXPECT_EQ(s.Product.Serial, "");
  // The identity files that are there and cannot be read, each named once; absent ones are not.
  const std::string dmi = dir.Path("sys/class/dmi/id/");
  std::vector<std::string> warnings;
  std::istringstream lines(logs.Text());
  for (std::string line; std::getline(lines, line);)
    warnings.push_back(line.substr(line.find(" level=")));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          " level=WARN msg=\"cannot read host identity\" error=\"read " + dmi +
                              "product_serial: is a directory\"",
                          " level=WARN msg=\"cannot read host identity\" error=\"read " + dmi +
                              "board_serial: not a regular file\""}));
}

}  // namespace
}  // namespace trel::app::inventory
