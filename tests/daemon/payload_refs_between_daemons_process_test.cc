// Payload references between two daemon processes over the scripted global store, B the only
// shard home: a client puts bodies from its region through A, which hands those too large for a
// batch payload to B by PUT payload references that B fetches from A chunk by chunk, and the
// others as exports B pulls over the communicator; a get through A is answered by B with GET
// references that A fetches from B in chunks, and with batch slices A pulls over the communicator.
// Every body arrives byte-exact, and the daemons' summaries say which road each took.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing::payload_refs_between_daemons {
namespace {

namespace v2 = marrowgate::daemon::v2;

const std::string kSecret = "payload-refs-between-daemons-key-0123";
constexpr uint64_t kMaxChunkBytes = 64 * 1024;
constexpr uint64_t kMaxBatchPayloadBytes = 1 << 20;
constexpr uint64_t kInlineThresholdBytes = 4096;

constexpr absl::Duration kCallTimeout = absl::Seconds(60);

// The key=value words of each log line of `event`, in order.
std::vector<std::map<std::string, std::string>> event_lines(const std::string& log,
                                                            const std::string& event) {
  std::vector<std::map<std::string, std::string>> out;
  for (absl::string_view line : absl::StrSplit(log, '\n')) {
    if (!absl::StrContains(line, absl::StrCat(event, " "))) continue;
    std::map<std::string, std::string>& fields = out.emplace_back();
    for (absl::string_view word : absl::StrSplit(line, ' ', absl::SkipEmpty())) {
      const size_t eq = word.find('=');
      if (eq != absl::string_view::npos) {
        fields[std::string(word.substr(0, eq))] = std::string(word.substr(eq + 1));
      }
    }
  }
  return out;
}

uint64_t number(const std::map<std::string, std::string>& fields, const std::string& key) {
  uint64_t value = 0;
  auto it = fields.find(key);
  if (it != fields.end()) {
    EXPECT_TRUE(absl::SimpleAtoi(it->second, &value)) << key;
  }
  return value;
}

uint64_t sum_of(const std::string& log, const std::string& event, const std::string& key) {
  uint64_t sum = 0;
  for (const auto& fields : event_lines(log, event)) sum += number(fields, key);
  return sum;
}

struct Body {
  std::string id;
  std::string bytes;
  bool strict = false;
  uint64_t offset = 0;  // in the client's regions
};

class PayloadRefsBetweenDaemonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The communicator reads an export at the address its daemon registered, its first
    // non-loopback one; the communicator listens on every address.
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    b_ = start_daemon("daemon-b", true);
    ASSERT_NE(b_, nullptr);
    a_ = start_daemon("daemon-a", false);
    ASSERT_NE(a_, nullptr);
    ASSERT_TRUE(store_->wait_for_calls("RegisterWorker", 2, absl::Seconds(30)));
    a_stub_ = v2::StoreDaemonService::NewStub(a_->channel());
  }
  void TearDown() override {
    a_stub_.reset();
    for (TestDaemon* d : {a_.get(), b_.get()}) {
      if (d != nullptr) {
        EXPECT_EQ(d->stop(), 0) << d->process().all();
      }
    }
  }

  std::unique_ptr<TestDaemon> start_daemon(const std::string& id, bool home) {
    TestDaemon::Setup setup;
    setup.name = absl::StrCat("payload_refs_between_", id);
    setup.global_store_address = store_->address();
    setup.capability_secret = kSecret;
    setup.daemon_id = id;
    setup.shard_home_eligible = home;
    // Bodies past max_batch_payload_bytes travel by payload reference, read kMaxChunkBytes a
    // call; the summaries of both roads are verbosity-2 lines.
    setup.section_lines["byte_artifact_routing"] =
        absl::StrCat("  shard_count: 8\n  inline_payload_threshold_bytes: ", kInlineThresholdBytes,
                     "\n  payload_transport:\n    max_batch_payload_bytes: ", kMaxBatchPayloadBytes,
                     "\n    max_chunk_bytes: ", kMaxChunkBytes, "\n");
    setup.section_lines["engine"] = "  memory_tiers: {stable_bytes: 64MB}\n";
    setup.section_lines["observability"] = "  logging: {level: info, vlog_level: 2}\n";
    setup.edit = [](std::string config) {
      return absl::StrReplaceAll(
          config, {{"  p2p_listen: {host: 127.0.0.1,", "  p2p_listen: {host: 0.0.0.0,"}});
    };
    auto started = TestDaemon::start(std::move(setup));
    EXPECT_TRUE(started.ok()) << started.status();
    return started.ok() ? *std::move(started) : nullptr;
  }

  // Bodies past max_batch_payload_bytes (by reference: one of a whole number of chunks), one of
  // them by layout and size; smaller ones by layout and size (segmented exports) and strict
  // (packs), some of them inline in the home's answers; laid out 64-byte aligned.
  void make_bodies() {
    std::mt19937_64 random(5);
    const std::vector<std::pair<uint64_t, bool>> shapes = {{kMaxBatchPayloadBytes + 1, true},
                                                           {32 * kMaxChunkBytes, true},
                                                           {(2 << 20) + 12345, true},
                                                           {300 * 1024 + 11, false},
                                                           {(3 << 19) + 3, false},
                                                           {100, true},
                                                           {5000, false},
                                                           {4096, true},
                                                           {777, false},
                                                           {6000, true}};
    uint64_t at = 0;
    for (size_t n = 0; n < shapes.size(); ++n) {
      Body body;
      body.id = absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~ref-", n);
      body.bytes.resize(shapes[n].first);
      for (char& c : body.bytes) c = static_cast<char>(random());
      body.strict = shapes[n].second;
      body.offset = at;
      at += (body.bytes.size() + 63) / 64 * 64;
      bodies_.push_back(std::move(body));
    }
    region_bytes_ = at;
  }

  // Too large for a batch payload, strict or not.
  static bool by_reference(const Body& body) { return body.bytes.size() > kMaxBatchPayloadBytes; }

  std::vector<PlacedRange> placed() const {
    std::vector<PlacedRange> out;
    for (const Body& body : bodies_) out.push_back({body.id, body.offset, body.bytes.size()});
    return out;
  }

  std::unique_ptr<ScriptedServer> store_;
  std::unique_ptr<TestDaemon> a_, b_;
  std::unique_ptr<v2::StoreDaemonService::Stub> a_stub_;
  std::vector<Body> bodies_;
  uint64_t region_bytes_ = 0;
};

TEST_F(PayloadRefsBetweenDaemonsTest, BodiesTravelByReferenceInChunksAndOverTheCommunicator) {
  make_bodies();
  auto source = MappedHostRegion::create(*a_stub_, a_->local_handle_socket(), region_bytes_);
  ASSERT_NE(source, nullptr);
  // A body too large for a batch payload makes its shard's packing fail whole (every body of
  // that shard then travels by reference), so the large bodies and the others are put in two
  // calls of one operation.
  for (const bool large : {true, false}) {
    v2::BatchPutIfAbsentFromRegionRequest put;
    std::vector<PlacedRange> ranges;
    for (const Body& body : bodies_) {
      if (by_reference(body) != large) continue;
      std::memcpy(source->bytes() + body.offset, body.bytes.data(), body.bytes.size());
      v2::BatchPutIfAbsentFromRegionItem* item = put.add_items();
      item->mutable_selection()->set_artifact_id(body.id);
      *item->mutable_invariant() = byte_put_invariant(body.bytes, body.strict);
      ranges.push_back({body.id, body.offset, body.bytes.size()});
    }
    *put.mutable_source_layout() = host_region_layout(source->region(), source->size(), ranges);
    put.set_pid(getpid());
    put.set_operation_id("put-by-ref");
    v2::BatchPutIfAbsentFromRegionResponse put_answer;
    grpc::Status status = a_stub_->BatchPutIfAbsentFromRegion(
        context_with_deadline(kCallTimeout).get(), put, &put_answer);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(put_answer.outcomes_size(), put.items_size());
    for (const v2::BatchItemOutcome& outcome : put_answer.outcomes()) {
      EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK)
          << outcome.artifact_id() << " " << outcome.message();
      EXPECT_EQ(outcome.message(), "created") << outcome.artifact_id();
    }
  }
  for (const auto& [shard, lease] : store_->shard_leases()) {
    EXPECT_EQ(lease.holder_daemon_id, "daemon-b") << shard;
  }

  // The put: A issued one PUT reference per body too large for a batch payload, and B fetched
  // each from A's address in calls of kMaxChunkBytes, all of its bytes; the rest B pulled over
  // the communicator from A's exports.
  int referenced = 0;
  for (const Body& body : bodies_) referenced += by_reference(body);
  // Which road each body took (by reference in chunks, or over the communicator) is in no reply
  // or status of either daemon, so their summary lines are read for it. Each daemon's lines are
  // read from its output as they come: wait for A's summaries of the two puts, written before it
  // answered, and for B's summary of each home call A made.
  const std::string put_summary = "byte_artifact.batch_put_if_absent_from_region_summary";
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(a_->process().read_until(absl::StrCat(put_summary, " operation_id=put-by-ref")));
  }
  const std::string a_log = a_->process().all();
  const uint64_t home_calls = sum_of(a_log, put_summary, "remote_home_batches");
  EXPECT_GT(home_calls, 0u);
  for (uint64_t n = 0; n < home_calls; ++n) {
    ASSERT_TRUE(b_->process().read_until(
        "byte_artifact.home_batch_put_if_absent_summary operation_id=put-by-ref"));
  }
  const std::string b_log = b_->process().all();
  EXPECT_EQ(sum_of(a_log, put_summary, "remote_payload_refs"), static_cast<uint64_t>(referenced));
  EXPECT_GT(sum_of(a_log, put_summary, "remote_batch_segmented_region_export_items"), 0u);
  EXPECT_EQ(sum_of(b_log, "byte_artifact.home_batch_put_if_absent_summary", "payload_ref_items"),
            static_cast<uint64_t>(referenced));
  auto fetched_by_reference = [](const std::string& log, const std::string& direction,
                                 const std::string& issuer_port) {
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;  // id: bytes, chunk calls
    for (const auto& fields : event_lines(log, "payload_ref.remote_fetch_summary")) {
      if (fields.at("direction") != direction) continue;
      EXPECT_TRUE(absl::EndsWith(fields.at("issuer_address"), absl::StrCat(":", issuer_port)))
          << fields.at("issuer_address");
      EXPECT_EQ(number(fields, "max_chunk_bytes"), kMaxChunkBytes);
      auto& [bytes, calls] = out[fields.at("artifact_id")];
      bytes += number(fields, "requested_bytes");
      calls += number(fields, "chunk_rpcs");
    }
    return out;
  };
  // Every batch transport of one direction opened over the communicator from `producer`'s
  // exports, `bytes` in all.
  auto expect_pulled = [](const std::string& log, const std::string& direction,
                          const std::string& producer, uint64_t bytes) {
    uint64_t pulled = 0;
    for (const auto& fields : event_lines(log, "batch_payload_ref.communicator_open_summary")) {
      if (fields.at("direction") != direction) continue;
      EXPECT_EQ(fields.at("remote"), "true");
      EXPECT_EQ(fields.at("producer_daemon_id"), producer);
      pulled += number(fields, "payload_bytes");
    }
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(pulled, bytes);
  };
  auto expect_fetched = [&](const std::map<std::string, std::pair<uint64_t, uint64_t>>& fetched) {
    for (const Body& body : bodies_) {
      SCOPED_TRACE(body.id);
      if (!by_reference(body)) {
        EXPECT_FALSE(fetched.contains(body.id));
        continue;
      }
      ASSERT_TRUE(fetched.contains(body.id));
      EXPECT_EQ(fetched.at(body.id).first, body.bytes.size());
      EXPECT_GE(fetched.at(body.id).second,
                (body.bytes.size() + kMaxChunkBytes - 1) / kMaxChunkBytes);
    }
  };
  {
    SCOPED_TRACE("put");
    expect_fetched(fetched_by_reference(b_log, "put", std::to_string(a_->port())));
  }
  {
    SCOPED_TRACE("put");
    uint64_t batched = 0;
    for (const Body& body : bodies_) batched += by_reference(body) ? 0 : body.bytes.size();
    EXPECT_EQ(sum_of(a_log, put_summary, "remote_batch_transport_bytes"), batched);
    expect_pulled(b_log, "put", "daemon-a", batched);
  }

  // The get through A into another region of the client: B answers the large bodies with GET
  // references A fetches from B in chunks, and the others in batch slices over the communicator.
  auto target = MappedHostRegion::create(*a_stub_, a_->local_handle_socket(), region_bytes_);
  ASSERT_NE(target, nullptr);
  std::memset(target->bytes(), 0x5a, target->size());
  v2::BatchGetIntoRegionRequest get;
  for (const Body& body : bodies_) get.add_selections()->set_artifact_id(body.id);
  *get.mutable_target_layout() = host_region_layout(target->region(), target->size(), placed());
  get.set_pid(getpid());
  get.set_operation_id("get-by-ref");
  v2::BatchGetIntoRegionResponse got;
  grpc::Status status =
      a_stub_->BatchGetIntoRegion(context_with_deadline(kCallTimeout).get(), get, &got);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(got.outcomes_size(), static_cast<int>(bodies_.size()));
  uint64_t end = 0;
  for (size_t n = 0; n < bodies_.size(); ++n) {
    const Body& body = bodies_[n];
    SCOPED_TRACE(body.id);
    EXPECT_EQ(got.outcomes(static_cast<int>(n)).status(), v2::BATCH_ITEM_STATUS_OK)
        << got.outcomes(static_cast<int>(n)).message();
    EXPECT_TRUE(std::string(target->bytes() + body.offset, body.bytes.size()) == body.bytes);
    EXPECT_EQ(std::string(target->bytes() + end, body.offset - end),
              std::string(body.offset - end, '\x5a'));
    end = body.offset + body.bytes.size();
  }
  ASSERT_TRUE(a_->process().read_until(
      "byte_artifact.batch_get_into_region_summary operation_id=get-by-ref"));
  const std::string a_after = a_->process().all();
  const std::string home = "byte_artifact.batch_get_into_region_home_response";
  EXPECT_EQ(sum_of(a_after, home, "payload_ref_items"), static_cast<uint64_t>(referenced));
  EXPECT_GT(sum_of(a_after, home, "batch_slice_items"), 0u);
  EXPECT_GT(sum_of(a_after, home, "communicator_transports"), 0u);
  EXPECT_EQ(sum_of(a_after, home, "grpc_chunk_transports"), 0u);
  uint64_t batched = 0;  // neither inline in B's answers nor by reference
  for (const Body& body : bodies_) {
    if (body.bytes.size() > kInlineThresholdBytes && !by_reference(body)) {
      batched += body.bytes.size();
    }
  }
  {
    SCOPED_TRACE("get");
    expect_fetched(fetched_by_reference(a_after, "get", std::to_string(b_->port())));
    expect_pulled(a_after, "get", "daemon-b", batched);
  }

  EXPECT_TRUE(a_->serving());
  EXPECT_TRUE(b_->serving());
  EXPECT_TRUE(a_->process().errors().empty()) << a_->process().all();
  EXPECT_TRUE(b_->process().errors().empty()) << b_->process().all();
}

}  // namespace
}  // namespace marrowgate::testing::payload_refs_between_daemons
