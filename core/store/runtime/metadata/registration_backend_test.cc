/*
 * Exercises the registration backend from begin to commit, abort or expiry, on simulated GPUs and
 * on shared host memory. A begin puts a replica in the registry under its registration key; the
 * tests feed it through a GPU pointer, an IPC peer, copied chunks or written ranges. A commit then
 * moves it to its final key and hands a publication to a fake publisher, which can refuse it. The
 * fixture owns the registry, device manager, metrics, publisher and a hand-driven clock that the
 * backend points into, so the backend has to be destroyed before them. Most checks read the result
 * back from the registry, the publisher's records, the pending gauge or the recorded spans.
 */
#include "core/store/runtime/metadata/registration_backend.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/metrics.h"
#include "core/common/otel/sdk.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/verification/artifact_verifier.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/metadata/registration_publisher.h"
#include "core/store/runtime/replica/replica_promotion.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/store_engine.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

// Handed to posix_spawn below, so the peer process inherits this test's environment.
extern char** environ;

namespace marrowgate::store::runtime::metadata {
namespace {

using common::memory::MemoryLocation;
using common::otel::testing::attribute_string;
using common::otel::testing::RecordingMeterProvider;
using materialization::view::make_transpose_op;

// Nanoseconds in a millisecond: the test clock counts nanoseconds while TTLs are given in
// milliseconds.
constexpr int64_t kMs = 1'000'000;

// Records what it is asked to publish; the next answers can be set.
class FakePublisher final : public RegistrationPublisher {
 public:
  // The hook runs before the mutex is taken, so a hook may look at this publisher or at the
  // registry without deadlock. The publication is recorded even when the answer is an error, so a
  // count of publications includes the refused ones.
  absl::Status publish_registration(const RegistrationPublication& publication) override {
    if (on_publish) on_publish(publication);
    absl::MutexLock lock(&mu_);
    publications.push_back(publication);
    return publish_status;
  }
  // As with publications, the update is recorded whatever the answer, so a test can inspect an
  // update that was refused.
  absl::Status update_view_state(const components::ArtifactViewStateUpdate& update) override {
    absl::MutexLock lock(&mu_);
    view_updates.push_back(update);
    return view_status;
  }

  std::function<void(const RegistrationPublication&)> on_publish;  // runs before the answer
  // Guards the two vectors while calls come in. The tests read them without it, after the commit
  // that filled them has returned.
  absl::Mutex mu_;
  std::vector<RegistrationPublication> publications;
  std::vector<components::ArtifactViewStateUpdate> view_updates;
  // A default status is OK, so both calls succeed until a test sets an error. The value stays in
  // force for later calls until it is set again.
  absl::Status publish_status;
  absl::Status view_status;
};

// Repeatable test bytes, lowercase letters with no NUL, so that they also survive as a command
// line argument. The step 7 shares no factor with 26, so 26 neighbouring bytes all differ: n=3 and
// seed=1 give offsets 1, 8, 15, hence "bip". Seeds that are equal modulo 26 give the same bytes.
std::string bytes_of(size_t n, int seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return b;
}

// Works out the expected content id from the index text and the bytes alone, without the backend,
// so that a commit is compared with an independent result. The form is mi2, the index hash and the
// data hash joined by colons, the same form an artifact_id_override must have.
std::string content_id(const std::string& index, const std::string& bytes) {
  auto index_hash = common::compute_index_multihash(index, "");
  // The last argument is 4 MiB. Data longer than that spans several leaves, which the 12 MiB
  // registrations below make use of.
  auto data_hash = verification::compute_data_multihash_from_cpu_memory(bytes.data(), bytes.size(),
                                                                         4ull << 20);
  EXPECT_TRUE(index_hash.ok() && data_hash.ok());
  return "mi2:" + *index_hash + ":" + *data_hash;
}

// A fresh fixture is built for each test, so the registry, clock and publisher start anew. A test
// that needs other replica settings replaces backend_ through make_backend.
class RegistrationBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before the backend, which gets a plain pointer to it, and after the member initialisers
    // have obtained the recording meter provider.
    metrics_ = std::make_unique<StoreMetrics>();
    ASSERT_TRUE(devices_.initialize().ok());  // the simulated GPUs
    // A host with 64 GiB available, so the stable-DRAM guard lets begins through.
    const std::filesystem::path root =
        std::filesystem::path(std::getenv("TEST_TMPDIR")) / "host-memory";
    // The cgroup directory is created but left empty; the available memory is stated in meminfo
    // alone.
    std::filesystem::create_directories(root / "cgroup");
    // 67108864 kB times 1024 is 68719476736 bytes, the available_bytes figure that the host memory
    // refusal in BeginRefusesInItsCheckOrder expects. The temporary stream closes at the end of
    // the statement, so the text is on disk before a backend reads it.
    std::ofstream(root / "meminfo") << "MemAvailable:   67108864 kB\n";
    host_files_.cgroup_root = root / "cgroup";
    host_files_.meminfo = root / "meminfo";
    // Last, because make_backend copies host_files_ and takes the address of metrics_; setting
    // either afterwards would not reach this backend.
    backend_ = make_backend(&publisher_);
  }
  // The order matters. The backend holds plain pointers to the registry, devices, metrics and
  // publisher, so it goes first. Then the registry gives up the replicas that commits left in it,
  // the runtime gets up to 30 seconds to finish outstanding work, and only then do the metrics go,
  // which that work could still touch.
  void TearDown() override {
    backend_.reset();
    registry_.take_all();
    ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
    metrics_.reset();
  }

  // With `exporting`, the backend registers into that engine's registry and exports through its
  // communication manager, replica runtime and promotion manager, as the daemon's own does.
  std::unique_ptr<RegistrationBackend> make_backend(RegistrationPublisher* publisher,
                                                    uint64_t chunk_size_bytes = 0,
                                                    uint64_t pinned_allocation_timeout_ms = 0,
                                                    StoreEngine* exporting = nullptr) {
    // Without an engine the communication manager, replica runtime and promotion manager stay at
    // their defaults, and the commits of most tests then run with no export stage.
    RegistrationResources resources;
    resources.device_manager = &devices_;
    resources.replica_registry = &registry_;
    // With an engine, replicas land in that engine's registry and not in registry_, so the fixture
    // helpers that look in registry_, such as read_gpu, cannot find them.
    if (exporting != nullptr) {
      resources.replica_registry = &exporting->replica_runtime().replica_registry();
      resources.communication_manager = exporting->runtime_context()->communication_manager();
      resources.replica_runtime = &exporting->replica_runtime();
      resources.promotion_manager = &exporting->promotion_manager();
    }
    resources.metrics = metrics_.get();
    resources.pinned_pool = pool_;
    resources.async_runtime = runtime_;
    resources.cpu_shared_memory = true;
    resources.host_memory_files = host_files_;
    // The backend's only clock here. Time stands still until a test adds to now_ns_, so expiry
    // depends on the test's steps and not on how fast the machine is.
    resources.steady_now_ns = [this] { return now_ns_.load(); };
    // Captures the fixture, so it must not be called after the fixture is gone. It notes the
    // settings before it creates the replica, so an attempt whose creation fails is noted as well.
    auto factory = [this](const replica::ReplicaConfig& config)
        -> absl::StatusOr<std::shared_ptr<replica::Replica>> {
      made_configs_.push_back({config.uma_chunk_bytes, config.transfer_options.pinned_wait_ms});
      // On failure the macro returns the error from the lambda, and the backend sees it as the
      // factory's answer.
      MG_ASSIGN_OR_RETURN(std::unique_ptr<replica::Replica> made, replica::Replica::create(config));
      return std::shared_ptr<replica::Replica>(std::move(made));
    };
    return std::make_unique<RegistrationBackend>(
        std::move(resources), factory,
        RegistrationBackend::ReplicaDefaults{chunk_size_bytes, pinned_allocation_timeout_ms, 1},
        publisher);
  }

  // A valid request as the starting point; tests then alter fields. The registration key is the
  // same for each request, and a pending replica is found in the registry under it. A test that
  // holds two kinds of registration at once gives one of them another key.
  static ArtifactRegistration request(uint64_t total, const std::string& index,
                                      bool stable = false) {
    ArtifactRegistration r;
    r.registration_key = "mem_reg:1:2";
    r.tensor_index_data = index;
    r.total_size_bytes = total;
    r.stable_dram = stable;
    return r;
  }

  // Writes in this process, in place of a client that opens the IPC handle. It copies from the
  // start of the buffer and works only while the registration is pending and has GPU memory;
  // otherwise the pointer lookup returns its error.
  absl::Status write_gpu(const std::string& id, const std::string& bytes) {
    MG_ASSIGN_OR_RETURN(void* p, backend_->get_gpu_pointer(id));
    return cuda::memcpy(p, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice);
  }

  // Reads a committed replica by its final key. It copies from the first GPU pointer only, so n
  // must fit in the memory behind that one. A missing replica is reported and gives an empty
  // string, so the caller's comparison fails too and nothing is dereferenced.
  std::string read_gpu(const RegistrationCommitResult& committed, size_t n) {
    auto replica = registry_.find(committed.final_key);
    EXPECT_TRUE(replica.ok()) << replica.status();
    if (!replica.ok()) return "";
    std::string out(n, '\0');
    EXPECT_TRUE(cuda::memcpy(out.data(), (*replica)->get_pointer(MemoryLocation::kGpu).front(), n,
                             cuda::cudaMemcpyDeviceToHost)
                    .ok());
    return out;
  }

  // Returns the newest value collected, or -1 when the gauge was not reported at all, which keeps
  // a silent gauge apart from one that reads 0.
  double pending_gauge() {
    auto seen = meters_->collect("mw_register_pending_gauge");
    return seen.empty() ? -1 : seen.back().value;
  }

  // The result attribute of each commit-time measurement, in the order recorded. Expiry and abort
  // are recorded in this metric as well, so the list is the history of how registrations ended.
  std::vector<std::string> commit_results() {
    std::vector<std::string> out;
    for (const auto& m : meters_->measurements("mw_register_commit_seconds")) {
      out.push_back(attribute_string(m.attributes, "result"));
    }
    return out;
  }

  const std::shared_ptr<RecordingMeterProvider> meters_ =
      common::otel::testing::process_recording_meter_provider();
  // Shared ownership, because the backend's resources and, in the export test, the engine's
  // options hold the same runtime.
  std::shared_ptr<common::AsyncRuntime> runtime_ = std::make_shared<common::AsyncRuntime>(
      common::AsyncRuntime::Options{2, 2, "registration-test"});
  std::shared_ptr<common::memory::PinnedBufferPool> pool_ =
      common::memory::testing::make_test_pool(16);
  components::DeviceManager devices_;
  ReplicaInstanceRegistry registry_;
  std::unique_ptr<StoreMetrics> metrics_;
  HostMemoryFiles host_files_;
  // Starts at one second. It is atomic so that a read from another thread while a test moves the
  // time is no data race.
  std::atomic<int64_t> now_ns_{1'000'000'000};
  FakePublisher publisher_;
  // The replica settings of every configuration the factory was handed, in order.
  struct MadeConfig {
    uint64_t uma_chunk_bytes;
    uint64_t pinned_wait_ms;
  };
  std::vector<MadeConfig> made_configs_;
  // Declared after the members it points into. Members are destroyed in reverse order, so it would
  // go first even if TearDown had not already reset it.
  std::unique_ptr<RegistrationBackend> backend_;
};

// An index entry gives the offset, the size in bytes, the shape, the strides and the element type:
// here 64 single bytes from offset 0, the whole artifact.
constexpr char kIndex64[] = R"({"w":[0,64,[64],[1],"torch.uint8",0]})";

// Follows one GPU registration from begin to commit with a real second process as the writer, then
// registers the same bytes again to see the two replicas become one.
TEST_F(RegistrationBackendTest, BytesWrittenByAnotherProcessCommitUnderTheirContentId) {
  auto begun = backend_->begin_registration(request(64, kIndex64));
  ASSERT_TRUE(begun.ok()) << begun.status();
  EXPECT_TRUE(absl::StartsWith(begun->registration_id, "reg_"));
  // Four characters of prefix and 32 characters that tell one registration from another.
  EXPECT_EQ(begun->registration_id.size(), 4u + 32u);
  EXPECT_EQ(pending_gauge(), 1.0);

  // A client process opens the IPC handle and writes the artifact's bytes.
  const std::string bytes = bytes_of(64, 1);
  // The peer takes the 64-byte handle as 128 hex digits and the payload as plain text. This works
  // because bytes_of yields letters only: a NUL in the payload would end the argument early.
  std::vector<std::string> args = {
      MG_FAKE_IPC_PEER,
      absl::BytesToHexString(absl::string_view(
          reinterpret_cast<const char*>(begun->cuda_ipc_handle.data()), 64)),
      "", bytes};
  // posix_spawn wants a null-terminated array of mutable pointers. They point into args, so args
  // must stay alive and unchanged until the spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number directly and 0 on success; there is no -1 with errno to
  // look for.
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int wstatus = 0;
  // The commit hashes whatever the buffer holds, so the peer has to be finished before it. The
  // exit status is checked as well, since a peer that failed may have written nothing.
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

  ASSERT_EQ(registry_.find_by_artifact("mem_reg:1:2").size(), 1u);  // the pending alias
  auto first = backend_->commit_registration(begun->registration_id);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->artifact_id, content_id(kIndex64, bytes));
  EXPECT_FALSE(first->existed);
  EXPECT_TRUE(first->published);
  ASSERT_TRUE(first->content_proof.has_value());
  // The proof names the same data hash that went into the artifact id.
  EXPECT_EQ(first->content_proof->data_multihash, first->data_multihash);
  EXPECT_EQ(read_gpu(*first, 64), bytes);
  EXPECT_TRUE(registry_.find_by_artifact("mem_reg:1:2").empty());  // the pending alias is gone
  ASSERT_EQ(publisher_.publications.size(), 1u);
  EXPECT_EQ(publisher_.publications[0].artifact_id, first->artifact_id);
  // A successful commit uses up the registration id, so a second commit finds nothing and does not
  // repeat the first answer.
  EXPECT_EQ(backend_->commit_registration(begun->registration_id).status().code(),
            absl::StatusCode::kNotFound);

  // The same bytes again: the first replica stays, the second's memory is released.
  auto again = backend_->begin_registration(request(64, kIndex64));
  ASSERT_TRUE(again.ok()) << again.status();
  ASSERT_TRUE(write_gpu(again->registration_id, bytes).ok());
  // The pending key has to be looked up now, because the commit removes the alias. Holding the
  // replica itself lets the test see afterwards that its memory was released, when the registry no
  // longer leads to it.
  const std::vector<loading::ReplicaKey> pending = registry_.find_by_artifact("mem_reg:1:2");
  ASSERT_EQ(pending.size(), 1u);
  auto second_replica = registry_.find(pending[0]);
  ASSERT_TRUE(second_replica.ok());
  auto first_replica = registry_.find(first->final_key);
  ASSERT_TRUE(first_replica.ok());
  auto second = backend_->commit_registration(again->registration_id);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_TRUE(second->existed);
  EXPECT_EQ(second->artifact_id, first->artifact_id);
  // Compares the pointers: the registry must still hold the very same replica object, not an equal
  // one put in its place.
  EXPECT_EQ(*registry_.find(first->final_key), *first_replica);
  EXPECT_EQ((*second_replica)->get_memory_state(MemoryLocation::kGpu),
            replica::MemoryState::kUnallocated);
  EXPECT_EQ(pending_gauge(), 0.0);
  // Two commits, two results: a duplicate is recorded as "existed", which is a success but can be
  // told from the first.
  EXPECT_EQ(commit_results(), (std::vector<std::string>{"ok", "existed"}));
}

TEST_F(RegistrationBackendTest, StableDramChunksMergeInAnyOrderAndRefuseOverlapsAndMixing) {
  constexpr char kIndex12[] = R"({"w":[0,12,[12],[1],"torch.uint8",0]})";
  auto begun = backend_->begin_registration(request(12, kIndex12, /*stable=*/true));
  ASSERT_TRUE(begun.ok()) << begun.status();
  // Host memory has no CUDA IPC handle, so the array comes back filled with zeros.
  EXPECT_EQ(begun->cuda_ipc_handle, (std::array<uint8_t, 64>{}));
  const std::string id = begun->registration_id;
  const std::string bytes = bytes_of(12, 3);
  // Takes the chunk's data from the same offset in the source. For offset 12 this forms the
  // one-past-the-end pointer, which is legal as long as nobody reads through it; the backend
  // refuses that chunk by its range.
  auto chunk = [&](uint64_t offset, uint64_t length) {
    return backend_->ingest_chunk(id, offset, bytes.data() + offset, length);
  };
  // [4,8) arrives before [0,4). The two touch, so they are kept as the single range [0,8), which
  // is what the overlap messages below print as existing.
  ASSERT_TRUE(chunk(4, 4).ok());
  ASSERT_TRUE(chunk(0, 4).ok());
  struct Case {
    const char* name;
    absl::Status status;
    absl::StatusCode code;
    const char* message;
  };
  // The calls are made here, in order, while the array is being filled; the loop further down only
  // compares. A refused call must change nothing, or the next row would see another range. [2,6)
  // and [0,8) both meet [0,8), offset 12 plus 1 passes the total of 12, and an empty chunk is
  // accepted before the id is even looked up.
  const Case cases[] = {
      {"overlap", chunk(2, 4), absl::StatusCode::kFailedPrecondition,
       "registration chunk overlaps previously ingested range: existing=[0,8), incoming=[2,6)"},
      {"same_range", chunk(0, 8), absl::StatusCode::kFailedPrecondition,
       "registration chunk overlaps previously ingested range: existing=[0,8), incoming=[0,8)"},
      {"past_end", chunk(12, 1), absl::StatusCode::kOutOfRange,
       "registration chunk out of range: offset=12 bytes=1 total=12"},
      {"empty_unknown", backend_->ingest_chunk("reg_nope", 0, bytes.data(), 0),
       absl::StatusCode::kOk, ""},
      {"unknown", backend_->ingest_chunk("reg_nope", 0, bytes.data(), 1),
       absl::StatusCode::kNotFound, "registration_id not found"},
      {"mixing", backend_->ingest_written_range(id, 8, 4), absl::StatusCode::kFailedPrecondition,
       "registration written-range ingestion cannot mix with stable_dram cpu_stream mode"},
      {"view_chunk", backend_->ingest_view_chunk(id, 0, bytes.data(), 1),
       absl::StatusCode::kFailedPrecondition, "registration is not view-enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.code(), c.code) << c.status;
    EXPECT_EQ(c.status.message(), c.message);
  }
  // 8 of 12 bytes have arrived, so the commit is refused with its counters: got and copied 8, an
  // unbroken prefix of 8 and one range. The registration stays pending, which the next chunk
  // relies on.
  absl::Status incomplete = backend_->commit_registration(id).status();
  EXPECT_EQ(incomplete.message(),
            "stable_dram stream ingestion incomplete: expected=12 got=8 copied=8 inflight=0 "
            "prefix=8 ranges=1");
  ASSERT_TRUE(chunk(8, 4).ok());  // the failed commit reopened the feeds
  auto committed = backend_->commit_registration(id);
  ASSERT_TRUE(committed.ok()) << committed.status();
  EXPECT_EQ(committed->artifact_id, content_id(kIndex12, bytes));
  // A host replica sits under the CPU device key, with -1 for the device number and no device
  // name.
  EXPECT_EQ(committed->location, (DeviceKey{DeviceKey::Kind::kCpu, -1, ""}));
}

// Chunks of several leaves, fed last first and not on leaf boundaries, commit under the content id
// of exactly those bytes, whether the client stops at a leaf boundary or past one.
TEST_F(RegistrationBackendTest, AManyLeafStableDramRegistrationCommitsUnderItsContentId) {
  // 12 MiB is exactly three leaves of 4 MiB; five bytes more give a short fourth leaf. A slip in
  // how the last leaf is handled would show in one total and not in the other.
  for (const uint64_t total : {uint64_t{12} << 20, (uint64_t{12} << 20) + 5}) {
    SCOPED_TRACE(total);
    const std::string index = absl::StrCat(R"({"w":[0,)", total, R"(,[)", total,
                                           R"(],[1],"torch.uint8",0]})");
    const std::string bytes = bytes_of(total, static_cast<int>(total % 7));
    auto begun = backend_->begin_registration(request(total, index, /*stable=*/true));
    ASSERT_TRUE(begun.ok()) << begun.status();
    // One byte more than 3 MiB, so the later chunks start off a leaf boundary. The starts are 0,
    // 3145729, 6291458 and 9437187; the larger total of 12582917 bytes adds a fifth chunk at
    // 12582916 that holds a single byte.
    constexpr uint64_t kChunk = (3ull << 20) + 1;
    std::vector<uint64_t> starts;
    for (uint64_t at = 0; at < total; at += kChunk) starts.push_back(at);
    // Last chunk first: no prefix from byte 0 exists until the final call, so a hash that simply
    // followed the arrival order would come out wrong.
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      const uint64_t n = std::min(kChunk, total - *it);
      ASSERT_TRUE(backend_->ingest_chunk(begun->registration_id, *it, bytes.data() + *it, n).ok());
    }
    auto committed = backend_->commit_registration(begun->registration_id);
    ASSERT_TRUE(committed.ok()) << committed.status();
    EXPECT_EQ(committed->artifact_id, content_id(index, bytes));
  }
}

// ... and once they do, the commit seals the memfd: the publisher's descriptor can write the
// bytes that the id names no more.
TEST_F(RegistrationBackendTest, WrittenRangesMustCoverEveryByteBeforeCommit) {
  constexpr char kIndex20[] = R"({"w":[0,20,[20],[1],"torch.uint8",0]})";
  auto begun = backend_->begin_registration(request(20, kIndex20, /*stable=*/true));
  ASSERT_TRUE(begun.ok()) << begun.status();
  const std::string id = begun->registration_id;
  // The client writes the region through its own read-write descriptor of the memfd.
  auto memory = backend_->get_stable_dram_cpu_memory(id);
  ASSERT_TRUE(memory.ok()) << memory.status();
  // Opening the /proc entry makes a new open file description with its own read-write mode, where
  // dup would share the existing one. The later write attempts therefore come from a descriptor
  // the backend does not control.
  const int publisher =
      open(absl::StrCat("/proc/self/fd/", memory->region.memfd).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(publisher, 0);
  // The region need not start at the beginning of the memfd, so each read and write below is
  // shifted by its offset.
  const off_t at = static_cast<off_t>(memory->region.offset_bytes);
  const std::string bytes = bytes_of(20, 5);
  ASSERT_EQ(pwrite(publisher, bytes.data(), bytes.size(), at), 20);
  // All 20 bytes are already in memory, but only acknowledged ranges count: [0,10) and [15,20)
  // make 15, and the five bytes between are missing.
  ASSERT_TRUE(backend_->ingest_written_range(id, 0, 10).ok());
  ASSERT_TRUE(backend_->ingest_written_range(id, 15, 5).ok());
  EXPECT_EQ(backend_->ingest_chunk(id, 10, bytes.data(), 5).message(),
            "registration chunk ingestion cannot mix with stable_dram written-range mode");
  // The same kind of counters as for chunks: 15 acknowledged in two ranges, with an unbroken
  // prefix of only 10. The order of commit steps shows here too: coverage is checked before the
  // memory is sealed, so a refused commit leaves the client able to write the rest.
  absl::Status gap = backend_->commit_registration(id).status();
  EXPECT_EQ(gap.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(gap.message(),
            "stable_dram cpu_memfd publish incomplete: expected=20 acked=15 inflight=0 prefix=10 "
            "ranges=2");
  ASSERT_EQ(pwrite(publisher, bytes.data() + 10, 5, at + 10), 5);  // still its to fill
  ASSERT_TRUE(backend_->ingest_written_range(id, 10, 5).ok());
  auto committed = backend_->commit_registration(id);
  ASSERT_TRUE(committed.ok()) << committed.status();
  EXPECT_EQ(committed->artifact_id, content_id(kIndex20, bytes));
  // After the commit neither a write nor a new writable shared mapping may succeed, since either
  // could change bytes that the content id already names. Reading through the same descriptor
  // still works, as the pread below shows.
  EXPECT_LT(pwrite(publisher, "x", 1, at), 0);
  EXPECT_EQ(mmap(nullptr, 20, PROT_READ | PROT_WRITE, MAP_SHARED, publisher, 0), MAP_FAILED);
  std::string held(20, '\0');
  ASSERT_EQ(pread(publisher, held.data(), held.size(), at), 20);
  EXPECT_EQ(held, bytes);
  close(publisher);
}

TEST_F(RegistrationBackendTest, ExpiryKeepAliveAndAbortKeepTheGaugeExact) {
  // Timeline from the start: a and b are due at 10 ms and c has no deadline. b is renewed at 9 ms,
  // a is found expired at 11 ms, and at 211 ms b has run out as well.
  ArtifactRegistration with_ttl = request(64, kIndex64);
  with_ttl.ttl_ms = 10;
  auto a = backend_->begin_registration(with_ttl);
  auto b = backend_->begin_registration(with_ttl);
  auto c = backend_->begin_registration(request(64, kIndex64));  // no TTL
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_NE(a->registration_id, b->registration_id);
  EXPECT_EQ(pending_gauge(), 3.0);

  now_ns_ += 9 * kMs;
  ASSERT_TRUE(backend_->keep_alive_registration(b->registration_id, 100).ok());
  // A TTL of 0 asks for nothing and returns OK before the id is looked up, so even an unknown id
  // passes. With a TTL of 1 the same id is not found.
  EXPECT_TRUE(backend_->keep_alive_registration("reg_unknown", 0).ok());
  EXPECT_EQ(backend_->keep_alive_registration("reg_unknown", 1).code(),
            absl::StatusCode::kNotFound);

  now_ns_ += 2 * kMs;  // a passed its deadline, b was kept alive
  // The commit that meets the passed deadline reports it once and removes the registration. The
  // second call therefore finds no such id, and the gauge has dropped from 3 to 2.
  EXPECT_EQ(backend_->commit_registration(a->registration_id).status().code(),
            absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(backend_->commit_registration(a->registration_id).status().code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(pending_gauge(), 2.0);

  // Without a commit, the next lookup of any id reclaims an expired registration.
  now_ns_ += 200 * kMs;
  EXPECT_EQ(backend_->view_bytes_received(c->registration_id).status().message(),
            "registration has no view state");
  EXPECT_EQ(pending_gauge(), 1.0);
  EXPECT_EQ(backend_->get_gpu_pointer(b->registration_id).status().code(),
            absl::StatusCode::kNotFound);

  ASSERT_TRUE(backend_->abort_registration(c->registration_id).ok());
  EXPECT_EQ(backend_->abort_registration(c->registration_id).code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(pending_gauge(), 0.0);
  // One result for each of the three registrations: a expired in its commit, b expired during a
  // call for another id, c aborted. The second commit of a and the second abort of c add nothing.
  EXPECT_EQ(commit_results(), (std::vector<std::string>{"expired", "expired", "aborted"}));
  EXPECT_TRUE(registry_.list_by_last_access().empty());  // no pending alias left behind
}

// Past its deadline, a registration no other call has reclaimed still answers to its own id: a
// keep-alive renews it, an abort aborts it and a feed reaches it; only commit reads the deadline.
TEST_F(RegistrationBackendTest, ALateCallOnItsOwnIdFindsTheRegistration) {
  ArtifactRegistration with_ttl = request(64, kIndex64);
  with_ttl.ttl_ms = 10;
  auto renewed = backend_->begin_registration(with_ttl);
  auto aborted = backend_->begin_registration(with_ttl);
  ASSERT_TRUE(renewed.ok() && aborted.ok());

  // At 11 ms both deadlines of 10 ms have passed. The variable names tell what the test tries on
  // each registration, not how it ends.
  now_ns_ += 11 * kMs;  // both passed their deadline
  EXPECT_TRUE(backend_->get_gpu_pointer(renewed->registration_id).ok());
  ASSERT_TRUE(backend_->keep_alive_registration(renewed->registration_id, 100).ok());
  // The keep-alive spared its own id only: the other expired one is reclaimed.
  EXPECT_EQ(backend_->abort_registration(aborted->registration_id).code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(pending_gauge(), 1.0);

  // Begun at 11 ms with a TTL of 10 ms, so it is due at 21 ms. The next step moves the clock to 31
  // ms, still well inside the 100 ms that the other one was renewed for.
  auto late = backend_->begin_registration(with_ttl);
  ASSERT_TRUE(late.ok());
  now_ns_ += 20 * kMs;  // late expired, renewed did not
  // The abort still finds its own id past the deadline, so the result recorded is "aborted" and
  // not "expired".
  ASSERT_TRUE(backend_->abort_registration(late->registration_id).ok());
  EXPECT_EQ(commit_results(), (std::vector<std::string>{"expired", "aborted"}));
  EXPECT_EQ(pending_gauge(), 1.0);
}

// a: float32 [2, 3], the whole artifact.
constexpr char kTensorIndex[] = R"({"a":[0,24,[2,3],[3,1],"torch.float32",0]})";

// A view of tensor a with its two dimensions swapped, [2, 3] seen as [3, 2]. It reaches all 24
// bytes, which a canonical registration must do. The placement says who does the reordering: with
// kServer the client sends bytes in view order, with kClient it writes canonical order itself.
ViewRegistrationInput transposed_view(TransformPlacement placement) {
  ViewRegistrationInput view;
  view.spec.tensors = {{"a", {make_transpose_op(0, 1)}}};
  view.placement = placement;
  view.registration_kind = ViewRegistrationKind::kCanonical;
  return view;
}

// Each kind of registration answers only for the memory it has: a host registration has no GPU
// pointer, a GPU one no stable host memory, and a written range must lie inside the bytes.
TEST_F(RegistrationBackendTest, RegistrationsRefuseMemoryOfTheOtherKind) {
  constexpr char kIndex20[] = R"({"w":[0,20,[20],[1],"torch.uint8",0]})";
  auto host = backend_->begin_registration(request(20, kIndex20, /*stable=*/true));
  ASSERT_TRUE(host.ok()) << host.status();
  EXPECT_EQ(backend_->get_gpu_pointer(host->registration_id).status(),
            absl::FailedPreconditionError("registration has no GPU pointer"));
  // 15 plus 10 ends at 25, past the 20 bytes. The next call starts past the end already, at 21,
  // where a check based on total minus offset would wrap around in unsigned arithmetic.
  EXPECT_EQ(backend_->ingest_written_range(host->registration_id, 15, 10),
            absl::OutOfRangeError(
                "registration written-range out of range: offset=15 length=10 total=20"));
  EXPECT_EQ(backend_->ingest_written_range(host->registration_id, 21, 1).code(),
            absl::StatusCode::kOutOfRange);
  ArtifactRegistration on_gpu = request(64, kIndex64);
  // A key of its own, since the host registration above is still pending under the common one.
  on_gpu.registration_key = "mem_reg:1:3";
  auto gpu = backend_->begin_registration(on_gpu);
  ASSERT_TRUE(gpu.ok()) << gpu.status();
  EXPECT_EQ(backend_->get_stable_dram_cpu_memory(gpu->registration_id).status(),
            absl::FailedPreconditionError("registration has no stable_dram cpu memory"));
  EXPECT_TRUE(backend_->get_gpu_pointer(gpu->registration_id).ok());
}

TEST_F(RegistrationBackendTest, ServerViewOfATransposedTensorIsCanonicalAfterCommit) {
  ArtifactRegistration r = request(24, kTensorIndex);
  r.client_artifact_id = "cgid:model-a";
  r.view = transposed_view(TransformPlacement::kServer);
  auto begun = backend_->begin_registration(r);
  ASSERT_TRUE(begun.ok()) << begun.status();
  // The client sends the second array and the replica must end up holding the first. View row j,
  // column i belongs at canonical position 3*i + j: the value 3 is sent second, as row 0 and
  // column 1, and lands at position 3.
  const float canonical[6] = {0, 1, 2, 3, 4, 5};   // [[0,1,2],[3,4,5]]
  const float view[6] = {0, 3, 1, 4, 2, 5};        // its transpose, [3, 2]
  const char* v = reinterpret_cast<const char*>(view);
  // Ten bytes are two floats and half of a third, so a view chunk need not end on an element
  // boundary. The two chunks together must add up to 24 before a commit goes through.
  ASSERT_TRUE(backend_->ingest_view_chunk(begun->registration_id, 0, v, 10).ok());
  // The refused commit leaves the registration open, and the bytes already received still count:
  // 14 more complete it.
  EXPECT_EQ(backend_->commit_registration(begun->registration_id).status().message(),
            "view bytes incomplete; expected 24 received 10");
  ASSERT_TRUE(backend_->ingest_view_chunk(begun->registration_id, 10, v + 10, 14).ok());
  EXPECT_EQ(*backend_->view_bytes_received(begun->registration_id), 24u);

  auto committed = backend_->commit_registration(begun->registration_id);
  ASSERT_TRUE(committed.ok()) << committed.status();
  // The client named the artifact, so its id is used as it stands and the result has no data hash.
  // The index is still hashed.
  EXPECT_EQ(committed->artifact_id, "cgid:model-a");
  EXPECT_EQ(committed->id_kind, 2);
  EXPECT_TRUE(committed->data_multihash.empty());
  EXPECT_FALSE(committed->index_multihash.empty());
  EXPECT_EQ(committed->registration_kind, 1);
  // The view id is part of the final key, so a view replica is found apart from a replica of the
  // same artifact without a view.
  ASSERT_TRUE(committed->final_key.view_id.has_value());
  EXPECT_EQ(*committed->final_key.view_id, *committed->view_id);
  EXPECT_EQ(read_gpu(*committed, 24), std::string(reinterpret_cast<const char*>(canonical), 24));
  ASSERT_EQ(publisher_.view_updates.size(), 1u);
  // Compared as exact text, so the order of the keys and the absence of spaces matter.
  EXPECT_EQ(publisher_.view_updates[0].view_spec_json,
            R"({"tensors":{"a":{"ops":[{"dim0":0,"dim1":1,"type":"transpose"}]}}})");
}

TEST_F(RegistrationBackendTest, ACanonicalViewPublishesItsViewTreeAndCoveredCanonicalChunks) {
  // Chunks of 8 bytes cut the 24-byte artifact into three, small enough for a view of it to cover
  // whole chunks.
  backend_ = make_backend(&publisher_, /*chunk_size_bytes=*/8);
  const float canonical[6] = {0, 1, 2, 3, 4, 5};
  const std::string bytes(reinterpret_cast<const char*>(canonical), 24);
  struct Case {
    const char* name;
    std::vector<materialization::view::ViewOp> ops;
    std::vector<float> view;  // the bytes a load of the view holds
  };
  // The narrow keeps both rows of dimension 0, from 0 for a length of 2, so it leaves the bytes as
  // they are. The transpose is the case where view order and canonical order differ, and where
  // hashing the replica's bytes directly would give the wrong view hash.
  const Case cases[] = {
      {"narrow", {materialization::view::make_narrow_op(0, 0, 2)}, {0, 1, 2, 3, 4, 5}},
      // The replica holds canonical bytes; the view's bytes are the transpose, [3, 2].
      {"transpose", {make_transpose_op(0, 1)}, {0, 3, 1, 4, 2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publisher_.view_updates.clear();
    ArtifactRegistration r = request(24, kTensorIndex);
    r.view = transposed_view(TransformPlacement::kClient);
    r.view->spec.tensors = {{"a", c.ops}};
    auto begun = backend_->begin_registration(r);
    ASSERT_TRUE(begun.ok()) << begun.status();
    // With client placement the buffer takes canonical bytes, so both cases write the same 24
    // bytes whatever their view looks like.
    ASSERT_TRUE(write_gpu(begun->registration_id, bytes).ok());
    auto committed = backend_->commit_registration(begun->registration_id);
    ASSERT_TRUE(committed.ok()) << committed.status();
    ASSERT_EQ(publisher_.view_updates.size(), 1u);
    const components::ArtifactViewStateUpdate& update = publisher_.view_updates[0];
    constexpr size_t kViewLeaves = 3;  // 24 view bytes in leaves of 8
    // Six leaves in a fixed order: first the three of the view, then the three canonical chunks.
    // The two loops below index by that order.
    ASSERT_EQ(update.leaf_writes.size(), kViewLeaves + 3);
    // Reads straight from the expected view bytes, six floats or 24 bytes, so the tree hash
    // compared with is computed without the backend's reordering.
    loader::CpuMemorySource view_bytes(c.view.data(), 24);
    auto tree = verification::compute_tree_hash(view_bytes, 24, 8);
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(update.view_data_hash, tree->multihash);
    EXPECT_EQ(committed->view_data_hash, tree->multihash);
    for (size_t i = 0; i < kViewLeaves; ++i) {
      const auto& v = update.leaf_writes[i];
      EXPECT_EQ(v.hash_space().byte_space().kind(), common::v1::BYTE_SPACE_KIND_VIEW);
      EXPECT_EQ(v.hash_space().byte_space().id(), *committed->view_id);
      EXPECT_EQ(v.digest(),
                std::string(tree->leaf_digests[i].begin(), tree->leaf_digests[i].end()));
    }
    // The three canonical chunks of 8 bytes the view covers whole.
    for (int i = 0; i < 3; ++i) {
      const auto& leaf = update.leaf_writes[kViewLeaves + i];
      EXPECT_EQ(leaf.hash_space().byte_space().kind(), common::v1::BYTE_SPACE_KIND_CANONICAL);
      EXPECT_EQ(leaf.hash_space().canonical_index_multihash(), committed->index_multihash);
      EXPECT_EQ(leaf.leaf_idx(), static_cast<uint64_t>(i));
      // Two floats make one chunk of 8 bytes, so chunk i starts at float 2*i: chunk 1 is the
      // floats 2 and 3. The digest expected is the plain SHA-256 of those bytes.
      const std::vector<uint8_t> digest = common::sha256(canonical + 2 * i, 8);
      EXPECT_EQ(leaf.digest(), std::string(digest.begin(), digest.end()));
    }
  }
}

TEST_F(RegistrationBackendTest, AFailedPublicationRollsBackAndRestoresTheDisplacedCgidView) {
  ArtifactRegistration r = request(24, kTensorIndex);
  r.client_artifact_id = "cgid:model-b";
  r.view = transposed_view(TransformPlacement::kClient);
  auto first_begun = backend_->begin_registration(r);
  ASSERT_TRUE(first_begun.ok()) << first_begun.status();
  // With client placement no view chunks are sent, so the view counts as complete from the start,
  // at 24 bytes. The chunk call below is refused for the same reason.
  EXPECT_EQ(*backend_->view_bytes_received(first_begun->registration_id), 24u);
  EXPECT_EQ(backend_->ingest_view_chunk(first_begun->registration_id, 0, "x", 1).message(),
            "view chunk ingestion is only valid for SERVER placement");
  auto first = backend_->commit_registration(first_begun->registration_id);
  ASSERT_TRUE(first.ok()) << first.status();
  // Kept so that the later checks can compare object identity. A put-back replica must be this
  // same object, not a copy of it.
  std::shared_ptr<replica::Replica> first_replica = *registry_.find(first->final_key);

  // A caller on another host may not displace it.
  r.is_local_peer = false;
  auto remote = backend_->begin_registration(r);
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(backend_->commit_registration(remote->registration_id).status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(*registry_.find(first->final_key), first_replica);
  ASSERT_TRUE(backend_->abort_registration(remote->registration_id).ok());

  r.is_local_peer = true;
  auto second_begun = backend_->begin_registration(r);
  ASSERT_TRUE(second_begun.ok());
  // By the time this answer comes, the new replica already stands under the final key in place of
  // the first one, so the commit has to undo the swap as well as fail.
  publisher_.publish_status = absl::UnavailableError("global store down");
  absl::Status failed = backend_->commit_registration(second_begun->registration_id).status();
  EXPECT_EQ(failed.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(*registry_.find(first->final_key), first_replica);  // put back
  // The failed registration is still pending and has to be aborted or left to expire.
  EXPECT_EQ(backend_->pending_count(), 1u);
  // Its memory is gone: neither feeds nor a second commit may touch it.
  EXPECT_EQ(backend_->get_gpu_pointer(second_begun->registration_id).status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(backend_->commit_registration(second_begun->registration_id).status().code(),
            absl::StatusCode::kFailedPrecondition);
  ASSERT_TRUE(backend_->abort_registration(second_begun->registration_id).ok());

  // Not connected: the commit succeeds locally, unpublished.
  publisher_.publish_status = absl::FailedPreconditionError("GlobalStoreClient not connected");
  auto third_begun = backend_->begin_registration(r);
  ASSERT_TRUE(third_begun.ok());
  auto third = backend_->commit_registration(third_begun->registration_id);
  ASSERT_TRUE(third.ok()) << third.status();
  EXPECT_FALSE(third->published);
  // This time the swap stands, and the first replica is no longer the one registered.
  EXPECT_NE(*registry_.find(third->final_key), first_replica);
}

// A reader of the registry never finds a committed replica loaded before its publication is
// done: while the publisher works the replica is registered under its final key but ALLOCATED,
// and a publication that fails leaves nothing loaded behind (the commit rolls back).
TEST_F(RegistrationBackendTest, AReplicaIsLoadedOnlyAfterItsPublication) {
  std::vector<replica::MemoryState> seen;
  // Runs inside the commit, at the moment of publication, and notes the state a reader of the
  // registry would see under the final artifact id just then.
  publisher_.on_publish = [&](const RegistrationPublication& publication) {
    for (const loading::ReplicaKey& key : registry_.find_by_artifact(publication.artifact_id)) {
      auto found = registry_.find(key);
      if (found.ok()) seen.push_back((*found)->get_memory_state(MemoryLocation::kGpu));
    }
  };
  struct Case {
    const char* name;
    absl::Status publish_status;
    bool committed;
    int seed;
  };
  // The seeds differ so that the second case has an artifact of its own. With equal bytes it would
  // find the replica the first case left in the registry and end as a duplicate.
  const Case cases[] = {
      {"published", absl::OkStatus(), true, 9},
      {"publication refused", absl::InternalError("store refused"), false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = bytes_of(64, c.seed);
    seen.clear();
    publisher_.publish_status = c.publish_status;
    auto begun = backend_->begin_registration(request(64, kIndex64));
    ASSERT_TRUE(begun.ok()) << begun.status();
    // Fetched through the pending alias before the commit, because a commit that rolls back leaves
    // no key in the registry to find the replica by.
    std::shared_ptr<replica::Replica> replica;
    for (const loading::ReplicaKey& key : registry_.find_by_artifact("mem_reg:1:2")) {
      replica = *registry_.find(key);
    }
    ASSERT_NE(replica, nullptr);
    ASSERT_TRUE(write_gpu(begun->registration_id, bytes).ok());
    auto committed = backend_->commit_registration(begun->registration_id);
    // Exactly one entry: the replica was already registered when the publisher was called, once,
    // and was not yet loaded.
    EXPECT_EQ(seen, std::vector<replica::MemoryState>{replica::MemoryState::kAllocated});
    ASSERT_EQ(committed.ok(), c.committed) << committed.status();
    if (c.committed) {
      EXPECT_EQ(replica->get_memory_state(MemoryLocation::kGpu), replica::MemoryState::kLoaded);
      EXPECT_EQ(*registry_.find(committed->final_key), replica);
    } else {
      EXPECT_NE(replica->get_memory_state(MemoryLocation::kGpu), replica::MemoryState::kLoaded);
      EXPECT_TRUE(registry_.find_by_artifact(content_id(kIndex64, bytes)).empty());
      // Needed after the refusal, since the registration stays pending and the next begin would
      // otherwise find it still there.
      ASSERT_TRUE(backend_->abort_registration(begun->registration_id).ok());
    }
  }
}

// a: float32 [2, 3] at 0 and b: float32 [2] at 24; a piece holds b alone.
constexpr char kTwoTensorIndex[] =
    R"({"a":[0,24,[2,3],[3,1],"torch.float32",0],"b":[24,8,[2],[1],"torch.float32",0]})";

// The buffer holds tensor b alone, so the total is 8 bytes, while canonical_size_bytes states the
// 32 of the whole artifact, 24 for a and 8 for b. A piece must bring a client id: its bytes are
// not the whole artifact, so the begin refuses one without it.
ArtifactRegistration piece_request(const std::string& cgid) {
  ArtifactRegistration r;
  r.registration_key = "mem_reg:1:3";
  r.tensor_index_data = kTwoTensorIndex;
  r.total_size_bytes = 8;
  r.client_artifact_id = cgid;
  ViewRegistrationInput view;
  // An empty list of operations takes the tensor as it is, so the view bytes are b's own bytes.
  view.spec.tensors = {{"b", {}}};
  view.spec.tensor_names = {"b"};
  view.placement = TransformPlacement::kClient;
  view.registration_kind = ViewRegistrationKind::kPiece;
  view.canonical_size_bytes = 32;
  r.view = view;
  return r;
}

TEST_F(RegistrationBackendTest, PieceCommitsPublishProofsAndAFailedViewUpdateRollsBack) {
  auto begun = backend_->begin_registration(piece_request("cgid:piece-1"));
  ASSERT_TRUE(begun.ok()) << begun.status();
  const std::string bytes = bytes_of(8, 4);
  ASSERT_TRUE(write_gpu(begun->registration_id, bytes).ok());
  auto committed = backend_->commit_registration(begun->registration_id);
  ASSERT_TRUE(committed.ok()) << committed.status();
  EXPECT_EQ(committed->registration_kind, 2);
  // b starts at canonical offset 24 and is 8 bytes long, so the piece accounts for the range
  // [24,32). The update below says the same as 8 covered bytes out of 32.
  EXPECT_EQ(committed->canonical_ranges, (std::vector<CanonicalSpan>{{24, 8}}));
  ASSERT_TRUE(committed->view_data_hash.has_value());
  ASSERT_EQ(publisher_.view_updates.size(), 1u);
  const components::ArtifactViewStateUpdate& update = publisher_.view_updates[0];
  EXPECT_EQ(update.view_data_hash, committed->view_data_hash);
  EXPECT_EQ(update.canonical_total_bytes, 32u);
  EXPECT_EQ(update.canonical_covered_bytes, 8u);
  // Eight bytes fit in a single leaf of the default size.
  EXPECT_EQ(update.leaf_writes.size(), 1u);
  ASSERT_EQ(update.proof_digests.size(), 1u);  // b is covered whole: one 4 MiB slice
  EXPECT_EQ(update.proof_digests[0].tensor_name(), "b");
  ASSERT_EQ(publisher_.publications.size(), 1u);
  EXPECT_EQ(publisher_.publications[0].view_id, committed->view_id);
  EXPECT_EQ(read_gpu(*committed, 8), bytes);

  // For a piece, a failed view state update fails the commit and undoes it.
  publisher_.view_status = absl::UnavailableError("view store down");
  // Another client id, so the first piece is not displaced and the rollback has only its own
  // replica to remove.
  auto second = backend_->begin_registration(piece_request("cgid:piece-2"));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(write_gpu(second->registration_id, bytes).ok());
  EXPECT_EQ(backend_->commit_registration(second->registration_id).status().code(),
            absl::StatusCode::kUnavailable);
  EXPECT_TRUE(registry_.find_by_artifact("cgid:piece-2").empty());
  // Only the failed registration is still pending; the first one left the count when it was
  // committed.
  EXPECT_EQ(backend_->pending_count(), 1u);
}

// Keeps every span that ends, in the order they end.
class EndedSpans final : public common::otel::ISpanProcessor {
 public:
  struct Store {
    absl::Mutex mu;
    std::vector<common::otel::SpanData> spans ABSL_GUARDED_BY(mu);
  };
  explicit EndedSpans(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  // Spans can end on several threads, so the append is under the store's lock. A caller that held
  // this lock while a span ended on its own thread would deadlock.
  void on_end(std::unique_ptr<common::otel::SpanData> span) override {
    absl::MutexLock lock(&store_->mu);
    store_->spans.push_back(std::move(*span));
  }
  // Nothing is buffered, so there is nothing to flush and the answer is simply true.
  bool force_flush(absl::Duration) override { return true; }
  void shutdown() override {}

 private:
  const std::shared_ptr<Store> store_;
};

TEST_F(RegistrationBackendTest, EveryCommitStageHasItsOwnSpanInsideTheCommitSpan) {
  auto ended = std::make_shared<EndedSpans::Store>();
  // The tracer provider is set for the whole process and is cleared again at the end of the test.
  // The always-on sampler drops no span, so the stage lists can be compared exactly.
  common::otel::set_tracer_provider(std::make_shared<common::otel::SdkTracerProvider>(
      std::make_unique<EndedSpans>(ended), std::make_unique<common::otel::AlwaysOnSampler>()));
  backend_ = make_backend(&publisher_, /*chunk_size_bytes=*/8);  // small views cover whole chunks
  struct Case {
    const char* name;
    std::function<std::string()> begin_and_write;  // the registration id
    // The stage spans in the order they end; each has the commit span as parent, but the view
    // tree hash and the piece payload, which run inside the view publication's preparation.
    std::vector<std::string> stages;
  };
  const std::string bytes = bytes_of(64, 3);
  // The lists show how the kind of registration selects the stages. Content ids need a data hash,
  // client ids do not, and views add their own stages ahead of publication. In each list the
  // publication comes before mark_loaded.
  const Case cases[] = {
      {"gpu_content_id",
       [&] {
         // The right side runs only if the begin succeeded, so a failed begin is reported without
         // touching its missing result. The empty id returned then stops the case in the loop.
         auto begun = backend_->begin_registration(request(64, kIndex64));
         EXPECT_TRUE(begun.ok() && write_gpu(begun->registration_id, bytes).ok());
         return begun.ok() ? begun->registration_id : "";
       },
       {"hash.index", "hash.data.gpu_mapped", "registry_insert_or_reuse", "publisher.publish_registration",
        "mark_loaded"}},
      {"stable_dram_chunks",
       [&] {
         // Host memory adds the ingestion check as the first stage, ahead of any hashing, and its
         // data hash is the CPU one.
         auto begun = backend_->begin_registration(request(64, kIndex64, /*stable=*/true));
         EXPECT_TRUE(begun.ok() &&
                     backend_->ingest_chunk(begun->registration_id, 0, bytes.data(), 64).ok());
         return begun.ok() ? begun->registration_id : "";
       },
       {"stable_dram.validate_stream_ingest", "hash.index", "hash.data.cpu",
        "registry_insert_or_reuse", "publisher.publish_registration", "mark_loaded"}},
      {"server_view_with_client_id",
       [&] {
         // The client id makes a data hash unnecessary, so none is listed. The view is finalised
         // into canonical order first, before the replica is registered.
         ArtifactRegistration r = request(24, kTensorIndex);
         r.client_artifact_id = "cgid:spans";
         r.view = transposed_view(TransformPlacement::kServer);
         auto begun = backend_->begin_registration(r);
         const float view[6] = {0, 3, 1, 4, 2, 5};
         EXPECT_TRUE(begun.ok() && backend_->ingest_view_chunk(begun->registration_id, 0,
                                                               view, sizeof(view))
                                       .ok());
         return begun.ok() ? begun->registration_id : "";
       },
       {"view_finalize_server", "hash.index", "registry_insert_or_reuse", "view_tree_hash",
        "view_publish_preparation", "publisher.update_view_state", "publisher.publish_registration",
        "mark_loaded"}},
      {"client_view_with_content_id",
       [&] {
         // Without a client id the canonical bytes are hashed for the content id. This is the one
         // case here with canonical leaf digests; the two view cases with a client id have none.
         ArtifactRegistration r = request(24, kTensorIndex);
         r.view = transposed_view(TransformPlacement::kClient);
         auto begun = backend_->begin_registration(r);
         const float canonical[6] = {0, 1, 2, 3, 4, 5};
         EXPECT_TRUE(begun.ok() &&
                     write_gpu(begun->registration_id,
                               std::string(reinterpret_cast<const char*>(canonical), 24))
                         .ok());
         return begun.ok() ? begun->registration_id : "";
       },
       {"hash.index", "hash.data.gpu_mapped", "registry_insert_or_reuse", "view_tree_hash",
        "view_publish_preparation", "view_canonical_leaf_digests", "publisher.update_view_state",
        "publisher.publish_registration", "mark_loaded"}},
      {"gpu_piece",
       [&] {
         // Padding is zeroed before anything else, so that bytes no tensor covers cannot carry
         // stray content into the piece's hash.
         auto begun = backend_->begin_registration(piece_request("cgid:spans-piece"));
         EXPECT_TRUE(begun.ok() && write_gpu(begun->registration_id, bytes_of(8, 5)).ok());
         return begun.ok() ? begun->registration_id : "";
       },
       {"view_zero_padding", "hash.index", "registry_insert_or_reuse", "view_piece_payload",
        "view_publish_preparation", "publisher.update_view_state", "publisher.publish_registration",
        "mark_loaded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // A block of its own, so the lock is released before the begin below: that call ends a span,
      // which takes the same mutex. Clearing here also makes the begin span the first one in the
      // list.
      absl::MutexLock lock(&ended->mu);
      ended->spans.clear();
    }
    const std::string id = c.begin_and_write();
    ASSERT_FALSE(id.empty());
    auto committed = backend_->commit_registration(id);
    ASSERT_TRUE(committed.ok()) << committed.status();

    absl::MutexLock lock(&ended->mu);
    std::vector<common::otel::SpanData>& spans = ended->spans;
    ASSERT_GE(spans.size(), 2u);
    // The begin has returned before the commit starts, so its span ends first. A parent span ends
    // after the spans inside it, so the commit's is the last, and the stages are those in between.
    const common::otel::SpanData& begin = spans.front();
    const common::otel::SpanData& commit = spans.back();
    EXPECT_EQ(begin.name, "registration_begin");
    EXPECT_EQ(commit.name, "registration_commit");
    EXPECT_EQ(begin.scope_name, "marrowgate.core");
    // Both carry the registration key, the pending artifact id.
    const std::string key = attribute_string(commit.attributes, "mw.artifact.id");
    EXPECT_TRUE(absl::StartsWith(key, "mem_reg:")) << key;
    EXPECT_EQ(attribute_string(begin.attributes, "mw.artifact.id"), key);
    std::vector<std::string> stages;
    // The nested spans end before the preparation span that contains them. Its id is therefore
    // collected in this first pass, and parents are checked in a second one.
    common::otel::SpanId preparation;
    for (size_t i = 1; i + 1 < spans.size(); ++i) {
      const common::otel::SpanData& span = spans[i];
      ASSERT_TRUE(absl::StartsWith(span.name, "registration_commit.")) << span.name;
      const std::string stage = span.name.substr(std::strlen("registration_commit."));
      stages.push_back(stage);
      EXPECT_EQ(span.context.trace_id.to_hex(), commit.context.trace_id.to_hex()) << stage;
      EXPECT_EQ(attribute_string(span.attributes, "mw.artifact.id"), key) << stage;
      if (stage == "view_publish_preparation") preparation = span.context.span_id;
    }
    EXPECT_EQ(stages, c.stages);
    for (size_t i = 1; i + 1 < spans.size(); ++i) {
      const bool nested = spans[i].name == "registration_commit.view_tree_hash" ||
                          spans[i].name == "registration_commit.view_piece_payload";
      const common::otel::SpanId expected_parent =
          nested ? preparation : commit.context.span_id;
      EXPECT_EQ(spans[i].parent_span_id.to_hex(), expected_parent.to_hex()) << spans[i].name;
    }
  }
  common::otel::set_tracer_provider(nullptr);
}

// With a communicator at hand, a commit exports the replica for peers (and describes its bytes
// for them), records the export with the promotion manager and publishes the remote keys and the
// description with the registration; a registration that asks for no remote access gets none.
TEST_F(RegistrationBackendTest, ACommitWithACommunicatorExportsRecordsAndPublishesTheRemoteKeys) {
  // The engine has a pinned pool of its own but shares the fixture's runtime, which TearDown
  // drains. The loopback address is what gives it a communicator, and the assertion below makes
  // sure of that before anything depends on it.
  StoreEngineOptions options;
  options.memory_pool = common::memory::testing::make_test_pool(32);
  options.tx_slice_bytes = common::memory::testing::kTestSlice;
  options.async_runtime = runtime_;
  options.p2p_host = "127.0.0.1";
  auto engine = std::make_shared<StoreEngine>(options);
  ASSERT_NE(engine->runtime_context()->communication_manager()->communicator(), nullptr);
  backend_ = make_backend(&publisher_, 0, 0, engine.get());
  const absl::Cleanup drop_backend = [this] { backend_.reset(); };  // before the engine goes
  auto ended = std::make_shared<EndedSpans::Store>();
  common::otel::set_tracer_provider(std::make_shared<common::otel::SdkTracerProvider>(
      std::make_unique<EndedSpans>(ended), std::make_unique<common::otel::AlwaysOnSampler>()));
  // A cleanup and not a last statement, so that a failed ASSERT, which returns early, does not
  // leave this provider set for the following tests. Cleanups run in reverse order, so it runs
  // before the backend is dropped, and the engine goes after both.
  const absl::Cleanup no_tracer = [] { common::otel::set_tracer_provider(nullptr); };
  struct Case {
    const char* name;
    bool remote_access;
    std::vector<std::string> stages;  // the commit's stage spans in the order they end
  };
  const Case cases[] = {
      {"remote_access",
       true,
       {"hash.index", "hash.data.gpu_mapped", "registry_insert_or_reuse",
        "enable_remote_memory_access", "promotion_record_export", "publisher.publish_registration",
        "mark_loaded"}},
      {"no_remote_access",
       false,
       {"hash.index", "hash.data.gpu_mapped", "registry_insert_or_reuse",
        "publisher.publish_registration", "mark_loaded"}},
  };
  // Each case gets other bytes and so another content id. Equal bytes would make the second commit
  // a duplicate of the replica already exported.
  int seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      absl::MutexLock lock(&ended->mu);
      ended->spans.clear();
    }
    const std::string bytes = bytes_of(64, seed++);
    ArtifactRegistration r = request(64, kIndex64);
    r.enable_remote_access = c.remote_access;
    auto begun = backend_->begin_registration(r);
    ASSERT_TRUE(begun.ok()) << begun.status();
    ASSERT_TRUE(write_gpu(begun->registration_id, bytes).ok());
    // Publications pile up over the cases, so the count from before the commit is what shows that
    // this commit made exactly one.
    const size_t published = publisher_.publications.size();
    auto committed = backend_->commit_registration(begun->registration_id);
    ASSERT_TRUE(committed.ok()) << committed.status();

    std::vector<std::string> stages;
    {
      absl::MutexLock lock(&ended->mu);
      // Keeps the commit's stages only: the store also holds the begin span and the commit's own
      // span.
      for (const common::otel::SpanData& span : ended->spans) {
        if (absl::StartsWith(span.name, "registration_commit.")) {
          stages.push_back(span.name.substr(std::strlen("registration_commit.")));
        }
      }
    }
    EXPECT_EQ(stages, c.stages);

    ASSERT_EQ(publisher_.publications.size(), published + 1);
    const RegistrationPublication& publication = publisher_.publications.back();
    // Asks the engine's replica runtime by the final key, the place where an export made by this
    // commit is kept.
    const ExportRegistration recorded =
        engine->replica_runtime().get_export_registration(committed->final_key);
    if (!c.remote_access) {
      EXPECT_TRUE(publication.remote_memory_keys.empty());
      EXPECT_TRUE(publication.buffer_sizes.empty());
      EXPECT_EQ(publication.verification_json, std::nullopt);
      // State 0 with no keys means no export was recorded, in contrast to state 1 in the case with
      // remote access.
      EXPECT_EQ(recorded.state, 0);
      EXPECT_TRUE(recorded.remote_memory_keys.empty());
      continue;
    }
    // Keys and sizes that cover the replica, one size per key.
    ASSERT_FALSE(publication.remote_memory_keys.empty());
    ASSERT_EQ(publication.buffer_sizes.size(), publication.remote_memory_keys.size());
    // The replica may be exported in several buffers; their sizes must add up to the 64 bytes of
    // the artifact, with no part left out.
    uint64_t covered = 0;
    for (const uint64_t size : publication.buffer_sizes) covered += size;
    EXPECT_EQ(covered, 64u);
    // The description a peer checks its copy against holds for the bytes the client wrote.
    ASSERT_TRUE(publication.verification_json.has_value());
    absl::StatusOr<loader::verification::VerificationInfo> info =
        loader::verification::parse_verification_metadata(*publication.verification_json);
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_EQ(info->artifact_size, 64u);
    // Checks the published description against the original bytes and not against the replica, so
    // a description of the wrong content could not pass by agreeing with itself.
    EXPECT_TRUE(
        loader::verification::ArtifactVerifier::verify_key_points({bytes.data()}, {64}, *info, -1)
            .ok());
    // The promotion manager keeps what was published: a peer's lookup finds the same export.
    EXPECT_EQ(recorded.state, 1);
    EXPECT_EQ(recorded.remote_memory_keys, publication.remote_memory_keys);
    EXPECT_EQ(recorded.buffer_sizes, publication.buffer_sizes);
    EXPECT_EQ(recorded.text, *publication.verification_json);
  }
}

// Ranges may come out of order. The second number of a range is its offset in the view and the
// third its length, so [12,14) and [4,8) are covered, while [0,4), [8,12) and [14,20) become zero.
TEST(ZeroViewPaddingTest, ZeroesEveryByteNoRangeCovers) {
  // Filled with ones in each bit, so a byte that was kept cannot be mistaken for one that was
  // zeroed.
  std::string buffer(20, '\xff');
  const std::vector<materialization::view::SourceRange> ranges = {{0, 12, 2}, {0, 4, 4}};
  ASSERT_TRUE(zero_view_padding(ranges, 20, MemoryLocation::kCpu, buffer.data(), -1).ok());
  std::string want(20, '\0');
  want.replace(4, 4, 4, '\xff');
  want.replace(12, 2, 2, '\xff');
  EXPECT_EQ(buffer, want);
  EXPECT_EQ(zero_view_padding(ranges, 0, MemoryLocation::kCpu, buffer.data(), -1).message(),
            "view_size_bytes must be > 0");
  // 18 plus 4 ends at 22, past the view's 20 bytes, so the range is refused instead of being
  // clipped.
  EXPECT_EQ(zero_view_padding({{0, 18, 4}}, 20, MemoryLocation::kCpu, buffer.data(), -1).code(),
            absl::StatusCode::kOutOfRange);
}

TEST_F(RegistrationBackendTest, AStableDramViewRegistrationNeverCommits) {
  ArtifactRegistration r = request(24, kTensorIndex, /*stable=*/true);
  r.view = transposed_view(TransformPlacement::kClient);
  // The begin accepts the combination, but both ways to feed host memory are closed to views. The
  // commit then counts no bytes at all and refuses, so an abort or an expiry is what ends such a
  // registration.
  auto begun = backend_->begin_registration(r);
  ASSERT_TRUE(begun.ok()) << begun.status();
  EXPECT_EQ(backend_->ingest_chunk(begun->registration_id, 0, "x", 1).message(),
            "registration chunk ingestion is unavailable for view-enabled registrations");
  EXPECT_EQ(backend_->ingest_written_range(begun->registration_id, 0, 24).message(),
            "registration written-range ingestion is unavailable for view-enabled registrations");
  EXPECT_EQ(backend_->commit_registration(begun->registration_id).status().message(),
            "stable_dram ingestion missing: expected=24 acked=0 copied=0 inflight=0 prefix=0 "
            "ranges=0");
}

// A SERVER view of stable host memory has a view executor but no GPU buffer to write through:
// its view chunks are refused, none is counted.
TEST_F(RegistrationBackendTest, AStableDramServerViewRefusesItsViewChunks) {
  ArtifactRegistration r = request(24, kTensorIndex, /*stable=*/true);
  r.view = transposed_view(TransformPlacement::kServer);
  auto begun = backend_->begin_registration(r);
  ASSERT_TRUE(begun.ok()) << begun.status();
  const std::string bytes = bytes_of(24, 5);
  EXPECT_EQ(backend_->ingest_view_chunk(begun->registration_id, 0, bytes.data(), 24),
            absl::FailedPreconditionError("GPU pointer unavailable for view ingestion"));
  // The refused chunk must not be counted: if its 24 bytes were, the view would look complete
  // although nothing had been stored.
  auto received = backend_->view_bytes_received(begun->registration_id);
  ASSERT_TRUE(received.ok()) << received.status();
  EXPECT_EQ(*received, 0u);
  ASSERT_TRUE(backend_->abort_registration(begun->registration_id).ok());
}

// Every replica a registration makes carries the engine's chunk size and its pinned wait, which
// bounds how long the replica's staged copies wait for pinned memory.
TEST_F(RegistrationBackendTest, EveryRegistrationReplicaCarriesTheEngineReplicaSettings) {
  backend_ = make_backend(&publisher_, /*chunk_size_bytes=*/1 << 20,
                          /*pinned_allocation_timeout_ms=*/750);
  // Cleared so that the settings read below come from the begins of this test.
  made_configs_.clear();
  ArtifactRegistration on_host = request(64, kIndex64, /*stable=*/true);
  // Keeps the two kinds of registration apart by key, as elsewhere in these tests.
  on_host.registration_key = "mem_reg:1:4";
  for (const ArtifactRegistration& r : {request(64, kIndex64), on_host}) {
    SCOPED_TRACE(r.stable_dram ? "stable_dram" : "gpu");
    auto begun = backend_->begin_registration(r);
    ASSERT_TRUE(begun.ok()) << begun.status();
    ASSERT_FALSE(made_configs_.empty());
    EXPECT_EQ(made_configs_.back().uma_chunk_bytes, 1u << 20);
    // 750 ms as passed to make_backend; the replica must not fall back to another wait of its own.
    EXPECT_EQ(made_configs_.back().pinned_wait_ms, 750u);
    ASSERT_TRUE(backend_->abort_registration(begun->registration_id).ok());
  }
}

// A commit that failed after it released the host region closes the feeds for good: a chunk
// that came later would be copied into memory the arena may already have handed to another
// registration. The registration can still be aborted.
TEST_F(RegistrationBackendTest, ARolledBackCommitTakesNoMoreBytes) {
  auto begun = backend_->begin_registration(request(64, kIndex64, /*stable=*/true));
  ASSERT_TRUE(begun.ok()) << begun.status();
  const std::string id = begun->registration_id;
  const std::string bytes = bytes_of(64, 4);
  // Two halves complete the 64 bytes, so the commit gets past the coverage check and fails only at
  // the publisher, after the replica's memory has been given up.
  ASSERT_TRUE(backend_->ingest_chunk(id, 0, bytes.data(), 32).ok());
  ASSERT_TRUE(backend_->ingest_chunk(id, 32, bytes.data() + 32, 32).ok());
  publisher_.publish_status = absl::UnavailableError("global store down");
  ASSERT_EQ(backend_->commit_registration(id).status().code(), absl::StatusCode::kUnavailable);
  const absl::Status closed = absl::FailedPreconditionError(
      "registration no longer accepts bytes: it is being committed or aborted, or a failed "
      "commit released its memory");
  // Compare this with a commit refused for missing bytes, which reopens the feeds: what decides is
  // whether the memory was already released.
  EXPECT_EQ(backend_->ingest_chunk(id, 0, bytes.data(), 1), closed);
  // Only the code is compared. This registration was fed in chunks, so mixing in a written range
  // would be refused with that same code anyway.
  EXPECT_EQ(backend_->ingest_written_range(id, 0, 1).code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(backend_->abort_registration(id).ok());
}

TEST_F(RegistrationBackendTest, AnOverrideMustNameTheRegisteredBytes) {
  const std::string bytes = bytes_of(64, 9);
  ArtifactRegistration r = request(64, kIndex64);
  // The index part is right and the data part is not. The begin can check the form alone, so the
  // mismatch comes out at the commit, once the bytes have been hashed.
  r.artifact_id_override = "mi2:" + *common::compute_index_multihash(kIndex64, "") + ":bother";
  auto begun = backend_->begin_registration(r);
  ASSERT_TRUE(begun.ok()) << begun.status();
  ASSERT_TRUE(write_gpu(begun->registration_id, bytes).ok());
  absl::Status wrong = backend_->commit_registration(begun->registration_id).status();
  EXPECT_EQ(wrong.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(wrong.message(), "artifact_id_override does not match registered bytes");
  // The refused registration stays pending and is aborted before the next begin uses the same key.
  EXPECT_EQ(backend_->pending_count(), 1u);
  ASSERT_TRUE(backend_->abort_registration(begun->registration_id).ok());

  r.artifact_id_override = content_id(kIndex64, bytes);
  begun = backend_->begin_registration(r);
  ASSERT_TRUE(begun.ok());
  ASSERT_TRUE(write_gpu(begun->registration_id, bytes).ok());
  auto committed = backend_->commit_registration(begun->registration_id);
  ASSERT_TRUE(committed.ok()) << committed.status();
  EXPECT_EQ(committed->artifact_id, *r.artifact_id_override);
}

TEST_F(RegistrationBackendTest, BeginRefusesInItsCheckOrder) {
  // Starts from a valid 64-byte GPU request and breaks just the fields a row names, so the message
  // can be traced to them.
  auto with = [](auto change) {
    ArtifactRegistration r = request(64, kIndex64);
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    ArtifactRegistration request;
    absl::StatusCode code;
    std::string message;
  };
  // Rows with two faults show which check comes first: no_size also has a bad device, and the
  // device and staging rows ask for 1<<60 bytes, which the memory guard would refuse if it ran
  // earlier. In host_memory the headroom is a tenth of 68719476736 rounded down, 6871947673, and
  // the sum of the two is the 75591424409 required, more than the fixture's 64 GiB.
  const std::vector<Case> cases = {
      {"no_size", with([](auto& r) { r.total_size_bytes = 0; r.device_id = -1; }),
       absl::StatusCode::kInvalidArgument, "total_size_bytes must be > 0"},
      {"negative_device_before_guard",
       with([](auto& r) { r.device_id = -1; r.stable_dram = true; r.total_size_bytes = 1ull << 60; }),
       absl::StatusCode::kInvalidArgument, "device_id must be >= 0"},
      {"gpu_staging",
       with([](auto& r) { r.stable_dram = true; r.stage_on_gpu = true; r.total_size_bytes = 1ull << 60; }),
       absl::StatusCode::kInvalidArgument,
       "stable_dram.stage_on_gpu is disabled: whole-replica GPU staging must not be used; use "
       "stage_on_gpu=false"},
      {"host_memory", with([](auto& r) { r.stable_dram = true; r.total_size_bytes = 64ull << 30; }),
       absl::StatusCode::kResourceExhausted,
       "insufficient available host memory for stable registration begin: "
       "available_bytes=68719476736, required_bytes=75591424409 (artifact_bytes=68719476736, "
       "reusable_stable_bytes=0, allocation_bytes=68719476736, headroom_bytes=6871947673). "
       "rejecting begin to avoid daemon OOM"},
      {"schema", with([](auto& r) { r.schema_version = "V3"; }),
       absl::StatusCode::kInvalidArgument,
       "Unsupported ArtifactRegistration.schema_version='V3'; expected 'v3'"},
      {"no_index", with([](auto& r) { r.tensor_index_data.reset(); }),
       absl::StatusCode::kInvalidArgument, "tensor index key or data must be provided"},
      // A tensor is what its index entry says: [10, 10] float32 in 300 bytes is refused before
      // any memory is set up for it.
      {"tensor_past_its_bytes",
       with([](auto& r) {
         // Large enough for the tensor's real extent, 10 times 10 times 4 bytes, or 400. The entry
         // itself claims only 300, so the fault lies in the entry and not in the total.
         r.total_size_bytes = 400;
         r.tensor_index_data = R"({"w":[0,300,[10,10],[10,1],"torch.float32",0]})";
       }),
       absl::StatusCode::kInvalidArgument,
       "tensor_index entry 'w': shape [10, 10] with stride [10, 1] of torch.float32 at storage "
       "offset 0 reaches past its size of 300 bytes"},
      {"override_and_cgid",
       with([](auto& r) { r.artifact_id_override = "mi2:a:b"; r.client_artifact_id = "cgid:abc"; }),
       absl::StatusCode::kInvalidArgument,
       "artifact_id_override cannot be set when client_artifact_id is provided"},
      {"override_empty", with([](auto& r) { r.artifact_id_override = ""; }),
       absl::StatusCode::kInvalidArgument, "artifact_id_override must be non-empty when provided"},
      {"override_prefix_only", with([](auto& r) { r.artifact_id_override = "mi2:"; }),
       absl::StatusCode::kInvalidArgument,
       "artifact_id_override must be of form mi2:<index_multihash>:<data_multihash>"},
      {"override_no_data", with([](auto& r) { r.artifact_id_override = "mi2:abc:"; }),
       absl::StatusCode::kInvalidArgument,
       "artifact_id_override must include index and data multihash components"},
      {"view_without_inline_index",
       with([](auto& r) { r.tensor_index_key = std::string(64, 'a'); r.tensor_index_data.reset();
                          r.view = transposed_view(TransformPlacement::kClient); }),
       absl::StatusCode::kInvalidArgument, "view registration requires inline canonical index data"},
      {"view_checks",
       with([](auto& r) { r.tensor_index_data = kTensorIndex;
                          // The total stays at 64 bytes while the tensor covers 24, so a canonical
                          // view of it leaves 40 bytes uncovered.
                          r.view = transposed_view(TransformPlacement::kClient); }),
       absl::StatusCode::kInvalidArgument,
       "canonical view registration must fully cover canonical bytes; use "
       "registration_kind=PIECE for partial"},
      {"piece_without_cgid",
       with([](auto& r) {
         r.tensor_index_data = R"({"a":[0,24,[2,3],[3,1],"torch.float32",0],)"
                               R"("b":[24,8,[2],[1],"torch.float32",0]})";
         // A well-formed piece in every respect but the client id, which isolates that check.
         r.total_size_bytes = 8;
         r.view = transposed_view(TransformPlacement::kClient);
         r.view->spec.tensors = {{"b", {}}};
         r.view->spec.tensor_names = {"b"};
         r.view->registration_kind = ViewRegistrationKind::kPiece;
         r.view->canonical_size_bytes = 32;
       }),
       absl::StatusCode::kInvalidArgument, "piece registration requires client_artifact_id (cgid)"},
      // The buffer is the piece's: one larger than the view would be fed and hashed past it.
      {"piece_larger_than_its_view",
       with([](auto& r) {
         r.tensor_index_data = R"({"a":[0,24,[2,3],[3,1],"torch.float32",0],)"
                               R"("b":[24,8,[2],[1],"torch.float32",0]})";
         // Twice the 8 bytes of tensor b, the only tensor in the view.
         r.total_size_bytes = 16;
         r.client_artifact_id = "cgid:piece-b";
         r.view = transposed_view(TransformPlacement::kClient);
         r.view->spec.tensors = {{"b", {}}};
         r.view->spec.tensor_names = {"b"};
         r.view->registration_kind = ViewRegistrationKind::kPiece;
         r.view->canonical_size_bytes = 32;
       }),
       absl::StatusCode::kInvalidArgument,
       "piece registration total_size_bytes must equal view_size_bytes"},
      {"server_transpose_without_gpu",
       with([](auto& r) { r.total_size_bytes = 24; r.tensor_index_data = kTensorIndex;
                          // No simulated GPU has this number, so the transpose support the server
                          // needs cannot be established. The message therefore carries the reason
                          // in brackets.
                          r.device_id = 7; r.view = transposed_view(TransformPlacement::kServer); }),
       absl::StatusCode::kFailedPrecondition,
       "SERVER placement for view registration requires GPU transpose support on device 7; retry "
       "with placement=CLIENT (GPU device 7 not found)"},
  };
  // The requests go to one backend in turn, so a refusal that left something behind would disturb
  // the rows after it or the two counts at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status s = backend_->begin_registration(c.request).status();
    EXPECT_EQ(s.code(), c.code) << s;
    EXPECT_EQ(s.message(), c.message);
  }
  // A coalesced buffer larger than the GPU's free memory, with nothing to evict for it.
  const uint64_t free = devices_.query_free_memory(0).value();
  absl::Status s = backend_->begin_registration(with([&](auto& r) {
                                                  r.total_size_bytes = free + 1;
                                                })).status();
  EXPECT_EQ(s.code(), absl::StatusCode::kResourceExhausted) << s;
  EXPECT_TRUE(absl::StartsWith(s.message(), absl::StrCat("Insufficient GPU memory available. "
                                                         "Requested: ", free + 1,
                                                         " bytes, Free: ", free, ". ")))
      << s;
  // A refused begin leaves neither a pending registration nor a replica in the registry, whichever
  // check stopped it.
  EXPECT_EQ(backend_->pending_count(), 0u);
  EXPECT_TRUE(registry_.list_by_last_access().empty());
}

// Races an abort against four threads that feed the same registration. The abort may fall before,
// between or after the chunks, so the test checks what must hold for each order. Host memory must
// not be given back while a copy into it is still running.
TEST_F(RegistrationBackendTest, AbortWaitsForChunkCopiesInFlight) {
  constexpr uint64_t kTotal = 8ull << 20;
  const std::string index = R"({"w":[0,8388608,[8388608],[1],"torch.uint8",0]})";
  const std::string bytes = bytes_of(kTotal, 2);
  // Several rounds, since the interleaving differs from run to run and a single one could easily
  // miss the overlap.
  for (int round = 0; round < 5; ++round) {
    auto begun = backend_->begin_registration(request(kTotal, index, /*stable=*/true));
    ASSERT_TRUE(begun.ok()) << begun.status();
    std::vector<std::thread> feeders;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; ++t) {
      feeders.emplace_back([&, t] {
        // Each thread has its own quarter of 2 MiB and feeds it in two chunks of 1 MiB: thread 1
        // covers [2 MiB, 4 MiB). The ranges do not overlap, so a refusal can only come from the
        // abort.
        for (uint64_t at = t * (kTotal / 4); at < (t + 1) * (kTotal / 4); at += 1 << 20) {
          absl::Status s =
              backend_->ingest_chunk(begun->registration_id, at, bytes.data() + at, 1 << 20);
          if (s.ok()) {
            ++accepted;
          } else {
            // A late chunk finds either no registration any more or one that has closed its feeds,
            // depending on how far the abort has got. Another code would be a failure.
            EXPECT_TRUE(absl::IsNotFound(s) || absl::IsFailedPrecondition(s)) << s;
          }
        }
      });
    }
    // Called while the feeders may still be running, and it must succeed all the same. The threads
    // are joined afterwards, so the bytes and the id they refer to outlive them.
    ASSERT_TRUE(backend_->abort_registration(begun->registration_id).ok());
    for (std::thread& t : feeders) t.join();
    // Four threads with two chunks each make 8 at most. No lower bound is possible, since the
    // abort may win against all of them.
    EXPECT_LE(accepted.load(), 8);
  }
  EXPECT_EQ(backend_->pending_count(), 0u);
}

}  // namespace
}  // namespace marrowgate::store::runtime::metadata
