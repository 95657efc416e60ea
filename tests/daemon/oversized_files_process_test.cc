// Imports of model directories in which one file the daemon reads whole is a sparse file of
// 768 MiB (no disk blocks, so any user who can write the storage root can make it): the index,
// its CBOR twin, the descriptor, or a safetensors header whose length prefix says 768 MiB. Each
// import is refused as a bad file of its kind with a message that names the file, its size and
// the bound, and the daemon serves on and loads a model afterwards. So is an index of 200 KB
// nested a hundred thousand deep (JSON, and its CBOR twin of one-element arrays), refused naming
// the file and the depth bound: parsed, the walk of its tree ran the import thread out of stack
// and the daemon died of SIGSEGV without a log line. The daemon's peak and current resident set
// around the imports are recorded as test properties (figures, not goals: the helper's own tests
// hold that nothing is allocated).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing::oversized_files {
namespace {

namespace fs = std::filesystem;
namespace v2 = marrowgate::daemon::v2;
using store::loader::testing::length_prefix;
using store::loader::testing::write_file;
using store::loader::testing::write_sparse_file;

constexpr uint64_t kSparseBytes = 768ull << 20;

// The "<key>:" line of /proc/<pid>/status in bytes; 0 when unreadable.
uint64_t status_bytes(pid_t pid, const std::string& key) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!absl::StartsWith(line, key + ":")) continue;
    std::vector<std::string> parts = absl::StrSplit(line, ' ', absl::SkipWhitespace());
    uint64_t kib = 0;
    if (parts.size() >= 2 && absl::SimpleAtoi(parts[1], &kib)) return kib * 1024;
  }
  return 0;
}

// A directory of the daemon's own layout: one data part of 4 KiB; its index is the case's.
void write_partitioned(const fs::path& dir) {
  fs::create_directories(dir);
  ASSERT_NO_FATAL_FAILURE(write_file(dir / "tensor.data_0", std::string(4096, 'x')));
}

TEST(OversizedFilesProcessTest, EachIsRefusedAsABadFileOfItsKindAndTheDaemonServesOn) {
  auto started = TestDaemon::start({.name = "oversized_files"});
  ASSERT_TRUE(started.ok()) << started.status();
  TestDaemon& daemon = **started;
  auto stub = v2::StoreDaemonService::NewStub(daemon.channel());
  const fs::path root = daemon.storage_root();

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    grpc::StatusCode code;
    std::vector<std::string> texts;  // each in the refusal's message
  };
  const std::string size_text = absl::StrCat(kSparseBytes, " bytes");
  const Case cases[] = {
      {"tensor_index_json",
       [](const fs::path& dir) {
         write_partitioned(dir);
         write_sparse_file(dir / "tensor_index.json", kSparseBytes);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       {"Failed to parse tensor_index.json: ", "tensor_index.json is too large to read whole",
        size_text, "more than 67108864"}},
      {"tensor_index_cbor",
       [](const fs::path& dir) {
         write_partitioned(dir);
         write_sparse_file(dir / "tensor_index.cbor", kSparseBytes);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       {"Failed to parse tensor_index.cbor: ", "tensor_index.cbor is too large to read whole",
        size_text, "more than 67108864"}},
      {"artifact_descriptor_json",
       [](const fs::path& dir) {
         write_safetensors_model(dir);
         write_sparse_file(dir / "artifact_descriptor.json", kSparseBytes);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       {"Failed to parse artifact_descriptor.json at ",
        "artifact_descriptor.json is too large to read whole", size_text, "more than 1048576"}},
      {"tensor_index_json_nested_too_deep",
       [](const fs::path& dir) {
         write_partitioned(dir);
         write_file(dir / "tensor_index.json",
                    std::string(100000, '[') + std::string(100000, ']'));
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       {"tensor_index.json nests containers deeper than 64 levels"}},
      {"tensor_index_cbor_nested_too_deep",
       [](const fs::path& dir) {
         write_partitioned(dir);
         write_file(dir / "tensor_index.cbor", std::string(100000, '\x81') + std::string(1, '\0'));
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       {"tensor_index.cbor nests containers deeper than 64 levels"}},
      // The same depth beneath an object, past the refusal of a top-level array.
      {"tensor_index_json_entry_nested_too_deep",
       [](const fs::path& dir) {
         write_partitioned(dir);
         write_file(dir / "tensor_index.json", R"({"w":[0,4096,)" + std::string(100000, '[') +
                                                   std::string(100000, ']') +
                                                   R"(,[1],"torch.uint8",0]})");
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       {"tensor_index.json nests containers deeper than 64 levels"}},
      {"tensor_index_cbor_entry_nested_too_deep",
       [](const fs::path& dir) {
         write_partitioned(dir);
         // {"w": [[[...0...]]]}
         write_file(dir / "tensor_index.cbor",
                    "\xa1\x61w" + std::string(100000, '\x81') + std::string(1, '\0'));
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       {"tensor_index.cbor nests containers deeper than 64 levels"}},
      {"safetensors_header",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         write_sparse_file(dir / "model.safetensors", kSparseBytes + 8,
                           length_prefix(kSparseBytes) + "{");
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       {"Safetensors header too large", "model.safetensors", size_text, "more than 104857600"}},
  };

  const pid_t pid = daemon.process().pid();
  const uint64_t peak_before = status_bytes(pid, "VmHWM");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / c.name;
    ASSERT_NO_FATAL_FAILURE(c.write(dir));
    grpc::ClientContext context;
    set_deadline_after(context, absl::Seconds(60));
    v2::ImportArtifactFromPathRequest request;
    request.set_path(dir.string());
    v2::ImportArtifactFromPathResponse response;
    const grpc::Status status = stub->ImportArtifactFromPath(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    for (const std::string& text : c.texts) {
      EXPECT_TRUE(absl::StrContains(status.error_message(), text))
          << "want \"" << text << "\" in: " << status.error_message();
    }
    ::testing::Test::RecordProperty(absl::StrCat("daemon_vmhwm_after_", c.name, "_bytes"),
                                    std::to_string(status_bytes(pid, "VmHWM")));
  }
  ::testing::Test::RecordProperty("daemon_vmhwm_before_bytes", std::to_string(peak_before));
  ::testing::Test::RecordProperty("daemon_vmrss_after_bytes",
                                  std::to_string(status_bytes(pid, "VmRSS")));

  // The daemon serves on: a good model imports and loads.
  const SafetensorsModel model = write_safetensors_model(root / "good");
  const std::string id = import_artifact(*stub, model.dir.string());
  ASSERT_FALSE(id.empty());
  v2::MaterializeReplicaResponse loaded;
  const grpc::Status status =
      materialize(*stub, whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "good"), &loaded);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(loaded.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED) << loaded.DebugString();
  EXPECT_TRUE(daemon.serving());
  EXPECT_EQ(daemon.process().errors().size(), 0u) << daemon.process().all();
  EXPECT_EQ(daemon.stop(), 0) << daemon.process().all();
}

}  // namespace
}  // namespace marrowgate::testing::oversized_files
