// Byte artifacts on one daemon started from examples/local.yaml as `make run` starts it: no global
// store and no capability key in the file. This process is the client: it puts bodies from a
// daemon-made host region of its own and gets them back into another, by the example's rules
// (bodies past the 1 MiB inline threshold leave the home by payload reference).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/time/time.h"
#include "core/common/testing/eventually.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing {
namespace {

namespace fs = std::filesystem;
namespace v2 = marrowgate::daemon::v2;
using store::loader::testing::pattern_bytes;

constexpr uint64_t kLargeBody = (3u << 20) + 4097;  // past the example's inline threshold
constexpr uint64_t kSmallBody = 4099;
constexpr uint64_t kRegionBytes = 4u << 20;
constexpr uint64_t kSmallAt = 7u << 19;  // behind the large body, inside the region

constexpr absl::Duration kExampleCallTimeout = absl::Seconds(60);

std::string read_example(const std::string& name) {
  std::ifstream in(fs::path(MG_SOURCE_DIR) / "examples" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of the one key file the daemon made under its runtime root; empty when there is none.
std::string local_key_text(const fs::path& home) {
  std::string text;
  int found = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home)) {
    if (entry.path().filename() != "capability_token_key") continue;
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    ++found;
  }
  return found == 1 ? text : "";
}

struct LocalBody {
  std::string id;
  std::string bytes;
  uint64_t offset = 0;  // in the source and in the target region
};

class ExampleLocalByteArtifactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string example = read_example("local.yaml");
    ASSERT_FALSE(absl::StrContains(example, "\ncapability_tokens:")) << "the example names a key";
    ASSERT_TRUE(absl::StrContains(example, "    port: 50051")) << "the example's port moved";
    ASSERT_TRUE(absl::StrContains(example, kExampleTier)) << "the example's stable tier moved";
    TestDaemon::Setup setup;
    setup.name = "example_local_byte_artifacts";
    setup.base = [example, tier = tier_](const fs::path& storage_root,
                                         const std::string& socket_path) {
      const std::string out =
          absl::StrReplaceAll(example, {{"    port: 50051", "    port: 0"},
                                        {"storage_path: build/run-local/storage",
                                         absl::StrCat("storage_path: ", storage_root.string())},
                                        {kExampleTier, absl::StrCat("    stable_bytes: ", tier)}});
      return absl::StrCat(
          out, "lifecycle:\n  handle_leases:\n    local_handle_socket_path: ", socket_path, "\n");
    };
    auto started = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    source_ = MappedHostRegion::create(*stub_, daemon_->local_handle_socket(), kRegionBytes);
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override {
    source_.reset();
    stub_.reset();
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
    }
  }

  // The bodies' bytes copied into the source region, then one put of all of them; the outcome
  // messages in order ("created", "joined", or the status and message of a refusal).
  std::vector<std::string> put(const std::vector<LocalBody>& bodies) {
    v2::BatchPutIfAbsentFromRegionRequest request;
    std::vector<PlacedRange> placed;
    for (const LocalBody& body : bodies) {
      std::memcpy(source_->bytes() + body.offset, body.bytes.data(), body.bytes.size());
      v2::BatchPutIfAbsentFromRegionItem* item = request.add_items();
      item->mutable_selection()->set_artifact_id(body.id);
      *item->mutable_invariant() = byte_put_invariant(body.bytes, /*strict=*/true);
      placed.push_back({body.id, body.offset, body.bytes.size()});
    }
    *request.mutable_source_layout() =
        host_region_layout(source_->region(), source_->size(), placed);
    request.set_pid(getpid());
    v2::BatchPutIfAbsentFromRegionResponse response;
    const grpc::Status status = stub_->BatchPutIfAbsentFromRegion(
        context_with_deadline(kExampleCallTimeout).get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> out;
    for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
      out.push_back(
          outcome.status() == v2::BATCH_ITEM_STATUS_OK
              ? outcome.message()
              : absl::StrCat(v2::BatchItemStatus_Name(outcome.status()), " ", outcome.message()));
    }
    return out;
  }

  // A get of the bodies into a fresh region at their offsets: per body "OK" when its bytes came
  // back exactly, else the outcome's status and message (or "wrong bytes").
  std::vector<std::string> get(const std::vector<LocalBody>& bodies) {
    auto target = MappedHostRegion::create(*stub_, daemon_->local_handle_socket(), kRegionBytes);
    EXPECT_NE(target, nullptr);
    if (target == nullptr) return {};
    std::memset(target->bytes(), 0x5a, target->size());
    v2::BatchGetIntoRegionRequest request;
    std::vector<PlacedRange> placed;
    for (const LocalBody& body : bodies) {
      request.add_selections()->set_artifact_id(body.id);
      placed.push_back({body.id, body.offset, body.bytes.size()});
    }
    *request.mutable_target_layout() = host_region_layout(target->region(), target->size(), placed);
    request.set_pid(getpid());
    v2::BatchGetIntoRegionResponse response;
    const grpc::Status status = stub_->BatchGetIntoRegion(
        context_with_deadline(kExampleCallTimeout).get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> out;
    for (int n = 0; n < response.outcomes_size(); ++n) {
      const v2::BatchItemOutcome& outcome = response.outcomes(n);
      const LocalBody& body = bodies[static_cast<size_t>(n)];
      if (outcome.status() != v2::BATCH_ITEM_STATUS_OK) {
        out.push_back(
            absl::StrCat(v2::BatchItemStatus_Name(outcome.status()), " ", outcome.message()));
      } else {
        const bool exact =
            std::string(target->bytes() + body.offset, body.bytes.size()) == body.bytes;
        out.push_back(exact ? "OK" : "wrong bytes");
      }
    }
    return out;
  }

  static constexpr char kExampleTier[] = "    stable_bytes: 2GB";
  std::string tier_ = "2GB";  // engine.memory_tiers.stable_bytes, set before SetUp
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::unique_ptr<MappedHostRegion> source_;
};

// The example with a stable host tier of 3 MiB: room for two bodies of 1.25 MiB, not three.
class ExampleLocalSmallTierTest : public ExampleLocalByteArtifactsTest {
 protected:
  ExampleLocalSmallTierTest() { tier_ = "3MB"; }
};

TEST_F(ExampleLocalByteArtifactsTest, ALargeAndASmallBodyComeBackAsTheyWerePut) {
  const std::vector<LocalBody> bodies = {
      {"cgid:byte_artifact~ns~eng~model~layout~large", pattern_bytes(kLargeBody, 1), 0},
      {"cgid:byte_artifact~ns~eng~model~layout~small", pattern_bytes(kSmallBody, 2), kSmallAt},
  };
  EXPECT_EQ(put(bodies), (std::vector<std::string>{"created", "created"}));
  EXPECT_EQ(get(bodies), (std::vector<std::string>{"OK", "OK"}));
  EXPECT_EQ(put(bodies), (std::vector<std::string>{"joined", "joined"}));
  // The large body's payload reference was signed with a key the daemon made for itself, which
  // it never logs.
  const std::string key = local_key_text(daemon_->dir() / "home");
  ASSERT_EQ(key.size(), 65u);
  EXPECT_FALSE(absl::StrContains(daemon_->process().all(), key.substr(0, 64)));
}

// ClearMem releases the bodies with every other replica: the ids are gone as after a restart, and
// a put under them makes them anew, with the bytes it had before or with others.
TEST_F(ExampleLocalByteArtifactsTest, APutAfterClearMemCreatesTheBodyAnew) {
  std::vector<LocalBody> bodies = {
      {"cgid:byte_artifact~ns~eng~model~layout~large", pattern_bytes(kLargeBody, 3), 0},
      {"cgid:byte_artifact~ns~eng~model~layout~small", pattern_bytes(kSmallBody, 4), kSmallAt},
  };
  const auto clear_mem = [&] {
    v2::ClearMemResponse cleared;
    const grpc::Status status =
        stub_->ClearMem(context_with_deadline(kExampleCallTimeout).get(), {}, &cleared);
    EXPECT_TRUE(status.ok()) << status.error_message();
  };
  const std::vector<std::string> created = {"created", "created"};
  ASSERT_EQ(put(bodies), created);
  clear_mem();
  for (const std::string& outcome : get(bodies)) {
    EXPECT_TRUE(absl::StartsWith(outcome, "BATCH_ITEM_STATUS_MISS")) << outcome;
  }
  EXPECT_EQ(put(bodies), created);
  EXPECT_EQ(get(bodies), (std::vector<std::string>{"OK", "OK"}));

  clear_mem();
  bodies[0].bytes = pattern_bytes(kLargeBody, 5);
  bodies[1].bytes = pattern_bytes(kSmallBody, 6);
  EXPECT_EQ(put(bodies), created);
  EXPECT_EQ(get(bodies), (std::vector<std::string>{"OK", "OK"}));
}

// The stable host tier holds the bodies too: a body that does not fit in it evicts an earlier
// body, whoever put it, and its put still answers "created". A get of the evicted id answers
// MISS, as for an id never put; the id keeps its bytes' identity, so a put of other bytes under
// it is refused, and a put of the same bytes answers "joined" and makes it readable again. A body
// larger than the whole tier evicts nothing: it is refused.
TEST_F(ExampleLocalSmallTierTest, ABodyPastTheStableTierEvictsAnEarlierBody) {
  constexpr uint64_t kBody = (5u << 18) + 4097;  // past the inline threshold
  constexpr uint64_t kSecondAt = 2u << 20;
  const auto body = [&](const char* name, uint32_t seed, uint64_t at) {
    return LocalBody{absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~", name),
                     pattern_bytes(kBody, seed), at};
  };
  const LocalBody too_large{"cgid:byte_artifact~ns~eng~model~layout~too-large",
                            pattern_bytes((3u << 20) + 1, 6), 0};
  EXPECT_EQ(put({too_large}),
            (std::vector<std::string>{
                absl::StrCat("BATCH_ITEM_STATUS_INTERNAL_ERROR body of ", too_large.bytes.size(),
                             " bytes exceeds the host tier's capacity of ", 3u << 20, " bytes")}));
  const LocalBody first = body("first", 7, 0);
  const LocalBody second = body("second", 8, kSecondAt);
  const LocalBody third = body("third", 9, 0);
  const std::vector<std::string> created = {"created"};
  ASSERT_EQ(put({first}), created);
  ASSERT_EQ(put({second}), created);
  EXPECT_EQ(get({first, second}), (std::vector<std::string>{"OK", "OK"}));

  EXPECT_EQ(put({third}), created);
  const auto missed = [](const std::string& outcome) {
    return absl::StartsWith(outcome, "BATCH_ITEM_STATUS_MISS");
  };
  std::vector<std::string> earlier;
  EXPECT_TRUE(common::testing::eventually([&] {
    earlier = get({first, second});
    return earlier.size() == 2 && missed(earlier[0]) != missed(earlier[1]);
  })) << absl::StrJoin(earlier, ", ");
  const LocalBody& evicted = missed(earlier[0]) ? first : second;
  const LocalBody& kept = missed(earlier[0]) ? second : first;
  EXPECT_EQ(earlier, (std::vector<std::string>{missed(earlier[0]) ? earlier[0] : "OK",
                                               missed(earlier[1]) ? earlier[1] : "OK"}));
  EXPECT_EQ(get({kept, LocalBody{third.id, third.bytes, kept.offset == 0 ? kSecondAt : 0}}),
            (std::vector<std::string>{"OK", "OK"}));
  const LocalBody other{evicted.id, pattern_bytes(kBody, 10), evicted.offset};
  EXPECT_EQ(put({other}),
            (std::vector<std::string>{
                "BATCH_ITEM_STATUS_FAILED_PRECONDITION put_if_absent invariant mismatch"}));
  EXPECT_EQ(put({evicted}), (std::vector<std::string>{"joined"}));
  EXPECT_EQ(get({evicted}), (std::vector<std::string>{"OK"}));
}

}  // namespace
}  // namespace marrowgate::testing
