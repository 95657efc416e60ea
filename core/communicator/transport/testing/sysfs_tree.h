#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace marrowgate::communicator::transport::testing {

// A sysfs tree in TEST_TMPDIR: PCI device directories, the RDMA devices' "device" links and the
// GPUs' bridge links, laid out as the kernel does. Trees of one process never share a directory.
class SysfsTree {
 public:
  SysfsTree() : root_(tmpdir() + "/sys" + std::to_string(counter_++)) {
    std::filesystem::create_directories(root_ + "/class/infiniband");
    std::filesystem::create_directories(root_ + "/class/pci_bus");
  }
  const std::string& root() const { return root_; }

  // An RDMA device at devices/<pci_path>.
  void nic(const std::string& name, const std::string& pci_path) {
    std::filesystem::create_directories(root_ + "/devices/" + pci_path);
    std::filesystem::create_directories(root_ + "/class/infiniband/" + name);
    std::filesystem::create_directory_symlink(root_ + "/devices/" + pci_path,
                                              root_ + "/class/infiniband/" + name + "/device");
  }
  // GPU `ordinal` of the simulated backend (PCI bus ordinal + 1, device ordinal) behind the
  // bridge at devices/<bridge>.
  void gpu(int ordinal, const std::string& bridge) {
    char bus[8], dev[16];
    std::snprintf(bus, sizeof(bus), "%02x", ordinal + 1);
    std::snprintf(dev, sizeof(dev), "0000:%02x:%02x.0", ordinal + 1, ordinal);
    const std::string dir = root_ + "/devices/" + bridge + "/" + dev;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/device") << "0x20b0\n";
    std::filesystem::create_directories(root_ + "/class/pci_bus/0000:" + bus);
    std::filesystem::create_directory_symlink(root_ + "/devices/" + bridge,
                                              root_ + "/class/pci_bus/0000:" + bus + "/device");
  }

 private:
  static std::string tmpdir() {
    const char* dir = std::getenv("TEST_TMPDIR");
    return dir != nullptr ? dir : "/tmp";
  }
  static inline int counter_ = 0;
  std::string root_;
};

}  // namespace marrowgate::communicator::transport::testing
