/*
 * Checks the LLDP rail file reader end to end: a test writes text to a temporary file, parses it
 * through the public functions and compares records, exact error texts or captured log lines.
 * Single lines are covered by a table, in strict mode so that a refusal surfaces as the returned
 * status. A longer file is then read in both modes to show where they part ways, and an oversized
 * file shows a refusal that the mode does not change.
 */
#include "core/communicator/topology/discovery/lldp_source.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/common/memory/testing/log_capture.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::topology::discovery {
namespace {

using common::memory::testing::LogCapture;

// The name may be reused: opening the stream truncates whatever an earlier case left there. The
// stream is a temporary, destroyed at the end of its statement, so the text is flushed and the
// file closed before the path is returned.
std::string write_file(const std::string& name, const std::string& text) {
  const char* dir = std::getenv("TEST_TMPDIR");
  const std::string path = std::string(dir ? dir : "/tmp") + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(LldpSourceTest, OneLineTable) {
  struct Case {
    const char* line;
    const char* error;  // nullptr: accepted
    LldpRecord want;
  };
  // The accepted rows pin the lenient edges. The "\r" goes with the surrounding white space.
  // Fields split at the first two commas, so the second row's rail text is "4,9", and number
  // parsing stops at the comma and yields 4. A "#" after the start of a line opens no comment; "3
  // # rack 2" gives 3 because trailing characters are ignored. Among the refusals, 99999999999
  // fits a 64-bit integer but fails the int32 range check.
  const Case cases[] = {
      {"eth2 = 0000:5e:00.1 , mlx5_2 , 4\r", nullptr, {"eth2", "0000:5e:00.1", "mlx5_2", 4}},
      {"ib0=0000:3B:00.7,mlx5_0,4,9", nullptr, {"ib0", "0000:3B:00.7", "mlx5_0", 4}},
      {"ib0=0000:3b:00.0,mlx5_0,3 # rack 2", nullptr, {"ib0", "0000:3b:00.0", "mlx5_0", 3}},
      {"0000:5e:00.1,mlx5_2,4", "line 1: expected '<if_name>=<pci_bdf>,<nic_name>,<rail_id>'"},
      {"=0000:5e:00.1,mlx5_2,4", "line 1: expected '<if_name>=<pci_bdf>,<nic_name>,<rail_id>'"},
      {"eth2=0000:5e:00.1,mlx5_2,", "line 1: expected '<pci_bdf>,<nic_name>,<rail_id>'"},
      {"eth2=0000:5e:00.1 mlx5_2 4", "line 1: expected '<pci_bdf>,<nic_name>,<rail_id>'"},
      {"eth2=0000:5e:00.1, ,4", "line 1: nic_name is empty"},
      {"eth2=0000:5e:00.8,mlx5_2,4", "line 1: invalid PCI BDF '0000:5e:00.8'"},
      {"eth2=5e:00.1,mlx5_2,4", "line 1: invalid PCI BDF '5e:00.1'"},
      {"eth2=0000:5e:00.1,mlx5_2,abc", "line 1: invalid rail_id 'abc'"},
      {"eth2=0000:5e:00.1,mlx5_2,99999999999", "line 1: invalid rail_id '99999999999'"},
      {"eth2=0000:5e:00.1,mlx5_2,0", "line 1: rail_id must be positive, got 0"},
      {"eth2=0000:5e:00.1,mlx5_2,-3", "line 1: rail_id must be positive, got -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto records = parse_lldp_records(write_file("one", std::string(c.line) + "\n"), true);
    if (c.error == nullptr) {
      ASSERT_TRUE(records.ok()) << records.status();
      ASSERT_EQ(records->size(), 1u);
      EXPECT_EQ((*records)[0], c.want);
    } else {
      EXPECT_EQ(records.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(records.status().message(), c.error);
    }
  }
}

TEST(LldpSourceTest, StrictFailsOnTheFirstBadLineLenientSkipsIt) {
  const std::string path = write_file("many",
                                      "# rails of this host\n"
                                      "ib0=0000:3b:00.0,mlx5_0,4\n"
                                      "\n"
                                      "ib0=0000:3b:00.0,mlx5_0,4\n"  // identical: dropped quietly
                                      "ib0=0000:3b:00.0,mlx5_0,5\n"
                                      "garbage\n"
                                      "ib1=0000:5e:00.0,mlx5_1,2\n");
  const auto strict = parse_lldp_records(path, true);
  EXPECT_EQ(strict.status().message(),
            "line 5: conflicting LLDP entries for nic 'mlx5_0' (existing rail=4, new rail=5)");

  LogCapture logs;
  const auto table = load_lldp_table(path, false);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("mlx5_0").rail_id, 4);
  EXPECT_EQ(table->at("mlx5_1").rail_id, 2);
  EXPECT_EQ(logs.count("Skipping LLDP record: INVALID_ARGUMENT: line 5: conflicting"), 1);
  EXPECT_EQ(logs.count("Skipping LLDP record: INVALID_ARGUMENT: line 6: expected"), 1);

  // Lenient mode forgives bad lines, not a file that cannot be opened.
  const auto missing = load_lldp_table(path + ".absent", false);
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.status().message(), "LLDP file not found: " + path + ".absent");
}

// A file of more than 1 MiB (here one good line, then a hole to 1 GiB) is refused by its size,
// unread, in either mode.
TEST(LldpSourceTest, AFilePastItsBoundIsRefusedUnread) {
  const std::string path = write_file("huge", "ib0=0000:3b:00.0,mlx5_0,4\n");
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
  for (bool required : {true, false}) {
    SCOPED_TRACE(required);
    EXPECT_EQ(parse_lldp_records(path, required).status(),
              absl::FailedPreconditionError(
                  path + " is too large to read whole: 1073741824 bytes, more than 1048576"));
  }
}

}  // namespace
}  // namespace marrowgate::communicator::topology::discovery
