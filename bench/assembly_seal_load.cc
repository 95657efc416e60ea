// The two hashing steps of an assembly seal over SIZE_MIB of bytes, each printed as
// "<bytes> <seconds>" after writing the same bytes to BYTES_FILE (for the reference hash of
// bench/compare_assembly_seal.sh):
//
//   seal:  a daemon process (simulated GPUs) with the scripted global store; four pieces of a
//          "cgid:" assembly, one tensor each, registered over gRPC; the timed call is
//          SealAssembly (publish_canonical false: the pieces are read and hashed into the
//          sealed id, the seal binding and metadata written).
//   proof: the proof commitments of one replicated tensor held in a simulated GPU replica:
//          the timed step reads it in 4 MiB chunks and hashes each.
//
// usage: assembly_seal_load seal|proof SIZE_MIB BYTES_FILE
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "daemon/service/assembly/assembly_operation_internal.h"
#include "daemon/service/materialization/serving_manifest_preflight.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/layout/v1/layout.pb.h"
#include "tests/support/assembly_store.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace marrowgate;
using Clock = std::chrono::steady_clock;
namespace v2 = ::marrowgate::daemon::v2;
namespace gs = ::marrowgate::global_store::v1;
namespace ao = ::marrowgate::daemon::assembly_operation;

// Step for writing the bytes file and for filling GPU memory, so that neither needs a host copy of
// the whole payload.
constexpr uint64_t kWindow = 4u << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The byte at canonical offset `at`: the same in every run and mode.
void fill(uint64_t at, char* out, uint64_t length) {
  // Each byte depends only on its absolute offset, so the data comes out the same however it is
  // split into calls. The product wraps modulo 2^64 and its top byte is kept: offsets 0, 1 and 2
  // give 0x00, 0x9E and 0x3C.
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t x = (at + i) * 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<char>(x >> 56);
  }
}

// Writes the `size` canonical bytes to `path`.
bool write_bytes(const std::string& path, uint64_t size) {
  // Truncating matters when the path is reused: a longer file from an earlier run would otherwise
  // keep its tail and change the reference hash.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string window(kWindow, '\0');
  bool ok = true;
  for (uint64_t at = 0; ok && at < size; at += kWindow) {
    const uint64_t length = std::min(kWindow, size - at);
    fill(at, window.data(), length);
    // A short write counts as failure and ends the loop; it is not resumed.
    ok = write(fd, window.data(), length) == static_cast<ssize_t>(length);
  }
  // close comes first in the expression so that the descriptor is released even after a failed
  // write, and an error reported only on closing still fails the call.
  return close(fd) == 0 && ok;
}

// Starts the scripted store, then a daemon pointed at its address, registers the four pieces,
// writes the reference file and times one SealAssembly call. The order matters: the daemon needs
// the store's address, and the seal needs the pieces registered. Returns the process exit code.
int run_seal(uint64_t size, const std::string& bytes_file) {
  auto store = testing::ScriptedServer::start_global_store();
  if (!store.ok()) {
    std::fprintf(stderr, "scripted store: %s\n", store.status().ToString().c_str());
    return 1;
  }
  testing::AssemblyStoreTables tables(**store);
  // Every reconcile call gets this same answer, which gives the daemon nothing to change while the
  // bench runs.
  gs::ReconcileWorkerStateResponse noop;
  noop.set_result_kind(gs::RECONCILE_RESULT_KIND_NOOP);
  (*store)->answer_always("ReconcileWorkerState", testing::ScriptedAnswer::ok(noop));
  testing::TestDaemon::Setup setup;
  setup.name = "assembly-seal-bench";
  setup.global_store_address = (*store)->address();
  auto daemon = testing::TestDaemon::start(std::move(setup));
  if (!daemon.ok()) {
    std::fprintf(stderr, "daemon: %s\n", daemon.status().ToString().c_str());
    return 1;
  }
  // Registration is awaited before any piece is sent, so the worker's startup does not run into
  // the later steps. After 60 seconds the run is given up.
  if (!(*store)->wait_for_calls("RegisterWorker", 1, absl::Seconds(60))) {
    std::fprintf(stderr, "the daemon never registered as a worker\n");
    return 1;
  }
  auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());

  const uint64_t quarter = size / 4;
  std::vector<testing::AssemblyPiece> pieces;
  for (int i = 0; i < 4; ++i) {
    // The last piece takes whatever the division leaves over, so the pieces cover the size
    // exactly. Sizes from main are whole MiB and divide evenly: 5 MiB gives four pieces of
    // 1,310,720 bytes.
    pieces.push_back({absl::StrCat("t", i), i * quarter, i < 3 ? quarter : size - 3 * quarter});
  }
  const std::string index = testing::uint8_canonical_index(pieces);
  const std::string assembly_id = "cgid:bench.assembly-1";
  for (const testing::AssemblyPiece& piece : pieces) {
    // The callback is asked for offsets within the piece, while fill takes offsets in the whole
    // assembly, hence the added piece.offset. With 8 MiB in total, offset 0 of t1 is canonical
    // byte 2,097,152. Without the addition all pieces would hold the same bytes and the reference
    // file would not match.
    absl::StatusOr<std::string> registered = testing::register_piece(
        *stub, assembly_id, index, size, piece,
        [&](uint64_t at, uint64_t length) {
          std::string out(length, '\0');
          fill(piece.offset + at, out.data(), length);
          return out;
        },
        2u << 20);
    if (!registered.ok()) {
      // The daemon's captured output is printed too, since the status alone may not show what went
      // wrong inside that process.
      std::fprintf(stderr, "piece %s: %s\n%s", piece.tensor.c_str(),
                   registered.status().ToString().c_str(), (*daemon)->process().all().c_str());
      return 1;
    }
  }
  // Done before the clock starts, so writing the file is not part of the measured time.
  if (!write_bytes(bytes_file, size)) {
    std::fprintf(stderr, "cannot write %s\n", bytes_file.c_str());
    return 1;
  }

  v2::SealAssemblyRequest request;
  // Only the id is set; publish_canonical stays at its default.
  request.set_assembly_id(assembly_id);
  v2::SealAssemblyResponse response;
  grpc::ClientContext context;
  const Clock::time_point start = Clock::now();
  const grpc::Status status = stub->SealAssembly(&context, request, &response);
  // Taken right after the call returns, before the status is examined or anything is printed.
  const double seconds = seconds_since(start);
  if (!status.ok()) {
    std::fprintf(stderr, "SealAssembly: %s\n%s", status.error_message().c_str(),
                 (*daemon)->process().all().c_str());
    return 1;
  }
  // Sent to standard error so that standard output carries just the result line.
  std::fprintf(stderr, "sealed %s\n", response.sealed_artifact_id().c_str());
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(size), seconds);
  // The daemon must also stop with exit code 0. Otherwise the run fails, even though the timing
  // has already been printed.
  return (*daemon)->stop() == 0 ? 0 : 1;
}

// The sealed artifact as the proof step sees it: one replica, held in simulated GPU memory.
class GpuReplicaStore final : public ao::IAssemblySealStore {
 public:
  // The GPU memory is borrowed: run_proof allocates it and frees it after the timed step, so
  // neither this object nor a source it handed out may be read after that.
  GpuReplicaStore(void* gpu, uint64_t size) : gpu_(gpu), size_(size) {}

  absl::StatusOr<ao::SealedAssembly> seal_assembly(std::string_view, bool,
                                                   std::function<void(uint64_t, uint64_t)>) override {
    // The operations this bench does not supply return an error instead of a made-up result.
    return absl::UnimplementedError("not in this bench");
  }
  absl::StatusOr<ao::SealedAssembly> seal_assembly_from_cut(
      std::string_view, const store::runtime::ingestion::AssemblySealCut&, bool,
      std::function<void(uint64_t, uint64_t)>) override {
    return absl::UnimplementedError("not in this bench");
  }
  absl::StatusOr<std::string> resolve_key_mapping(std::string_view) override {
    return absl::UnimplementedError("not in this bench");
  }
  absl::Status upsert_key_mapping(std::string_view, std::string_view) override {
    return absl::UnimplementedError("not in this bench");
  }
  absl::StatusOr<common::v1::ArtifactDescriptor> get_artifact_descriptor(
      std::string_view) override {
    return absl::UnimplementedError("not in this bench");
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view) override {
    return absl::UnimplementedError("not in this bench");
  }
  absl::StatusOr<daemon::ServingArtifactPreflightOutcome> preflight_serving_artifact(
      const daemon::ServingArtifactPreflightRequest&) override {
    return absl::UnimplementedError("not in this bench");
  }
  // The answers ignore the id, since there is just one replica. With the next method they describe
  // bytes that are on the GPU and not on the host, which fits hold_gpu_replica being the one way
  // here to reach them.
  bool resident_on_gpu(std::string_view) override { return true; }
  bool resident_on_host(std::string_view) override { return false; }
  absl::StatusOr<ao::HeldReplicaSource> hold_gpu_replica(std::string_view) override {
    ao::HeldReplicaSource held;
    // Each hold wraps the same memory in a new source and copies nothing. Keeping the source alive
    // does not keep the memory alive; that depends on run_proof freeing it last.
    held.source = std::make_shared<store::loader::GpuMemorySource>(gpu_, 0, size_);
    held.size = size_;
    return held;
  }
  absl::Status materialize_on_host(std::string_view) override {
    return absl::UnimplementedError("not in this bench");
  }
  bool has_gpu_devices() override { return true; }
  ViewMigration migrate_view(std::string_view, std::string_view, std::string_view,
                             std::string_view) override {
    return {absl::UnimplementedError("not in this bench"), absl::OkStatus()};
  }
  std::vector<std::pair<std::string, absl::Status>> unload_replicas(std::string_view) override {
    return {};
  }

 private:
  void* const gpu_;
  const uint64_t size_;
};

// Puts the canonical bytes into GPU memory, describes them to a fake global store as a single
// tensor, and times the writing of the proof commitments. No daemon process is started in this
// mode.
int run_proof(uint64_t size, const std::string& bytes_file) {
  if (!write_bytes(bytes_file, size)) {
    std::fprintf(stderr, "cannot write %s\n", bytes_file.c_str());
    return 1;
  }
  void* gpu = nullptr;
  if (absl::Status made = cuda::malloc(&gpu, size); !made.ok()) {
    std::fprintf(stderr, "GPU memory: %s\n", made.ToString().c_str());
    return 1;
  }
  std::string window(kWindow, '\0');
  // One host window is refilled and copied for each step, with the last copy cut to the remaining
  // size. The GPU then holds the same bytes as the file written above.
  for (uint64_t at = 0; at < size; at += kWindow) {
    const uint64_t length = std::min(kWindow, size - at);
    fill(at, window.data(), length);
    if (absl::Status copied = cuda::memcpy(static_cast<char*>(gpu) + at, window.data(), length,
                                           cuda::cudaMemcpyHostToDevice);
        !copied.ok()) {
      std::fprintf(stderr, "copy to GPU: %s\n", copied.ToString().c_str());
      return 1;
    }
  }
  // A fixed label, not computed from the bytes. The metadata and the timed call must use the same
  // id, or the artifact would not be found under it.
  const std::string sealed_id = "mi2:bench-index:bench-data";
  store::components::testing::FakeGlobalStoreClient client;
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id(sealed_id);
  // The index has one byte tensor that spans everything. For 4 MiB it reads
  // {"w":[0,4194304,[4194304],[1],"torch.uint8",0]}. The name w has to match the layout entry
  // below.
  client.put_artifact_metadata(
      descriptor, absl::StrCat(R"({"w":[0,)", size, ",[", size, R"(],[1],"torch.uint8",0]})"));
  layout::v1::LayoutSpec layout;
  layout.set_proof_schema_version("v1");
  (*layout.mutable_tensors())["w"].set_overlap_mode(layout::v1::OVERLAP_MODE_REPLICATE_EQUAL);
  GpuReplicaStore engine(gpu, size);

  // Filling the GPU and storing the metadata are already done, so only the commitment step is
  // timed.
  const Clock::time_point start = Clock::now();
  const absl::Status written = ao::write_mi2_proof_commitments(client, engine, sealed_id, layout);
  // Read before the memory is freed, to keep the release out of the figure. The free in turn
  // precedes the status check, so it also happens when the step failed.
  const double seconds = seconds_since(start);
  (void)cuda::free(gpu);
  if (!written.ok()) {
    std::fprintf(stderr, "proof commitments: %s\n", written.ToString().c_str());
    return 1;
  }
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(size), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 0;
  // The argument count is tested first, so argv[1] and argv[2] are read only when present. The
  // minimum of 4 MiB gives each seal piece at least 1 MiB.
  if (argc != 4 || !absl::SimpleAtoi(argv[2], &size_mib) || size_mib < 4 ||
      (std::string(argv[1]) != "seal" && std::string(argv[1]) != "proof")) {
    std::fprintf(stderr, "usage: %s seal|proof SIZE_MIB BYTES_FILE\n", argv[0]);
    return 2;
  }
  // MiB to bytes: 64 becomes 67,108,864.
  const uint64_t size = size_mib << 20;
  return std::string(argv[1]) == "seal" ? run_seal(size, argv[3]) : run_proof(size, argv[3]);
}
