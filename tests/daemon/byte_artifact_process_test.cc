// Byte artifacts between two daemons and a client process: both daemons are shard homes by the
// scripted global store's leases, so that each homes some of the shards. This process is the
// client: it registers daemon-made host regions, maps them through the local handle socket, puts
// bodies from one through A, and gets them back into others through B and through A, and into
// its memory on B's simulated GPU.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/cuda/cuda_backend.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/client_process.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.grpc.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing {
namespace {

namespace v2 = marrowgate::daemon::v2;

constexpr uint32_t kByteArtifactShards = 16;
constexpr uint64_t kByteInlineThreshold = 4096;
const std::string kByteArtifactSecret = "byte-artifact-process-key-0123456789";

constexpr absl::Duration kByteCallTimeout = absl::Seconds(60);

std::string body_digest_hex(const std::string& bytes) {
  std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  return common::to_lower_hex(digest.data(), digest.size());
}

// One body the client puts: where it lies in the source region and how it is verified.
struct Body {
  std::string id;
  std::string bytes;
  bool strict = false;
  bool inline_item = false;  // sent inside the request, not from the region
  uint64_t offset = 0;       // in the source region (region items)
};

// The sum of `field` over the log lines of `event`. Only for what no reply or status of the
// daemon carries (the form a body travelled in): a figure a reply carries is read from the reply.
uint64_t sum_field(const std::string& log, const std::string& event, const std::string& field) {
  uint64_t sum = 0;
  for (absl::string_view line : absl::StrSplit(log, '\n')) {
    if (!absl::StrContains(line, absl::StrCat(event, " "))) continue;
    for (absl::string_view word : absl::StrSplit(line, ' ')) {
      uint64_t value = 0;
      if (absl::ConsumePrefix(&word, absl::StrCat(field, "=")) && absl::SimpleAtoi(word, &value)) {
        sum += value;
      }
    }
  }
  return sum;
}

v2::TargetLayout layout_over(const v2::RegionRef& region, uint64_t size,
                             const std::vector<std::pair<const Body*, uint64_t>>& placed) {
  std::vector<PlacedRange> ranges;
  for (const auto& [body, at] : placed) ranges.push_back({body->id, at, body->bytes.size()});
  return host_region_layout(region, size, ranges);
}

class ByteArtifactProcessTest : public ::testing::Test {
 protected:
  // Both daemons over one scripted store, both shard-home eligible; `communicator` off makes
  // every batch transport a gRPC chunk ref. Bodies past 1 MiB travel by payload reference.
  void start(bool communicator) {
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    a_ = start_daemon("daemon-a", communicator);
    ASSERT_NE(a_, nullptr);
    b_ = start_daemon("daemon-b", communicator);
    ASSERT_NE(b_, nullptr);
    // Neither routes a shard before both are listed as eligible homes.
    ASSERT_TRUE(store_->wait_for_calls("RegisterWorker", 2, absl::Seconds(30)));
    a_stub_ = v2::StoreDaemonService::NewStub(a_->channel());
    b_stub_ = v2::StoreDaemonService::NewStub(b_->channel());
  }
  void TearDown() override {
    a_stub_.reset();
    b_stub_.reset();
    for (TestDaemon* d : {b_.get(), a_.get()}) {
      if (d != nullptr) {
        EXPECT_EQ(d->stop(), 0) << d->process().all();
      }
    }
  }

  std::unique_ptr<TestDaemon> start_daemon(const std::string& id, bool communicator) {
    TestDaemon::Setup setup;
    setup.name = absl::StrCat("byte_artifacts_", id);
    setup.global_store_address = store_->address();
    setup.capability_secret = kByteArtifactSecret;
    setup.daemon_id = id;
    setup.shard_home_eligible = true;
    setup.section_lines["byte_artifact_routing"] =
        absl::StrCat("  shard_count: ", kByteArtifactShards,
                     "\n  inline_payload_threshold_bytes: ", kByteInlineThreshold,
                     "\n  payload_transport:\n    max_batch_payload_bytes: 1048576\n"
                     "    communicator_source_enabled: ",
                     communicator ? "true" : "false", "\n");
    setup.section_lines["engine"] = "  memory_tiers: {stable_bytes: 64MB}\n";
    // The homes' answers are read from their per-shard lines, written at verbose level 1, and
    // the put summaries from verbose level 2.
    setup.section_lines["observability"] = "  logging: {level: info, vlog_level: 2}\n";
    // A peer pulls the exports of a put or a get from the host a daemon registered (its first
    // address, not the loopback): the communicator listens on every address.
    setup.edit = [](std::string config) {
      return absl::StrReplaceAll(
          config, {{"  p2p_listen: {host: 127.0.0.1,", "  p2p_listen: {host: 0.0.0.0,"}});
    };
    auto started = TestDaemon::start(std::move(setup));
    EXPECT_TRUE(started.ok()) << started.status();
    return started.ok() ? *std::move(started) : nullptr;
  }

  // `small` bodies of a few bytes to a few pages and `large` of 2 MiB and some, every other one
  // strict, and `inline_items` inline ones; region items packed into one source region at A.
  void make_bodies(int small, int large, int inline_items) {
    std::mt19937_64 random(7);
    auto bytes_of = [&](uint64_t size) {
      std::string out(size, '\0');
      for (char& c : out) c = static_cast<char>(random());
      return out;
    };
    uint64_t at = 0;
    for (int n = 0; n < small + large + inline_items; ++n) {
      Body body;
      const bool is_large = n >= small && n < small + large;
      body.inline_item = n >= small + large;
      const uint64_t size = is_large ? (2 << 20) + 4097 * (n - small) : 64 + (random() % 6000);
      body.id = absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~body-", n);
      body.bytes = bytes_of(size);
      body.strict = n % 2 == 0;
      if (!body.inline_item) {
        body.offset = at;
        at += (size + 63) / 64 * 64;
      }
      bodies_.push_back(std::move(body));
    }
    region_bytes_ = at;
  }

  v2::BatchPutIfAbsentFromRegionItem put_item(const Body& body) const {
    v2::BatchPutIfAbsentFromRegionItem item;
    item.mutable_selection()->set_artifact_id(body.id);
    v2::PutIfAbsentInvariant* invariant = item.mutable_invariant();
    invariant->set_layout_id("layout");
    invariant->set_byte_length(body.bytes.size());
    if (body.strict) {
      invariant->set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256);
      invariant->set_payload_digest_alg("sha256");
      invariant->set_payload_digest_hex(body_digest_hex(body.bytes));
    } else {
      invariant->set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY);
    }
    if (body.inline_item) item.set_inline_payload(body.bytes);
    return item;
  }

  // A put of every body from `source` through `stub`.
  v2::BatchPutIfAbsentFromRegionRequest put_request(const MappedHostRegion& source) const {
    v2::BatchPutIfAbsentFromRegionRequest request;
    std::vector<std::pair<const Body*, uint64_t>> placed;
    for (const Body& body : bodies_) {
      *request.add_items() = put_item(body);
      if (!body.inline_item) placed.emplace_back(&body, body.offset);
    }
    *request.mutable_source_layout() = layout_over(source.region(), source.size(), placed);
    request.set_pid(getpid());
    request.set_ttl_ms(600000);
    request.set_operation_id("put-op");
    return request;
  }

  // A get of every body into `target` at the same offsets as in the source (inline bodies after
  // them), each offset with a slot token.
  v2::BatchGetIntoRegionRequest get_request(const MappedHostRegion& target,
                                            std::map<std::string, uint64_t>* at) const {
    v2::BatchGetIntoRegionRequest request;
    std::vector<std::pair<const Body*, uint64_t>> placed;
    uint64_t next = region_bytes_;
    for (const Body& body : bodies_) {
      request.add_selections()->set_artifact_id(body.id);
      uint64_t offset = body.offset;
      if (body.inline_item) {
        offset = next;
        next += (body.bytes.size() + 63) / 64 * 64;
      }
      placed.emplace_back(&body, offset);
      (*at)[body.id] = offset;
    }
    *request.mutable_target_layout() = layout_over(target.region(), target.size(), placed);
    for (int n = 0; n < request.target_layout().offsets_size(); ++n) {
      request.mutable_target_layout()->mutable_offsets(n)->set_slot_index(n);
      request.mutable_target_layout()->mutable_offsets(n)->set_slot_generation(9);
    }
    request.set_pid(getpid());
    request.set_operation_id("get-op");
    return request;
  }

  // A get of every body through `stub` into a fresh region registered at `daemon`: every body
  // byte-exact with its slot token, nothing written between them.
  void get_every_body(v2::StoreDaemonService::Stub& stub, TestDaemon& daemon) {
    auto target = MappedHostRegion::create(stub, daemon.local_handle_socket(), region_size());
    ASSERT_NE(target, nullptr);
    std::memset(target->bytes(), 0x5a, target->size());
    std::map<std::string, uint64_t> at;
    const v2::BatchGetIntoRegionRequest request = get_request(*target, &at);
    v2::BatchGetIntoRegionResponse response;
    grpc::Status status =
        stub.BatchGetIntoRegion(context_with_deadline(kByteCallTimeout).get(), request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.outcomes_size(), static_cast<int>(bodies_.size()));
    std::vector<bool> covered(target->size(), false);
    for (size_t n = 0; n < bodies_.size(); ++n) {
      const Body& body = bodies_[n];
      SCOPED_TRACE(body.id);
      const v2::BatchItemOutcome& outcome = response.outcomes(static_cast<int>(n));
      EXPECT_EQ(outcome.artifact_id(), body.id);
      ASSERT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
      EXPECT_EQ(outcome.slot_index(), n);
      EXPECT_EQ(outcome.slot_generation(), 9u);
      const uint64_t offset = at.at(body.id);
      EXPECT_TRUE(std::string(target->bytes() + offset, body.bytes.size()) == body.bytes);
      std::fill(covered.begin() + offset, covered.begin() + offset + body.bytes.size(), true);
    }
    uint64_t stray = 0;
    for (uint64_t i = 0; i < target->size(); ++i) {
      stray += !covered[i] && target->bytes()[i] != 0x5a;
    }
    EXPECT_EQ(stray, 0u);
  }

  // A get through `stub` into this process's memory on the daemon's first simulated GPU,
  // registered there as a VRAM region: two small and two large bodies at their offsets, the bytes
  // around them untouched.
  void get_into_gpu(v2::StoreDaemonService::Stub& stub, TestDaemon& daemon) {
    absl::StatusOr<cuda::CudaBackend*> backend = cuda::get_backend();
    ASSERT_TRUE(backend.ok()) << backend.status();
    const std::vector<const Body*> picked = {&bodies_[1], &bodies_[2], &bodies_[500],
                                             &bodies_[501]};
    constexpr uint64_t kGuard = 256;
    std::vector<std::pair<const Body*, uint64_t>> placed;
    uint64_t size = kGuard;
    for (const Body* body : picked) {
      placed.emplace_back(body, size);
      size += body->bytes.size() + kGuard;
    }
    void* memory = nullptr;
    ASSERT_TRUE((*backend)->malloc(&memory, size).ok());
    std::memset(memory, 0xa5, size);  // simulated device memory is host-addressable
    cuda::cudaIpcMemHandle_t handle{};
    ASSERT_TRUE((*backend)->get_ipc_mem_handle(&handle, memory).ok());
    v2::RegisterRegionRequest region;
    region.set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
    region.set_owner_pid(getpid());
    region.set_size_bytes(size);
    region.set_device_id(0);
    region.set_cuda_ipc_handle(std::string(reinterpret_cast<const char*>(&handle), sizeof(handle)));
    v2::RegisterRegionResponse registered;
    ASSERT_TRUE(
        stub.RegisterRegion(context_with_deadline(kByteCallTimeout).get(), region, &registered)
            .ok());

    v2::BatchGetIntoRegionRequest request;
    v2::TargetLayout* layout = request.mutable_target_layout();
    layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    v2::StorageEntry* storage = layout->add_storages();
    storage->set_storage_id("g");
    storage->set_device_id(0);
    storage->set_storage_length(size);
    storage->set_vram_region_id(registered.region().region_id());
    for (const auto& [body, at] : placed) {
      request.add_selections()->set_artifact_id(body->id);
      v2::TargetTensorOffset* offset = layout->add_offsets();
      offset->set_name(body->id);
      offset->set_storage_id("g");
      offset->set_storage_offset(at);
      offset->set_logical_length(body->bytes.size());
    }
    const std::map<int, std::string> uuids = gpu_uuids_from_log(daemon.process().all());
    ASSERT_TRUE(uuids.contains(0));
    request.set_device_uuid(uuids.at(0));
    request.set_pid(getpid());
    v2::BatchGetIntoRegionResponse response;
    grpc::Status status =
        stub.BatchGetIntoRegion(context_with_deadline(kByteCallTimeout).get(), request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.outcomes_size(), static_cast<int>(picked.size()));
    const char* bytes = static_cast<const char*>(memory);
    uint64_t expected_end = 0;
    for (size_t n = 0; n < placed.size(); ++n) {
      const auto& [body, at] = placed[n];
      EXPECT_EQ(response.outcomes(static_cast<int>(n)).status(), v2::BATCH_ITEM_STATUS_OK)
          << response.outcomes(static_cast<int>(n)).message();
      EXPECT_TRUE(std::string(bytes + at, body->bytes.size()) == body->bytes) << body->id;
      EXPECT_EQ(std::string(bytes + expected_end, at - expected_end),
                std::string(at - expected_end, '\xa5'));
      expected_end = at + body->bytes.size();
    }
    EXPECT_EQ(std::string(bytes + expected_end, size - expected_end),
              std::string(size - expected_end, '\xa5'));
    v2::UnregisterRegionRequest unregister;
    unregister.set_region_id(registered.region().region_id());
    unregister.set_owner_pid(getpid());
    v2::UnregisterRegionResponse unregistered;
    EXPECT_TRUE(stub.UnregisterRegion(context_with_deadline(kByteCallTimeout).get(), unregister,
                                      &unregistered)
                    .ok());
    (void)(*backend)->free(memory);
  }

  // The byte-artifact ids whose bodies `stub`'s daemon holds replicas of (every page).
  static std::set<std::string> body_replicas(v2::StoreDaemonService::Stub& stub) {
    std::set<std::string> ids;
    v2::GetLoadedReplicasRequest request;
    request.mutable_pagination()->set_page_size(1000);
    for (int page = 0; page < 100; ++page) {
      v2::GetLoadedReplicasResponse response;
      grpc::Status status =
          stub.GetLoadedReplicas(context_with_deadline(kByteCallTimeout).get(), request, &response);
      EXPECT_TRUE(status.ok()) << status.error_message();
      for (const auto& replica : response.replicas()) {
        absl::string_view key = replica.artifact_id();
        // "__mw_byte_body__:<artifact id>:<layout>:<content>"
        if (!absl::ConsumePrefix(&key, "__mw_byte_body__:")) continue;
        const size_t end = key.find(':', key.find("~"));
        ids.insert(std::string(key.substr(0, end)));
      }
      if (!status.ok() || !response.page_info().has_next_page_token() ||
          response.page_info().next_page_token().empty()) {
        break;
      }
      request.mutable_pagination()->set_page_token(response.page_info().next_page_token());
    }
    return ids;
  }

  uint64_t region_size() const {
    uint64_t inline_bytes = 0;
    for (const Body& body : bodies_) {
      if (body.inline_item) inline_bytes += (body.bytes.size() + 63) / 64 * 64;
    }
    return region_bytes_ + inline_bytes + 4096;
  }

  std::unique_ptr<ScriptedServer> store_;
  std::unique_ptr<TestDaemon> a_, b_;
  std::unique_ptr<v2::StoreDaemonService::Stub> a_stub_, b_stub_;
  std::vector<Body> bodies_;
  uint64_t region_bytes_ = 0;
};

// 500 small and 4 large bodies, strict and by layout and size, and a few inline items, put
// through A from the client's region: created, then joined; each daemon homes some. A wrong
// digest is refused and never readable. Exists and touch through B; gets through B and A into
// regions registered there, every body byte-exact.
TEST_F(ByteArtifactProcessTest, PutThroughOneDaemonAndGetThroughEither) {
  start(/*communicator=*/true);
  if (HasFatalFailure() || IsSkipped()) return;
  make_bodies(500, 4, 3);
  auto source = MappedHostRegion::create(*a_stub_, a_->local_handle_socket(), region_size());
  ASSERT_NE(source, nullptr);
  for (const Body& body : bodies_) {
    if (!body.inline_item)
      std::memcpy(source->bytes() + body.offset, body.bytes.data(), body.bytes.size());
  }

  const v2::BatchPutIfAbsentFromRegionRequest put = put_request(*source);
  for (const char* want : {"created", "joined"}) {
    SCOPED_TRACE(want);
    v2::BatchPutIfAbsentFromRegionResponse response;
    grpc::Status status = a_stub_->BatchPutIfAbsentFromRegion(
        context_with_deadline(kByteCallTimeout).get(), put, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.outcomes_size(), put.items_size());
    int wrong = 0;
    for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
      if (outcome.status() == v2::BATCH_ITEM_STATUS_OK && outcome.message() == want) continue;
      if (++wrong <= 3) {
        ADD_FAILURE() << outcome.artifact_id() << ": " << outcome.message();
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  // Each body is held by its home only: A keeps no staged replica of the bodies it sent to B.
  // Both hold some, so the put through A took both roads, its own home's and a remote one's (the
  // daemons' replica listings say so, whatever their log lines read).
  const std::set<std::string> at_a = body_replicas(*a_stub_), at_b = body_replicas(*b_stub_);
  EXPECT_EQ(at_a.size() + at_b.size(), bodies_.size());
  for (const std::string& id : at_a) EXPECT_FALSE(at_b.contains(id)) << id;
  EXPECT_FALSE(at_a.empty());
  EXPECT_FALSE(at_b.empty());
  // Each daemon homes some of the shards.
  std::set<std::string> holders;
  for (const auto& [shard, lease] : store_->shard_leases()) holders.insert(lease.holder_daemon_id);
  EXPECT_EQ(holders, (std::set<std::string>{"daemon-a", "daemon-b"}));
  // The bodies homed on B went there from the client's region as segmented exports (layout and
  // size) or staged here as packs and payload references (strict), then released. No reply or
  // status of the daemon tells these forms apart, so A's put summary line is read for them.
  const std::string a_log = a_->process().all();
  const std::string put_summary = "byte_artifact.batch_put_if_absent_from_region_summary";
  EXPECT_GT(sum_field(a_log, put_summary, "remote_batch_segmented_region_export_items"), 0u);
  EXPECT_GT(sum_field(a_log, put_summary, "remote_payload_refs"), 0u);

  // A strict body whose digest is not its bytes' is refused and never readable.
  {
    Body wrong = bodies_[0];
    wrong.id = "cgid:byte_artifact~ns~eng~model~layout~wrong-digest";
    v2::BatchPutIfAbsentFromRegionRequest request;
    *request.add_items() = put_item(wrong);
    request.mutable_items(0)->mutable_invariant()->set_payload_digest_hex(body_digest_hex("other"));
    *request.mutable_source_layout() = layout_over(source->region(), source->size(), {{&wrong, 0}});
    request.set_pid(getpid());
    v2::BatchPutIfAbsentFromRegionResponse response;
    ASSERT_TRUE(a_stub_
                    ->BatchPutIfAbsentFromRegion(context_with_deadline(kByteCallTimeout).get(),
                                                 request, &response)
                    .ok());
    ASSERT_EQ(response.outcomes_size(), 1);
    EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT)
        << response.outcomes(0).message();
    v2::BatchExistsRequest exists;
    exists.add_selections()->set_artifact_id(wrong.id);
    for (const Body& body : bodies_) exists.add_selections()->set_artifact_id(body.id);
    v2::BatchExistsResponse answer;
    ASSERT_TRUE(
        b_stub_->BatchExists(context_with_deadline(kByteCallTimeout).get(), exists, &answer).ok());
    ASSERT_EQ(answer.outcomes_size(), exists.selections_size());
    EXPECT_EQ(answer.outcomes(0).status(), v2::BATCH_ITEM_STATUS_MISS);
    int present = 0;
    for (int n = 1; n < answer.outcomes_size(); ++n) {
      present += answer.outcomes(n).status() == v2::BATCH_ITEM_STATUS_OK;
    }
    EXPECT_EQ(present, static_cast<int>(bodies_.size()));
  }

  get_every_body(*b_stub_, *b_);
  get_every_body(*a_stub_, *a_);
  get_into_gpu(*b_stub_, *b_);
  // Every body arrived byte-exact through either daemon although each lies at its home only (see
  // the replica listings above): each daemon's gets were answered by the other's home too. They
  // met the homes' every form: inline items, payload references, and slices of batch transports
  // over the communicator. No reply carries the form an item travelled in, so the home-response
  // lines are read for them.
  for (TestDaemon* daemon : {a_.get(), b_.get()}) {
    SCOPED_TRACE(daemon->dir());
    const std::string log = daemon->process().all();
    const std::string home = "byte_artifact.batch_get_into_region_home_response";
    EXPECT_GT(sum_field(log, home, "inline_items"), 0u);
    EXPECT_GT(sum_field(log, home, "payload_ref_items"), 0u);
    EXPECT_GT(sum_field(log, home, "batch_slice_items"), 0u);
    EXPECT_GT(sum_field(log, home, "communicator_transports"), 0u);
    EXPECT_EQ(sum_field(log, home, "grpc_chunk_transports"), 0u);
  }

  v2::BatchTouchTtlRequest touch;
  for (const Body& body : bodies_) touch.add_artifact_ids(body.id);
  touch.set_ttl_ms(900000);
  v2::BatchTouchTtlResponse touched;
  ASSERT_TRUE(
      b_stub_->BatchTouchTtl(context_with_deadline(kByteCallTimeout).get(), touch, &touched).ok());
  ASSERT_EQ(touched.outcomes_size(), touch.artifact_ids_size());
  for (const auto& outcome : touched.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK)
        << outcome.artifact_id() << " " << outcome.message();
  }

  // A layout naming a region of another process (a serving process that registered it on a
  // connection it shares with this one) is refused whole, and nothing is written into the
  // caller's own region beside it.
  {
    std::unique_ptr<daemon::testing::ClientProcess> owner;
    auto owner_stub = stub_shared_with_child(a_->port(), [&] {
      owner = std::make_unique<daemon::testing::ClientProcess>(
          std::string(MG_SERVING_CLIENT), std::vector<std::string>{a_->local_handle_socket()});
    });
    ASSERT_NE(owner_stub, nullptr);
    v2::RegisterRegionRequest other;
    other.set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
    other.set_owner_pid(owner->pid());
    other.set_size_bytes(1 << 20);
    other.set_device_id(-1);
    other.mutable_host_shared()->set_daemon_managed(true);
    v2::RegisterRegionResponse registered;
    ASSERT_TRUE(
        owner_stub
            ->RegisterRegion(context_with_deadline(kByteCallTimeout).get(), other, &registered)
            .ok());
    auto own = MappedHostRegion::create(*a_stub_, a_->local_handle_socket(), 1 << 20);
    ASSERT_NE(own, nullptr);
    std::memset(own->bytes(), 0x5a, own->size());
    v2::BatchGetIntoRegionRequest request;
    request.add_selections()->set_artifact_id(bodies_[1].id);
    request.add_selections()->set_artifact_id(bodies_[2].id);
    v2::TargetLayout layout = layout_over(own->region(), own->size(), {{&bodies_[1], 0}});
    v2::StorageEntry* foreign = layout.add_storages();
    foreign->set_storage_id("foreign");
    foreign->set_device_id(-1);
    foreign->set_storage_length(1 << 20);
    *foreign->mutable_region_ref() = registered.region();
    v2::TargetTensorOffset* offset = layout.add_offsets();
    offset->set_name(bodies_[2].id);
    offset->set_storage_id("foreign");
    offset->set_logical_length(bodies_[2].bytes.size());
    *request.mutable_target_layout() = layout;
    request.set_pid(getpid());
    v2::BatchGetIntoRegionResponse response;
    grpc::Status status = a_stub_->BatchGetIntoRegion(context_with_deadline(kByteCallTimeout).get(),
                                                      request, &response);
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(response.outcomes().empty());
    EXPECT_EQ(std::string(own->bytes(), own->size()), std::string(own->size(), 0x5a));
  }
  EXPECT_TRUE(a_->serving());
  EXPECT_TRUE(b_->serving());
}

// With communicator sources off the homes' batch transports are gRPC chunk refs, and the bodies
// arrive the same.
TEST_F(ByteArtifactProcessTest, WithoutCommunicatorSourcesPacksTravelAsGrpcChunkRefs) {
  start(/*communicator=*/false);
  if (HasFatalFailure() || IsSkipped()) return;
  make_bodies(60, 1, 1);
  auto source = MappedHostRegion::create(*a_stub_, a_->local_handle_socket(), region_size());
  ASSERT_NE(source, nullptr);
  for (const Body& body : bodies_) {
    if (!body.inline_item)
      std::memcpy(source->bytes() + body.offset, body.bytes.data(), body.bytes.size());
  }
  const v2::BatchPutIfAbsentFromRegionRequest put = put_request(*source);
  v2::BatchPutIfAbsentFromRegionResponse response;
  ASSERT_TRUE(a_stub_
                  ->BatchPutIfAbsentFromRegion(context_with_deadline(kByteCallTimeout).get(), put,
                                               &response)
                  .ok());
  for (const auto& outcome : response.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK)
        << outcome.artifact_id() << " " << outcome.message();
  }
  get_every_body(*b_stub_, *b_);
  // The transport form is in no reply: B's home-response lines are read for it.
  const std::string log = b_->process().all();
  const std::string home = "byte_artifact.batch_get_into_region_home_response";
  EXPECT_GT(sum_field(log, home, "grpc_chunk_transports"), 0u);
  EXPECT_EQ(sum_field(log, home, "communicator_transports"), 0u);
}

// Daemon A, whose every shard is homed by a test servicer ("daemon-h", signing with the
// deployment's key) that answers HomeBatchGet with good and hostile forms (a short inline body, a
// slice past its transport, a manifest whose total_size or digest is not its token's, a 2^63
// total_size, a slice whose bytes are not its entry's digest, a payload reference whose served
// bytes are not the digest its token claims): the good bodies land byte-exact, every hostile one
// fails its item and leaves its range unwritten, nothing is written outside a range, and A serves
// on. The servicer's payload references are read as any remote one, through the issuer's stage
// (answered by a broker of its own) and its chunks.
TEST(ByteArtifactHostileHomeTest, HostileHomeAnswersFailTheirItemsOnly) {
  MG_SKIP_WITHOUT_ROUTABLE_HOST();
  auto store_or = ScriptedServer::start_global_store();
  ASSERT_TRUE(store_or.ok()) << store_or.status();
  std::unique_ptr<ScriptedServer> store = *std::move(store_or);
  auto home_or = ScriptedServer::start_store_daemon();
  ASSERT_TRUE(home_or.ok()) << home_or.status();
  std::unique_ptr<ScriptedServer> home = *std::move(home_or);
  {
    // The servicer is listed as a worker, the only shard-home eligible one: A leases every shard
    // to it and finds its address.
    auto runtime = global_store::v1::ClusterRuntimeService::NewStub(
        grpc::CreateChannel(store->address(), grpc::InsecureChannelCredentials()));
    global_store::v1::RegisterWorkerRequest request;
    request.set_node_id("node-h");
    request.set_node_address("127.0.0.1");
    uint32_t port = 0;
    ASSERT_TRUE(absl::SimpleAtoi(home->address().substr(home->address().rfind(':') + 1), &port));
    request.set_grpc_port(port);
    request.set_p2p_port(1);
    request.set_daemon_id("daemon-h");
    request.set_capability_flags(uint64_t{1}
                                 << global_store::v1::WORKER_CAPABILITY_FLAG_SHARD_HOME_ELIGIBLE);
    global_store::v1::RegisterWorkerResponse response;
    ASSERT_TRUE(
        runtime->RegisterWorker(context_with_deadline(kByteCallTimeout).get(), request, &response)
            .ok());
  }

  TestDaemon::Setup setup;
  setup.name = "byte_artifacts_hostile";
  setup.global_store_address = store->address();
  setup.capability_secret = kByteArtifactSecret;
  setup.daemon_id = "daemon-a";
  setup.shard_home_eligible = false;
  setup.section_lines["byte_artifact_routing"] =
      absl::StrCat("  shard_count: ", kByteArtifactShards, "\n");
  auto started = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(started.ok()) << started.status();
  std::unique_ptr<TestDaemon> a = *std::move(started);
  auto stub = v2::StoreDaemonService::NewStub(a->channel());

  // The bodies, by case; each 10000 bytes but the inline ones and the flipped payload reference,
  // a large body read in several chunks.
  const std::vector<std::string> cases = {
      "good_inline", "short_inline",  "good_slice", "flipped_slice", "slice_past",
      "size_unlike", "digest_unlike", "huge_total", "good_ref",      "flipped_ref"};
  std::mt19937_64 random(11);
  std::map<std::string, std::string> bytes_of;  // by artifact id
  std::vector<std::string> ids;
  for (const std::string& c : cases) {
    const std::string id = absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~", c);
    std::string bytes(absl::EndsWith(c, "inline") ? 3000
                      : c == "flipped_ref"        ? 3 << 20
                                                  : 10000,
                      '\0');
    for (char& ch : bytes) ch = static_cast<char>(random());
    bytes_of[id] = std::move(bytes);
    ids.push_back(id);
  }
  auto id_of = [](const std::string& c) {
    return absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~", c);
  };
  auto flipped = [](std::string bytes) {
    bytes[bytes.size() / 2] ^= 0x01;
    return bytes;
  };

  // What the servicer serves: packs and payload refs by token.
  auto served = std::make_shared<std::map<std::string, std::string>>();
  const absl::Time expires = absl::Now() + absl::Hours(1);
  auto batch_token = [&](const std::string& transport_id, uint64_t size,
                         const v2::BatchPayloadManifest& manifest) {
    common::v1::BatchPayloadRefScope scope;
    scope.set_transport_id(transport_id);
    scope.set_payload_size(size);
    scope.set_direction(common::v1::PAYLOAD_REF_DIRECTION_GET);
    scope.set_manifest_digest_hex(daemon::wire::batch_manifest_digest_hex(manifest).value_or(""));
    scope.set_consumer_daemon_id("daemon-a");
    return signed_capability_token(kByteArtifactSecret, "daemon-h",
                                   common::v1::CAPABILITY_AUDIENCE_BATCH_PAYLOAD_REF, scope,
                                   expires);
  };
  auto entry = [&](v2::BatchPayloadManifest& manifest, const std::string& c, uint64_t offset) {
    v2::BatchPayloadEntry* e = manifest.add_entries();
    e->set_artifact_id(id_of(c));
    e->set_offset(offset);
    e->set_length(bytes_of[id_of(c)].size());
    e->set_digest_alg("sha256");
    e->set_digest_hex(body_digest_hex(bytes_of[id_of(c)]));
  };
  v2::HomeBatchGetResponse answer;
  auto add_item = [&](const std::string& c) {
    v2::HomeBatchGetItem* item = answer.add_items();
    item->set_artifact_id(id_of(c));
    item->set_status(v2::BATCH_ITEM_STATUS_OK);
    return item;
  };
  auto add_transport = [&](const std::string& transport_id,
                           const v2::BatchPayloadManifest& manifest, const std::string& token) {
    v2::BatchPayloadTransport* t = answer.add_batch_transports();
    t->set_transport_id(transport_id);
    *t->mutable_manifest() = manifest;
    t->mutable_grpc_chunk_ref()->set_batch_payload_ref(token);
    t->mutable_grpc_chunk_ref()->set_protocol_version(2);
  };
  auto add_slice = [&](const std::string& c, const std::string& transport_id, uint64_t offset,
                       uint64_t length) {
    v2::BatchPayloadSlice* slice = add_item(c)->mutable_batch_payload_slice();
    slice->set_transport_id(transport_id);
    slice->set_offset(offset);
    slice->set_length(length);
  };
  add_item("good_inline")->set_inline_payload(bytes_of[id_of("good_inline")]);
  add_item("short_inline")->set_inline_payload(bytes_of[id_of("short_inline")].substr(1));
  {
    // One pack of two: a good body and one whose bytes differ from its entry's digest.
    v2::BatchPayloadManifest manifest;
    entry(manifest, "good_slice", 0);
    entry(manifest, "flipped_slice", 10000);
    manifest.set_total_size(20000);
    const std::string token = batch_token("t-pack", 20000, manifest);
    (*served)[token] = bytes_of[id_of("good_slice")] + flipped(bytes_of[id_of("flipped_slice")]);
    add_transport("t-pack", manifest, token);
    add_slice("good_slice", "t-pack", 0, 10000);
    add_slice("flipped_slice", "t-pack", 10000, 10000);
  }
  {
    // A slice past the end of its transport.
    v2::BatchPayloadManifest manifest;
    entry(manifest, "slice_past", 0);
    manifest.set_total_size(10000);
    const std::string token = batch_token("t-past", 10000, manifest);
    (*served)[token] = bytes_of[id_of("slice_past")];
    add_transport("t-past", manifest, token);
    add_slice("slice_past", "t-past", 100, 10000);
  }
  {
    // A manifest total_size unlike the token's.
    v2::BatchPayloadManifest manifest;
    entry(manifest, "size_unlike", 0);
    manifest.set_total_size(10000);
    const std::string token = batch_token("t-size", 10001, manifest);
    (*served)[token] = bytes_of[id_of("size_unlike")] + "x";
    add_transport("t-size", manifest, token);
    add_slice("size_unlike", "t-size", 0, 10000);
  }
  {
    // A manifest other than the one the token names.
    v2::BatchPayloadManifest manifest, other;
    entry(manifest, "digest_unlike", 0);
    manifest.set_total_size(10000);
    other = manifest;
    other.mutable_entries(0)->set_digest_hex(std::string(64, '0'));
    const std::string token = batch_token("t-digest", 10000, other);
    (*served)[token] = bytes_of[id_of("digest_unlike")];
    add_transport("t-digest", manifest, token);
    add_slice("digest_unlike", "t-digest", 0, 10000);
  }
  {
    // A 2^63 total_size, token and manifest alike.
    v2::BatchPayloadManifest manifest;
    entry(manifest, "huge_total", 0);
    manifest.set_total_size(uint64_t{1} << 63);
    add_transport("t-huge", manifest, batch_token("t-huge", uint64_t{1} << 63, manifest));
    add_slice("huge_total", "t-huge", 0, 10000);
  }
  // Payload references the servicer issued as daemon-h: its broker answers A's issuer stage
  // (the stage a remote ref is read through), the servicer serves the chunks, the flipped ref's
  // bytes unlike the digest its token claims.
  const daemon::capability_token::CapabilityTokenKeys issuer_keys{{1, kByteArtifactSecret}, {}};
  daemon::SessionLifecycleManager issuer_leases(nullptr, nullptr, nullptr, nullptr);
  daemon::LifecycleKernel issuer_kernel("daemon-h");
  auto issuer = std::make_shared<daemon::PayloadTransportBroker>(
      "daemon-h", &issuer_keys, &issuer_leases, &issuer_kernel,
      daemon::PayloadTransportBroker::Options{});
  for (const std::string c : {"good_ref", "flipped_ref"}) {
    const std::string& bytes = bytes_of[id_of(c)];
    absl::StatusOr<std::string> token =
        issuer->issue_payload_ref(id_of(c), std::make_shared<const std::string>(bytes),
                                  common::v1::PAYLOAD_REF_DIRECTION_GET, "", expires);
    ASSERT_TRUE(token.ok()) << token.status();
    (*served)[*token] = c == "good_ref" ? bytes : flipped(bytes);
    add_item(c)->set_payload_ref(*token);
  }
  home->set_handler("RouteAuthorityStage", [issuer](const RecordedCall& call) {
    const auto& request = call.request_as<v2::RouteAuthorityStageRequest>();
    absl::StatusOr<std::optional<v2::OwnerStageReply>> answered =
        issuer->route_authority_stage(request.routed_request(), absl::Now());
    absl::Status outcome = answered.status();
    v2::RouteAuthorityStageResponse response;
    if (outcome.ok() && !answered->has_value()) {
      outcome = absl::FailedPreconditionError("undeclared stage");
    } else if (outcome.ok()) {
      outcome = daemon::wire::owner_stage_reply_to_proto(**answered,
                                                         response.mutable_owner_stage_reply());
    }
    response.set_status(daemon::wire::route_stage_status_for(outcome));
    if (!outcome.ok()) response.set_message(std::string(outcome.message()));
    return ScriptedAnswer::ok(response);
  });
  home->set_handler("HomeBatchGet", [answer](const RecordedCall& call) {
    // The answer's items for the ids of this call (one call per shard).
    const auto& request = call.request_as<v2::HomeBatchGetRequest>();
    std::set<std::string> asked(request.artifact_ids().begin(), request.artifact_ids().end());
    v2::HomeBatchGetResponse response;
    std::set<std::string> transports;
    for (const auto& item : answer.items()) {
      if (!asked.contains(item.artifact_id())) continue;
      *response.add_items() = item;
      if (item.has_batch_payload_slice())
        transports.insert(item.batch_payload_slice().transport_id());
    }
    for (const auto& t : answer.batch_transports()) {
      if (transports.contains(t.transport_id())) *response.add_batch_transports() = t;
    }
    return ScriptedAnswer::ok(response);
  });
  auto chunk_of = [served](const std::string& token, uint64_t offset, uint64_t max_bytes,
                           auto* response) {
    auto it = served->find(token);
    if (it == served->end()) {
      response->set_status(v2::BATCH_ITEM_STATUS_MISS);
      return;
    }
    const std::string& bytes = it->second;
    const uint64_t at = std::min<uint64_t>(offset, bytes.size());
    const uint64_t n =
        std::min<uint64_t>(max_bytes == 0 ? bytes.size() : max_bytes, bytes.size() - at);
    response->set_status(v2::BATCH_ITEM_STATUS_OK);
    response->set_chunk(bytes.substr(at, n));
    response->set_total_size(bytes.size());
    response->set_eof(at + n >= bytes.size());
  };
  home->set_handler("FetchPayloadRefChunk", [chunk_of](const RecordedCall& call) {
    const auto& r = call.request_as<v2::FetchPayloadRefChunkRequest>();
    v2::FetchPayloadRefChunkResponse response;
    chunk_of(r.payload_ref(), r.offset(), r.max_bytes(), &response);
    return ScriptedAnswer::ok(response);
  });
  home->set_handler("FetchBatchPayloadRefChunk", [chunk_of](const RecordedCall& call) {
    const auto& r = call.request_as<v2::FetchBatchPayloadRefChunkRequest>();
    v2::FetchBatchPayloadRefChunkResponse response;
    chunk_of(r.batch_payload_ref(), r.offset(), r.max_bytes(), &response);
    return ScriptedAnswer::ok(response);
  });
  // Every body at its own range of one region, with gaps.
  uint64_t size = 0;
  std::vector<Body> bodies;
  for (const std::string& id : ids) {
    Body body;
    body.id = id;
    body.bytes = bytes_of[id];
    body.offset = size;
    size += body.bytes.size() + 100;
    bodies.push_back(std::move(body));
  }
  auto target = MappedHostRegion::create(*stub, a->local_handle_socket(), size);
  ASSERT_NE(target, nullptr);
  std::memset(target->bytes(), 0x5a, size);
  std::vector<std::pair<const Body*, uint64_t>> placed;
  v2::BatchGetIntoRegionRequest request;
  for (const Body& body : bodies) {
    placed.emplace_back(&body, body.offset);
    request.add_selections()->set_artifact_id(body.id);
  }
  *request.mutable_target_layout() = layout_over(target->region(), size, placed);
  request.set_pid(getpid());
  // What each hostile form answers.
  const std::map<std::string, std::pair<v2::BatchItemStatus, std::string>> refusals = {
      {"short_inline",
       {v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
        "payload size does not match target layout length"}},
      {"flipped_slice",
       {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "batch transport slice digest mismatch"}},
      {"slice_past",
       {v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
        "batch transport slice does not match manifest"}},
      {"size_unlike",
       {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
        "batch transport manifest total_size does not match its token"}},
      {"digest_unlike",
       {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "batch transport manifest digest mismatch"}},
      {"huge_total",
       {v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
        "batch payload manifest total_size does not match packed entry lengths"}},
      {"flipped_ref", {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "payload_ref digest mismatch"}},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    v2::BatchGetIntoRegionResponse response;
    grpc::Status status =
        stub->BatchGetIntoRegion(context_with_deadline(kByteCallTimeout).get(), request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.outcomes_size(), static_cast<int>(bodies.size()));
    for (size_t n = 0; n < bodies.size(); ++n) {
      const Body& body = bodies[n];
      const v2::BatchItemOutcome& outcome = response.outcomes(static_cast<int>(n));
      SCOPED_TRACE(absl::StrCat(cases[n], ": ", outcome.message()));
      const std::string landed(target->bytes() + body.offset, body.bytes.size());
      if (absl::StartsWith(cases[n], "good")) {
        EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK);
        EXPECT_TRUE(landed == body.bytes);
        continue;
      }
      ASSERT_TRUE(refusals.contains(cases[n]));
      EXPECT_EQ(outcome.status(), refusals.at(cases[n]).first);
      EXPECT_EQ(outcome.message(), refusals.at(cases[n]).second);
      if (round == 0) {
        EXPECT_TRUE(landed == std::string(body.bytes.size(), 0x5a));
      }
    }
    // Between the ranges nothing was written.
    for (const Body& body : bodies) {
      EXPECT_EQ(std::string(target->bytes() + body.offset + body.bytes.size(), 100),
                std::string(100, 0x5a));
    }
  }
  // The refs were read the remote way: the issuer's stage, then its chunks.
  EXPECT_GE(home->calls("RouteAuthorityStage").size(), 4u);
  EXPECT_GE(home->calls("FetchPayloadRefChunk").size(), 4u);
  EXPECT_TRUE(a->serving());
  stub.reset();
  EXPECT_EQ(a->stop(), 0) << a->process().all();
  home.reset();  // its handlers hold the issuer, whose keys and tables end with this scope
}

// What an operator reads at INFO while a client puts, puts again, gets, clears a batch of bodies
// and gets it again on one daemon without a global store (as `make run` runs): one line a call
// with its counts and bytes (a get also says its apply breakdown, and its plan when it wrote
// bodies), none for each item or shard.
TEST(ByteArtifactLogTest, EachBatchCallAndAClearMemWriteOneLine) {
  auto started = TestDaemon::start({.name = "byte_artifact_log"});
  ASSERT_TRUE(started.ok()) << started.status();
  TestDaemon& daemon = **started;
  auto stub = v2::StoreDaemonService::NewStub(daemon.channel());
  constexpr int kBodies = 300;
  constexpr uint64_t kSlot = 64;
  auto source = MappedHostRegion::create(*stub, daemon.local_handle_socket(), kBodies * kSlot);
  auto target =
      MappedHostRegion::create(*stub, daemon.local_handle_socket(), (kBodies + 1) * kSlot);
  ASSERT_NE(source, nullptr);
  ASSERT_NE(target, nullptr);
  const std::string before = daemon.process().all();
  const auto lines_before = std::count(before.begin(), before.end(), '\n');

  v2::BatchPutIfAbsentFromRegionRequest put;
  v2::BatchGetIntoRegionRequest get;
  std::vector<PlacedRange> placed;
  for (int n = 0; n < kBodies; ++n) {
    const std::string id = absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~log-", n);
    const std::string bytes = absl::StrCat("body-", n % 10);  // 6 bytes
    std::memcpy(source->bytes() + n * kSlot, bytes.data(), bytes.size());
    placed.push_back({id, n * kSlot, bytes.size()});
    v2::BatchPutIfAbsentFromRegionItem* item = put.add_items();
    item->mutable_selection()->set_artifact_id(id);
    *item->mutable_invariant() = byte_put_invariant(bytes, /*strict=*/false);
    get.add_selections()->set_artifact_id(id);
  }
  *put.mutable_source_layout() = host_region_layout(source->region(), source->size(), placed);
  put.set_pid(getpid());
  const std::string never_put = "cgid:byte_artifact~ns~eng~model~layout~never-put";
  placed.push_back({never_put, kBodies * kSlot, 6});
  get.add_selections()->set_artifact_id(never_put);
  *get.mutable_target_layout() = host_region_layout(target->region(), target->size(), placed);
  get.set_pid(getpid());

  struct Call {
    const char* name;
    std::function<grpc::Status()> run;
    std::string line;  // the call's one INFO line, from its message on
  };
  const std::string items = absl::StrCat(" items=", kBodies);
  const std::string bytes = absl::StrCat(" bytes=", kBodies * 6);
  const auto run_put = [&] {
    v2::BatchPutIfAbsentFromRegionResponse r;
    return stub->BatchPutIfAbsentFromRegion(context_with_deadline(kByteCallTimeout).get(), put, &r);
  };
  const std::string put_line =
      "] byte_artifact.batch_put_if_absent_from_region_result operation_id=";
  const Call calls[] = {
      {"put", run_put,
       absl::StrCat(put_line, items, " created=", kBodies, " joined=0 failed=0", bytes,
                    " total_ms=")},
      {"put again", run_put,
       absl::StrCat(put_line, items, " created=0 joined=", kBodies, " failed=0", bytes,
                    " total_ms=")},
      {"get",
       [&] {
         v2::BatchGetIntoRegionResponse r;
         return stub->BatchGetIntoRegion(context_with_deadline(kByteCallTimeout).get(), get, &r);
       },
       "] byte_artifact.batch_get_into_region_apply_breakdown operation_id= "},
      {"clear",
       [&] {
         v2::ClearMemResponse r;
         return stub->ClearMem(context_with_deadline(kByteCallTimeout).get(), v2::ClearMemRequest(),
                               &r);
       },
       absl::StrCat("] clear_mem replicas=", kBodies, " released=", kBodies,
                    " released_bytes=", kBodies * 6, " kept=0 empty=0 failed=0\n")},
      // Every id misses now: the get writes its breakdown, and no plan, as it wrote nothing.
      {"get of what was cleared",
       [&] {
         v2::BatchGetIntoRegionResponse r;
         const grpc::Status status =
             stub->BatchGetIntoRegion(context_with_deadline(kByteCallTimeout).get(), get, &r);
         for (const v2::BatchItemOutcome& o : r.outcomes()) {
           EXPECT_EQ(o.status(), v2::BATCH_ITEM_STATUS_MISS);
         }
         return status;
       },
       "] byte_artifact.batch_get_into_region_apply_breakdown operation_id= "},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    const grpc::Status status = call.run();
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(daemon.process().read_until(call.line)) << daemon.process().all();
  }
  const std::string log = daemon.process().all();
  EXPECT_EQ(daemon.process().count("stable_cache."), 0) << log;
  // The puts' two lines, the first get's plan and both gets' apply breakdowns are the only
  // byte-artifact lines (nothing per shard or item), and nearly all that the calls wrote.
  EXPECT_EQ(daemon.process().count("] byte_artifact."), 5) << log;
  EXPECT_EQ(daemon.process().count("] byte_artifact.batch_get_into_region_apply_plan "), 1);
  EXPECT_EQ(daemon.process().count("] byte_artifact.batch_get_into_region_apply_breakdown "), 2);
  EXPECT_LE(std::count(log.begin(), log.end(), '\n') - lines_before, 11) << log;
}

}  // namespace
}  // namespace marrowgate::testing
