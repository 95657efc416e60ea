// Two daemons in one process, A and B, each a DaemonApp over its own store engine (simulated GPU
// backend, a communicator on 127.0.0.1) with one capability key, finding each other through one
// global store. A hands B bodies by reference; B resolves them through A's RouteAuthorityStage
// and reads them with A's chunk calls or over the communicator.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "core/common/status_macros.h"
#include "core/common/testing/address_sanitizer.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "daemon/app/daemon_app.h"
#include "daemon/app/store_engine_adapter.h"
#include "daemon/service/api/service_wiring.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/testing/body_engine.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using testing::BodyEngine;
using testing::pattern_bytes;
using testing::sha256_hex;
using Broker = PayloadTransportBroker;
constexpr PayloadRefDirection kGet = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET;
constexpr PayloadRefDirection kPut = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_PUT;
constexpr uint64_t kMiB = 1 << 20;

// This process's resident set in bytes, from /proc/self/status.
uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::vector<std::string> parts = absl::StrSplit(line, ' ', absl::SkipEmpty());
    uint64_t kib = 0;
    // The kernel counts this figure in units of 1024 bytes, so a line with 2048 gives 2097152.
    if (parts.size() >= 2 && absl::SimpleAtoi(parts[1], &kib)) return kib * 1024;
  }
  // Zero means that no figure was found; the memory test asserts that its first reading is above
  // zero before it relies on the difference.
  return 0;
}

// One daemon: its engine (with its communicator), its application and its kernel.
class Daemon {
 public:
  // Builds and starts the daemon. A constructor cannot use the ASSERT macros, which return a
  // value-less result, so a failed create is recorded with EXPECT and leaves app_ null, which the
  // destructor checks for.
  Daemon(const std::string& id, std::shared_ptr<store::components::IGlobalStoreClient> store) {
    DaemonApp::Options options;
    options.store_engine = engine_.shared();
    // Port 0 lets the system choose a free port, so both daemons can listen in one process;
    // worker() later publishes the port that was bound.
    options.grpc.listen_addr = "127.0.0.1:0";
    options.global_store_client = std::move(store);
    DaemonOptions& d = options.daemon_options;
    d.daemon_id = id;
    d.import_root = store::loader::testing::make_test_dir("payload-daemons-" + id) / "import";
    d.cpu_shared_memory_enabled = false;
    // Both daemons get the same key and version, so B can check a token that A signed.
    d.capability_key_active = {1, "one-key-for-both"};
    // The hook takes the place of the default kernel construction so that the test can keep the
    // seams and a pointer to the kernel. It captures `this`, so a Daemon must stay at its address;
    // the fixture holds each one through a unique_ptr.
    options.make_kernel =
        [this](
            std::shared_ptr<store::StoreEngine> engine, const DaemonOptions& settled,
            std::shared_ptr<common::AsyncRuntime> runtime,
            std::shared_ptr<store::components::IGlobalStoreClient> client,
            const std::optional<WorkerLifecycleManager::Options>&) -> absl::StatusOr<KernelParts> {
      // Kept in a member because the serving parts are given a raw pointer to service_store, which
      // has to outlive them.
      seams_ = make_store_engine_seams(std::move(engine));
      absl::StatusOr<KernelParts> parts = make_serving_parts(
          seams_.kernel_store, seams_.service_store.get(), settled, std::move(runtime),
          std::move(client), nullptr, EngineSizes{1 << 20, testing::kBodyChunk, 4096});
      // A borrowed pointer: the returned parts own the kernel, so it is usable only while the
      // application lives.
      if (parts.ok()) kernel_ = static_cast<DaemonKernel*>(parts->kernel.get());
      return parts;
    };
    absl::StatusOr<std::unique_ptr<DaemonApp>> app = DaemonApp::create(std::move(options));
    EXPECT_TRUE(app.ok()) << app.status();
    if (!app.ok()) return;
    app_ = *std::move(app);
    EXPECT_TRUE(app_->start().ok());
  }
  ~Daemon() {
    // Shutdown comes first, with 30 seconds for running work to end, while the kernel, the seams
    // and the engine are all still there.
    if (app_ != nullptr) {
      EXPECT_TRUE(app_->shutdown(absl::Now() + absl::Seconds(30)).ok());
    }
    // The application goes before the seams its kernel points into. The engine goes last of all,
    // as the first member declared is the last destroyed.
    app_.reset();
    seams_ = {};
  }

  Broker& broker() { return *kernel_->payload_broker(); }
  WorkerDirectoryCache* directory() { return kernel_->worker_directory(); }
  BodyEngine& engine() { return engine_; }
  store::components::ActiveWorkerRecord worker(const std::string& id) const {
    store::components::ActiveWorkerRecord w;
    w.daemon_id = id;
    w.worker_id = "w-" + id;
    w.node_id = "node-" + id;
    w.node_address = "127.0.0.1";
    // Read from the running application because the configured port was 0; the record would
    // otherwise send peers to no usable address.
    w.grpc_port = static_cast<uint32_t>(app_->bound_port());
    w.p2p_port = engine_.communicator_port();
    w.accepting_new_requests = true;
    return w;
  }

 private:
  BodyEngine engine_;
  StoreEngineSeams seams_;
  DaemonKernel* kernel_ = nullptr;
  std::unique_ptr<DaemonApp> app_;
};

// Owns the two daemons and the fake global store they share. The store's worker list is how each
// daemon learns the other's address, so a test needs no direct link between them.
class PayloadDaemonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
    a_ = std::make_unique<Daemon>("daemon-a", store_);
    b_ = std::make_unique<Daemon>("daemon-b", store_);
    // Listed only after both daemons are up, since the records carry ports that are chosen at
    // startup.
    store_->set_listed_workers(std::vector<store::components::ActiveWorkerRecord>{
        a_->worker("daemon-a"), b_->worker("daemon-b")});
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
  }

  // B opens A's payload_ref and reads it whole.
  absl::StatusOr<std::string> read_on_b(const std::string& token, const std::string& artifact_id,
                                        PayloadRefDirection direction,
                                        const std::string& operation_id = "op-1") {
    // The request names B as the reader. The operation id has to be the one the ref was issued
    // with, so callers that issue under another id, such as op-2 for the PUT body, pass it
    // explicitly.
    const Broker::ResolveRequest request{artifact_id, absl::Now(),
                                         absl::Now() + absl::Seconds(30), "daemon-b",
                                         operation_id};
    absl::StatusOr<Broker::OpenedPayloadRefLoader> opened =
        b_->broker().open_payload_ref_loader(b_->directory(), direction, token, request);
    if (!opened.ok()) return opened.status();
    // Both daemons share a process, so this shows that the body really came by the remote path and
    // not from B's own broker.
    EXPECT_TRUE(opened->remote);
    // The loader is initialized before a source is opened from it; an error in either step goes
    // back to the test as a status.
    MG_RETURN_IF_ERROR(opened->loader->initialize());
    MG_ASSIGN_OR_RETURN(std::unique_ptr<store::loader::SeekableSource> source,
                        opened->loader->open_source());
    // The 16 MiB argument does not limit the body: the body of 64 MiB and one byte comes back
    // whole through this call.
    return read_source_fully(*source, 16 * kMiB);
  }

  std::shared_ptr<store::components::testing::FakeGlobalStoreClient> store_;
  std::unique_ptr<Daemon> a_;
  std::unique_ptr<Daemon> b_;
};

TEST_F(PayloadDaemonsTest, BResolvesAndReadsWhatAHandsItByReference) {
  ASSERT_NE(a_->directory(), nullptr);
  // Inline GET refs of several sizes, the last one past the 64 MiB message limit.
  const uint64_t sizes[] = {1, kMiB, 3 * kMiB + kMiB / 2, 64 * kMiB + 1};
  for (uint64_t n : sizes) {
    SCOPED_TRACE(n);
    // The size doubles as the pattern's seed, so each round has its own content and bytes left
    // over from an earlier round would not match.
    auto bytes = std::make_shared<const std::string>(pattern_bytes(n, static_cast<uint32_t>(n)));
    absl::StatusOr<std::string> token = a_->broker().issue_payload_ref(
        "artifact-" + std::to_string(n), bytes, kGet, "op-1", absl::InfiniteFuture());
    ASSERT_TRUE(token.ok()) << token.status();
    absl::StatusOr<std::string> read = read_on_b(*token, "artifact-" + std::to_string(n), kGet);
    ASSERT_TRUE(read.ok()) << read.status();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, here
    // up to 64 MiB each.
    EXPECT_TRUE(*read == *bytes);
  }

  // A live PUT ref on a host body.
  const std::string content = pattern_bytes(5 * kMiB + 3, 11);
  // Unlike the refs above, which hold a string given to the broker, this one stands on a replica
  // in A's engine. The three extra bytes make the size no multiple of a MiB, so the tail is
  // covered too.
  absl::StatusOr<BodyHandle> body =
      BodyHandle::create(a_->engine().get(), a_->engine().add_replica("body-put", content));
  ASSERT_TRUE(body.ok()) << body.status();
  // The size and digest are taken from the same content that was stored in the replica; the
  // descriptor describes the body the ref is issued on.
  const BodyDescriptor descriptor{"body-put", "l", content.size(), "sha256", sha256_hex(content),
                                  1};
  absl::StatusOr<std::string> live = a_->broker().issue_payload_ref(
      "body-put", *body, descriptor, std::nullopt, 0, kPut, "op-2", absl::InfiniteFuture());
  ASSERT_TRUE(live.ok()) << live.status();
  absl::StatusOr<std::string> read = read_on_b(*live, "body-put", kPut, "op-2");
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_TRUE(*read == content);

  // Released on A: B is told the ref is gone and serves on.
  ASSERT_TRUE(a_->broker().release_payload_ref(*live).ok());
  // The token has no expiry and was read just before, so this refusal comes from the release
  // alone. The batch read that follows shows that B still works after it.
  EXPECT_EQ(read_on_b(*live, "body-put", kPut, "op-2").status().message(),
            "payload_ref is no longer valid");

  // A batch ref read through open_batch_payload_ref.
  v2::BatchPayloadManifest manifest;
  // The entries cover [0, 1000) and [1000, 2000), so they fill the total of 2000 with no gap or
  // overlap.
  for (int i = 0; i < 2; ++i) {
    v2::BatchPayloadEntry* e = manifest.add_entries();
    e->set_artifact_id("packed-" + std::to_string(i));
    e->set_offset(i * 1000);
    e->set_length(1000);
  }
  manifest.set_total_size(2000);
  auto packed = std::make_shared<const std::string>(pattern_bytes(2000, 12));
  // The last argument names the consumer, the same id that B gives as its own when it opens the
  // ref.
  absl::StatusOr<std::string> batch = a_->broker().issue_batch_payload_ref(
      manifest, packed, kGet, "op-3", absl::InfiniteFuture(), "daemon-b");
  ASSERT_TRUE(batch.ok()) << batch.status();
  absl::StatusOr<Broker::OpenedBatchPayloadRef> opened = b_->broker().open_batch_payload_ref(
      b_->directory(), absl::Now(), kGet, absl::Now() + absl::Seconds(30), "daemon-b", *batch,
      "op-3");
  ASSERT_TRUE(opened.ok()) << opened.status();
  EXPECT_TRUE(opened->remote);
  EXPECT_TRUE(*opened->payload == *packed);
}

// Runs four kinds of export for two consumers, eight pulls in all. Every export describes the same
// logical bytes through one manifest, so each result can be compared with the same slab.
TEST_F(PayloadDaemonsTest, BPullsEveryCommunicatorExportOfA) {
  const std::string first = pattern_bytes(3 * kMiB, 21);
  const std::string second = pattern_bytes(kMiB + 7, 22);
  v2::BatchPayloadManifest manifest;
  uint64_t offset = 0;
  // The running offset puts the first part at 0 and the second at 3145728, and ends at 4194311,
  // which becomes the manifest's total.
  for (const std::string* part : {&first, &second}) {
    v2::BatchPayloadEntry* e = manifest.add_entries();
    e->set_artifact_id("part-" + std::to_string(offset));
    e->set_offset(offset);
    e->set_length(part->size());
    offset += part->size();
  }
  manifest.set_total_size(offset);
  auto slab = std::make_shared<const std::string>(first + second);
  // Separate allocations from the slab and from each other, so the segmented exports have to
  // gather the body from two addresses.
  auto held_first = std::make_shared<const std::string>(first);
  auto held_second = std::make_shared<const std::string>(second);

  std::shared_ptr<store::components::CommunicationManager> manager =
      a_->engine().engine().communication_manager();
  // Registers the string's own buffer by address, so the string must neither change nor go while
  // the registration stands. The lambda returns a value and so cannot ASSERT; a failure is
  // recorded and an empty registration returned.
  auto registered = [&](const std::shared_ptr<const std::string>& bytes) {
    absl::StatusOr<store::components::CommunicationManager::BufferRegistration> r =
        manager->register_buffers({reinterpret_cast<uint64_t>(bytes->data())}, {bytes->size()},
                                  -1);
    EXPECT_TRUE(r.ok()) << r.status();
    auto out = r.ok() ? *r : store::components::CommunicationManager::BufferRegistration();
    // The same number is given as the first member of each source below, so the two have to be
    // changed together.
    out.location_kind = 3;
    return out;
  };
  const std::vector<Broker::SegmentedCommunicatorSource> sources = {
      {3, registered(held_first), held_first}, {3, registered(held_second), held_second}};
  // The owners withdraw their registrations before their bodies go, as a body's export does: the
  // withdrawal waits for a lane of A still sending from them.
  absl::Cleanup withdrawn = [&] {
    // The cleanup is declared after the manager, the held strings and the sources, so it runs
    // before any of them is destroyed, also when an ASSERT leaves the test early.
    for (const Broker::SegmentedCommunicatorSource& source : sources) {
      for (const std::string& key : source.export_registration->keys) {
        EXPECT_TRUE(manager->communicator()->unregister_tensor(key).ok());
      }
    }
  };
  // Describes one string as a memory region. Both variants keep the bytes alive through
  // keep_alive; only the stable one also names a holder for its backing, and that difference is
  // what the last two cases exercise.
  auto region = [](const std::shared_ptr<const std::string>& bytes, bool stable) {
    Broker::SegmentedRegionSource s;
    s.data_address = reinterpret_cast<uint64_t>(bytes->data());
    s.length = bytes->size();
    s.has_stable_backing = stable;
    s.stable_backing_holder = stable ? bytes : nullptr;
    s.keep_alive = bytes;
    return s;
  };
  const std::vector<Broker::SegmentedRegionSource> plain = {region(held_first, false),
                                                           region(held_second, false)};
  const std::vector<Broker::SegmentedRegionSource> stable = {region(held_first, true),
                                                            region(held_second, true)};

  struct Case {
    const char* name;
    // Takes the consumer as an argument because an export is made for one named reader, so each
    // round needs a fresh one.
    std::function<absl::StatusOr<Broker::CommunicatorExport>(const std::string& consumer)> make;
  };
  Broker& a = a_->broker();
  // With no expiry, an export ends by the explicit release in the loop and not by the time a slow
  // run takes.
  const absl::Time never = absl::InfiniteFuture();
  const Case cases[] = {
      {"staged_slab",
       [&](const std::string& c) {
         return a.export_staged_slab_for_pull(manifest, slab, kGet, "op-1", never, c);
       }},
      {"segmented_source",
       [&](const std::string& c) {
         return a.export_segmented_source_for_pull(manifest, sources.data(), sources.size(), kGet,
                                                   "op-1", never, c);
       }},
      {"segmented_region_source",
       [&](const std::string& c) {
         return a.export_segmented_region_source_for_pull(manifest, plain.data(), plain.size(),
                                                          kGet, "op-1", never, c);
       }},
      {"segmented_region_source_stable_backed",
       [&](const std::string& c) {
         return a.export_segmented_region_source_for_pull(manifest, stable.data(), stable.size(),
                                                          kGet, "op-1", never, c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same export is read once by B, over the communicator, and once by A itself, which has to
    // take the local path.
    for (const std::string consumer : {"daemon-b", "daemon-a"}) {
      SCOPED_TRACE(consumer);
      absl::StatusOr<Broker::CommunicatorExport> exported = c.make(consumer);
      ASSERT_TRUE(exported.ok()) << exported.status();
      v2::BatchPayloadTransport transport;
      // The transport message is put together here from the export's claims, its manifest and its
      // communicator source, in place of the service that would send it to the reader.
      transport.set_transport_id(exported->claims.transport_id);
      *transport.mutable_manifest() = manifest;
      // The producer's host comes from the worker directory.
      *transport.mutable_communicator_source() = a.communicator_source_of(*exported, "");
      Daemon& reader = consumer == "daemon-b" ? *b_ : *a_;
      Broker::OpenBatchTransportRequest request;
      request.deadline = absl::Now() + absl::Seconds(30);
      request.own_daemon_id = consumer;
      request.expected_direction = kGet;
      request.operation_id = "op-1";
      absl::StatusOr<Broker::OpenedBatchTransport> opened =
          reader.broker().open_batch_communicator_source(reader.directory(), absl::Now(),
                                                         transport, request);
      ASSERT_TRUE(opened.ok()) << opened.status();
      // Tells the two paths apart: equal bytes alone would not show whether A had gone through the
      // remote path to read its own export.
      EXPECT_EQ(opened->remote, consumer == "daemon-b");
      absl::StatusOr<std::string> bytes = read_source_fully(*opened->source, 4 * kMiB);
      ASSERT_TRUE(bytes.ok()) << bytes.status();
      EXPECT_TRUE(*bytes == *slab);
      // The reader lets go of its source before the ref is released, and both happen before the
      // next export, so no round depends on what an earlier one left open.
      opened->source.reset();
      ASSERT_TRUE(a.release_batch_payload_ref(exported->batch_payload_ref).ok());
    }
  }
}

TEST_F(PayloadDaemonsTest, AThousandGetRefsOfOneBodyHoldNoCopyOfIt) {
  const uint64_t size = 64 * kMiB;
  std::string content = pattern_bytes(size, 31);
  absl::StatusOr<BodyHandle> body =
      BodyHandle::create(a_->engine().get(), a_->engine().add_replica("big-body", content));
  ASSERT_TRUE(body.ok()) << body.status();
  const BodyDescriptor descriptor{"big-body", "l", size, "sha256", sha256_hex(content), 1};
  // One MiB is enough for the later comparison and keeps a second full body out of the baseline.
  const std::string head = content.substr(0, kMiB);
  // Swapping with an empty string gives the 64 MiB buffer up, where clear() would keep its
  // capacity and count it in the baseline.
  std::string().swap(content);
  const uint64_t before = resident_bytes();
  ASSERT_GT(before, 0u);

  std::vector<std::string> tokens;
  // A copy per ref would need 1000 times 64 MiB, about 62.5 GiB, so any such copying would stand
  // out far beyond the bound below.
  for (int i = 0; i < 1000; ++i) {
    absl::StatusOr<std::string> token = a_->broker().issue_payload_ref(
        "big-body", *body, descriptor, std::nullopt, 0, kGet, "", absl::InfiniteFuture());
    ASSERT_TRUE(token.ok()) << token.status();
    tokens.push_back(*std::move(token));
  }
  // One of them read on B, its first MiB compared; B's buffer is gone before the measure.
  {
    absl::StatusOr<std::string> read = read_on_b(tokens[500], "big-body", kGet, "");
    ASSERT_TRUE(read.ok()) << read.status();
    // Asserted first, so the prefix comparison runs on a body of the full length.
    ASSERT_EQ(read->size(), size);
    EXPECT_TRUE(read->compare(0, kMiB, head) == 0);
  }
  const uint64_t after = resident_bytes();
  if (!common::testing::kAddressSanitizer) {  // its quarantine keeps B's freed buffer resident
    // The margin is 128 MiB, two bodies, for memory the process keeps after B's read and for the
    // tokens themselves. It is far below what a copy per ref would take.
    EXPECT_LT(after, before + 2 * size) << "before " << before << " after " << after;
  }
}

}  // namespace
}  // namespace marrowgate::daemon
