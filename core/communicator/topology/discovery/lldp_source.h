#pragma once

#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"

// Reader of the host's LLDP rail file: one line per RDMA adapter,
// "<if_name>=<pci_bdf>,<nic_name>,<rail_id>", blank lines and "#" comments skipped.
namespace marrowgate::communicator::topology::discovery {

struct LldpRecord {
  std::string if_name;
  std::string pci_bdf;   // domain:bus:device.function
  std::string nic_name;  // RDMA device name, e.g. mlx5_0
  int rail_id = 0;       // at least 1

  friend bool operator==(const LldpRecord&, const LldpRecord&) = default;
};

using LldpTable = absl::flat_hash_map<std::string, LldpRecord>;  // by nic_name

// The accepted records in file order; each nic_name once (identical repeats are dropped).
// NOT_FOUND when the file cannot be opened; FAILED_PRECONDITION when it is not a regular file or
// holds more than 1 MiB (common::read_opened_file). With `required` the first bad line's
// INVALID_ARGUMENT ("line N: ...") is the result; otherwise bad lines are logged and skipped.
absl::StatusOr<std::vector<LldpRecord>> parse_lldp_records(const std::string& path, bool required);
absl::StatusOr<LldpTable> load_lldp_table(const std::string& path, bool required);

}  // namespace marrowgate::communicator::topology::discovery
