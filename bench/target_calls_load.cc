// A client writes an imported safetensors model into its own GPU memory through a running
// marrowgate-daemon (simulated GPU backend unless MARROWGATE_CUDA_BACKEND says otherwise), timed as
// the client sees the two calls: MaterializeIntoTarget into one storage of the model's size, and
// MaterializeIntoMappedTarget with an identity copy plan (a storage per tensor, each at the
// tensor's canonical offset of the same allocation). The daemon is started on free loopback ports
// with a storage root under TEST_TMPDIR; the model (SIZE_MIB of float32 tensors of 16 MiB, no
// gaps) is written there, imported, and read once so the page cache is warm; the client's device
// allocation is written before the timed calls so no first touch is paid there. Each call runs
// ROUNDS times; every write is checked byte for byte outside the timing. Prints one line:
//   target_calls bytes=B file=PATH into_target_secs=S mapped_secs=S (the best of the rounds)
// and leaves the file in place for the comparison script's fio run. With MG_BENCH_DAEMON_LOG=FILE
// the daemon's output (its timings and completion lines) is written to FILE at the end.
//
// usage: target_calls_load SIZE_MIB ROUNDS
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "core/cuda/cuda_backend.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_harness.h"

namespace {

using namespace marrowgate;
namespace v2 = daemon::v2;
namespace rc = daemon::materialization_request_common;

constexpr uint64_t kTensorBytes = 16ull << 20;
constexpr int64_t kRows = 4096, kCols = 1024;  // float32: 16 MiB

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// The byte at `i` of tensor `t`: differs between tensors and along each one.
char pattern(uint64_t t, uint64_t i) { return static_cast<char>((i * 131 + t * 7 + (i >> 12)) & 0xff); }

// A safetensors file of `count` float32 tensors "t000".. laid out back to back.
bool write_model(const std::filesystem::path& file, uint64_t count) {
  std::string header = "{";
  for (uint64_t t = 0; t < count; ++t) {
    absl::StrAppend(&header, t == 0 ? "" : ",", "\"t", absl::Dec(t, absl::kZeroPad3),
                    "\":{\"dtype\":\"F32\",\"shape\":[", kRows, ",", kCols,
                    "],\"data_offsets\":[", t * kTensorBytes, ",", (t + 1) * kTensorBytes, "]}");
  }
  header += "}";
  while (header.size() % 8 != 0) header += ' ';
  std::ofstream out(file, std::ios::binary);
  const uint64_t length = header.size();
  out.write(reinterpret_cast<const char*>(&length), 8);
  out << header;
  std::string data(kTensorBytes, '\0');
  for (uint64_t t = 0; t < count; ++t) {
    for (uint64_t i = 0; i < kTensorBytes; ++i) data[i] = pattern(t, i);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  return out.good();
}

void warm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(8 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
  }
}

struct Tensor {
  std::string name;
  uint64_t offset = 0;  // canonical
  uint64_t index = 0;   // t<index>
};

// The client's device memory, written before it is registered.
struct Allocation {
  cuda::CudaBackend* backend = nullptr;
  void* ptr = nullptr;
  uint64_t size = 0;
  ~Allocation() {
    if (ptr != nullptr) (void)backend->free(ptr);
  }
  const char* bytes() const { return static_cast<const char*>(ptr); }
};

bool written_correctly(const Allocation& memory, const std::vector<Tensor>& tensors) {
  std::string want(kTensorBytes, '\0');
  for (const Tensor& t : tensors) {
    for (uint64_t i = 0; i < kTensorBytes; ++i) want[i] = pattern(t.index, i);
    if (std::memcmp(memory.bytes() + t.offset, want.data(), kTensorBytes) != 0) return false;
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 0;
  int rounds = 0;
  if (argc != 3 || !absl::SimpleAtoi(argv[1], &size_mib) || !absl::SimpleAtoi(argv[2], &rounds) ||
      size_mib < 16 || rounds < 1) {
    return fail("usage: target_calls_load SIZE_MIB ROUNDS");
  }
  const uint64_t count = size_mib / 16;
  const uint64_t total = count * kTensorBytes;

  testing::TestDaemon::Setup setup;
  setup.name = "target-calls";
  // Load-sized chunks and pinned slices in place of the test harness's small ones.
  setup.edit = [](std::string config) {
    return absl::StrReplaceAll(
        config, {{"artifact_chunk_bytes: 256KB", "artifact_chunk_bytes: 16MB"},
                 {"streaming_buffer_chunks: 2", "streaming_buffer_chunks: 4"},
                 {"{name: engine, slice_bytes: 256KB, pool_bytes: 2MB}",
                  "{name: engine, slice_bytes: 4MB, pool_bytes: 32MB}"}});
  };
  absl::StatusOr<std::unique_ptr<testing::TestDaemon>> started =
      testing::TestDaemon::start(std::move(setup));
  if (!started.ok()) return fail(started.status().ToString());
  std::unique_ptr<testing::TestDaemon> daemon = *std::move(started);
  std::unique_ptr<v2::StoreDaemonService::Stub> stub =
      v2::StoreDaemonService::NewStub(daemon->channel());
  const std::map<int, std::string> uuids = testing::gpu_uuids_from_log(daemon->process().all());
  if (!uuids.contains(0)) return fail("the daemon names no GPU 0");

  const std::filesystem::path dir = daemon->storage_root() / "model";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "model.safetensors";
  if (!write_model(file, count)) return fail("cannot write the model");
  v2::ImportArtifactFromPathResponse imported;
  {
    grpc::ClientContext context;
    v2::ImportArtifactFromPathRequest request;
    request.set_path(dir.string());
    const grpc::Status s = stub->ImportArtifactFromPath(&context, request, &imported);
    if (!s.ok()) return fail("import: " + s.error_message());
  }
  absl::StatusOr<rc::ParsedCanonicalIndex> index =
      rc::parse_canonical_index_json(imported.canonical_index_bytes());
  if (!index.ok()) return fail(index.status().ToString());
  if (index->total_bytes != total) return fail("the index is not the model's byte image");
  std::vector<Tensor> tensors;
  for (const auto& [name, entry] : index->entries) {
    uint64_t t = 0;
    if (!absl::SimpleAtoi(name.substr(1), &t)) return fail("unexpected tensor " + name);
    tensors.push_back({name, entry.offset, t});
  }
  std::sort(tensors.begin(), tensors.end(),
            [](const Tensor& a, const Tensor& b) { return a.offset < b.offset; });

  Allocation memory;
  absl::StatusOr<cuda::CudaBackend*> backend = cuda::get_backend();
  if (!backend.ok()) return fail(backend.status().ToString());
  memory.backend = *backend;
  memory.size = total;
  if (absl::Status s = memory.backend->malloc(&memory.ptr, total); !s.ok()) return fail(s.ToString());
  std::string region_id;
  {
    std::memset(memory.ptr, 0, total);  // simulated device memory is host-addressable
    cuda::cudaIpcMemHandle_t handle{};
    if (absl::Status s = memory.backend->get_ipc_mem_handle(&handle, memory.ptr); !s.ok()) {
      return fail(s.ToString());
    }
    v2::RegisterRegionRequest request;
    request.set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
    request.set_owner_pid(getpid());
    request.set_size_bytes(total);
    request.set_device_id(0);
    request.set_cuda_ipc_handle(std::string(reinterpret_cast<const char*>(&handle), sizeof(handle)));
    v2::RegisterRegionResponse response;
    grpc::ClientContext context;
    const grpc::Status s = stub->RegisterRegion(&context, request, &response);
    if (!s.ok()) return fail("register: " + s.error_message());
    region_id = response.region().region_id();
  }

  v2::MaterializeIntoTargetRequest into;
  into.mutable_selection()->set_artifact_id(imported.artifact_id());
  into.set_device_uuid(uuids.at(0));
  into.set_pid(getpid());
  v2::MaterializeIntoMappedTargetRequest mapped;
  *mapped.mutable_selection() = into.selection();
  mapped.set_device_uuid(uuids.at(0));
  mapped.set_pid(getpid());
  mapped.mutable_copy_plan()->set_version(1);
  {
    v2::TargetLayout* layout = into.mutable_target_layout();
    layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    v2::StorageEntry* storage = layout->add_storages();
    storage->set_storage_id("all");
    storage->set_device_id(0);
    storage->set_storage_length(total);
    storage->set_vram_region_id(region_id);
    v2::TargetLayout* per_tensor = mapped.mutable_target_layout();
    per_tensor->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    for (const Tensor& t : tensors) {
      v2::TargetTensorOffset* offset = layout->add_offsets();
      offset->set_name(t.name);
      offset->set_storage_id("all");
      offset->set_storage_offset(t.offset);
      offset->set_logical_length(kTensorBytes);

      v2::StorageEntry* own = per_tensor->add_storages();
      own->set_storage_id(t.name);
      own->set_device_id(0);
      own->set_storage_length(kTensorBytes);
      own->set_vram_region_id(region_id);
      own->set_mapping_base_offset(t.offset);
      v2::TargetTensorOffset* at = per_tensor->add_offsets();
      at->set_name(t.name);
      at->set_storage_id(t.name);
      at->set_logical_length(kTensorBytes);
      v2::MappedTensorSpec* dst = mapped.add_dst_tensors();
      dst->set_name(t.name);
      dst->set_dtype(index->entries.at(t.name).dtype);
      dst->add_shape(kRows);
      dst->add_shape(kCols);
      dst->add_stride(kCols);
      dst->add_stride(1);
      dst->set_logical_length(kTensorBytes);
      v2::CopyPlanEntry* copy = mapped.mutable_copy_plan()->add_entries();
      copy->set_ckpt_name(t.name);
      copy->set_dst_name(t.name);
    }
  }

  warm(file);
  double best_into = 1e9, best_mapped = 1e9;
  for (int round = 0; round < rounds; ++round) {
    for (const bool is_mapped : {false, true}) {
      std::memset(memory.ptr, 0, total);
      v2::MaterializeIntoTargetResponse response;
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
      const auto start = std::chrono::steady_clock::now();
      const grpc::Status s = is_mapped
                                 ? stub->MaterializeIntoMappedTarget(&context, mapped, &response)
                                 : stub->MaterializeIntoTarget(&context, into, &response);
      const double secs = seconds_since(start);
      if (!s.ok()) {
        return fail(absl::StrCat(is_mapped ? "mapped: " : "into target: ", s.error_message(),
                                 "\n", daemon->process().all()));
      }
      if (!written_correctly(memory, tensors)) {
        return fail(absl::StrCat(is_mapped ? "mapped" : "into target", " wrote wrong bytes"));
      }
      double& best = is_mapped ? best_mapped : best_into;
      best = std::min(best, secs);
    }
  }
  std::printf("target_calls bytes=%llu file=%s into_target_secs=%.4f mapped_secs=%.4f\n",
              static_cast<unsigned long long>(total), file.c_str(), best_into, best_mapped);
  stub.reset();
  const int stopped = daemon->stop();
  if (const char* log = std::getenv("MG_BENCH_DAEMON_LOG"); log != nullptr) {
    std::ofstream(log) << daemon->process().all();
  }
  return stopped == 0 ? 0 : fail("the daemon did not stop cleanly");
}
