/*
 * Tests the byte-artifact requester by calling its batch methods against scripted homes, then
 * checking the outcome of each item, the calls the homes saw, the log lines and, where bytes move,
 * the stored bodies or the bytes in the region. FakeHomes plays the routing and the home calls,
 * and the fixtures build on one another: exists and touch first, then puts with a store engine and
 * a payload broker, then gets into registered memory regions. A test scripts the routes and
 * answers, makes a requester over the fixture's members and then calls it, so the scripts do not
 * change while a call runs. Some tests drive the apply-plan helpers directly, and the last one
 * runs the real home-call class against a gRPC server in this process.
 */
#include "daemon/service/byte_artifacts/byte_artifact_requester.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/thread_pool_executor.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "daemon/service/byte_artifacts/byte_artifact_home_calls.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester_internal.h"
#include "daemon/service/byte_artifacts/home_shard_authority.h"
#include "daemon/service/models/artifact_profile_runtime.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/service/testing/body_engine.h"
#include "daemon/service/testing/fake_home_body_store.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/device_buffer.h"
#include "gmock/gmock.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {
namespace {

// The peer of a local caller the kernel vouches for as this process, so that the region calls
// take this process's pid as the caller's.
constexpr char kCaller[] = "inproc:requester";

namespace mts = materialization_target_storage;

// The ids, the scripted routes and the requester's options have to agree on this count. An id is
// placed by resolve_home_shard(id, kShards), so a requester made with another count would ask a
// shard that the test did not route. The wave test uses 64 instead, and uses it both for its ids
// and for its options.
constexpr uint32_t kShards = 8;
// The id that FakeHomes reports as this daemon's own. It also stands in for a null connection, so
// a home call made in process is recorded under this name, and a route or redirect that names it
// leads back here.
constexpr char kOwn[] = "daemon-a";

// The result is dereferenced without a check, so an id passed here must be one the profile can
// place in a shard. The ids built in these tests all have the byte-artifact form.
uint64_t shard_of(const std::string& id) {
  return *artifact_profile_runtime_for(2).resolve_home_shard(id, kShards);
}

// Byte-artifact ids grouped by their shard: ids_in[s][n] is the n-th id of shard s.
std::map<uint64_t, std::vector<std::string>> ids_by_shard(int per_shard) {
  std::map<uint64_t, std::vector<std::string>> out;
  // Counts the shards whose bucket has reached per_shard; the loop ends when all kShards have.
  // per_shard must be at least 1, because with 0 no bucket would ever take the step to full and
  // the loop would have no end.
  size_t full = 0;
  // Tries model0, model1 and so on, and drops an id whose shard already has enough. The candidates
  // come in the same order at each call, so a map made with 3 ids per shard begins each bucket
  // with the same 2 ids as a map made with 2.
  for (int i = 0; full < kShards; ++i) {
    std::string id = absl::StrCat("cgid:byte_artifact~ns~eng~model", i, "~layout~key");
    auto& bucket = out[shard_of(id)];
    if (static_cast<int>(bucket.size()) < per_shard) {
      bucket.push_back(id);
      // Reached once per bucket, at the push that fills it. The size check above turns away later
      // ids of that shard, so a bucket is not counted twice.
      if (static_cast<int>(bucket.size()) == per_shard) ++full;
    }
  }
  return out;
}

// Carries the id of the daemon it was made for and nothing else. The home calls cast the base
// pointer back to this type to learn which home is being played, so a connection given to
// FakeHomes must be one that its own connect() returned, or null for this daemon.
class FakeConnection final : public HomeConnection {
 public:
  explicit FakeConnection(std::string holder) : holder(std::move(holder)) {}
  const std::string holder;
};

// Routes, homes and their answers by script. A home answers OK for the ids it holds and MISS
// for the rest, unless it redirects (every item FAILED_PRECONDITION and a redirect fence), fails
// the call, or omits an id.
class FakeHomes final : public ByteArtifactHomes {
 public:
  std::string daemon_id() const override { return kOwn; }
  bool routed() const override { return routed_; }

  // Answers only for the shards that a test scripted. A shard without a script is missing from the
  // map, which is a different input from a shard present with an unusable route: the put tests
  // expect "routing lease unavailable" for the first and the scripted reason for the second.
  absl::flat_hash_map<uint64_t, RequesterShardRoute> refresh_routing(
      const std::vector<uint64_t>& shard_ids, absl::Time) override {
    absl::MutexLock lock(&mu_);
    ++refreshes_;
    // Replaced at each refresh, even by an empty list, so refreshed() tells what the last call
    // asked for and nothing about earlier ones.
    refreshed_ = shard_ids;
    absl::flat_hash_map<uint64_t, RequesterShardRoute> out;
    for (uint64_t shard : shard_ids) {
      if (auto it = routes_.find(shard); it != routes_.end()) out[shard] = it->second;
    }
    return out;
  }
  // Judges a redirect by its holder alone: "daemon-refused" is turned down and any other name is
  // accepted. The route takes its holder and generation from the redirect fence, so a shard routed
  // at generation 7 is retried at 8, which is what the scripted homes put into their redirects.
  RequesterShardRoute check_routing_epoch(uint64_t, const v2::RouteFence& redirect,
                                          absl::Time now) override {
    {
      absl::MutexLock lock(&mu_);
      // Keeps the instant the caller passed in, not the time at which this runs. A requester that
      // reused the time of the call's start would be seen by it, since that lies before the first
      // home call.
      instants_["check_routing_epoch"] = now;
    }
    RequesterShardRoute route;
    route.usable = redirect.holder_daemon_id() != "daemon-refused";
    route.error = route.usable ? "" : "home routing_epoch mismatch";
    route.holder_daemon_id = redirect.holder_daemon_id();
    route.lease_generation = redirect.lease_generation();
    return route;
  }
  // Adds one entry per call and keeps the names as given, so a test can tell both how often
  // warming ran and whether a holder was listed more than once in it.
  void warm_directory(const std::vector<std::string>& ids, absl::Time) override {
    absl::MutexLock lock(&mu_);
    warmed_.push_back(ids);
  }
  // The attempt is counted and its instant stored before the answer is decided, so an unresolvable
  // home still shows a connect. The error text used here does not reach the items: the tests
  // expect "home daemon address unavailable" in its place.
  absl::StatusOr<std::shared_ptr<HomeConnection>> connect(absl::string_view daemon_id,
                                                          absl::Time now) override {
    absl::MutexLock lock(&mu_);
    ++connects_[std::string(daemon_id)];
    instants_[absl::StrCat("connect ", daemon_id)] = now;
    if (unresolvable_.contains(daemon_id)) return absl::NotFoundError("daemon endpoint not found");
    return std::make_shared<FakeConnection>(std::string(daemon_id));
  }
  // A home without an entry in caps_ reports a default PeerBatchCapabilities. The remote put test
  // relies on that: its home without an entry is sent payload refs, while the one that reports
  // gRPC chunk refs is sent a pack.
  PeerBatchCapabilities peer_capabilities(absl::string_view daemon_id, absl::Time) override {
    {
      absl::MutexLock lock(&mu_);
      ++support_lookups_[std::string(daemon_id)];
    }
    auto it = caps_.find(daemon_id);
    return it == caps_.end() ? PeerBatchCapabilities{} : it->second;
  }
  // Uses up one scripted answer per check. A put to this daemon's own home checks its fence twice,
  // before staging and before the install, so the script {accepted, moved} lets the first check
  // pass and refuses the second, while {moved} stops the put before anything is staged.
  absl::StatusOr<RequesterLocalFence> check_local_fence(const v2::RouteFence& fence,
                                                        absl::Time) override {
    absl::MutexLock lock(&mu_);
    // Stored before the answer is chosen, so a refused check leaves its mark too, and the number
    // kept is the generation the caller asked with rather than the one in the answer.
    local_fence_generations_.push_back(fence.lease_generation());
    if (local_fences_.empty()) return RequesterLocalFence{true, fence.lease_generation(), ""};
    absl::StatusOr<RequesterLocalFence> answer = local_fences_.front();
    local_fences_.pop_front();
    return answer;
  }

  // This and the touch call both go through answer_. The response's clear_redirect is handed over
  // as a callback, since the helper gets only pointers into the response and cannot clear the
  // field through them.
  grpc::Status home_batch_exists(const HomeConnection* connection, bool,
                                 const v2::HomeBatchExistsRequest& request,
                                 v2::HomeBatchExistsResponse* response) override {
    return answer_(connection, request.fence(), request.artifact_ids(),
                   response->mutable_outcomes(), response->mutable_redirect(),
                   [&] { response->clear_redirect(); });
  }
  // Records the call first and then answers by rank: a scripted failure, then a redirect, then
  // get_home_. A home that fails or redirects therefore still appears in calls(), which the tests
  // use to see who was asked and with which generation.
  grpc::Status home_batch_get(const HomeConnection* connection, bool,
                              const v2::HomeBatchGetRequest& request,
                              v2::HomeBatchGetResponse* response) override {
    const std::string holder =
        connection == nullptr ? kOwn : static_cast<const FakeConnection*>(connection)->holder;
    {
      absl::MutexLock lock(&mu_);
      calls_.push_back({holder, request.fence().shard_id(), request.fence().lease_generation(),
                        static_cast<size_t>(request.artifact_ids_size())});
    }
    if (auto it = failures_.find(holder); it != failures_.end()) return it->second;
    if (auto it = redirects_.find(holder); it != redirects_.end()) {
      // Every id asked for gets its own refused item next to the redirect fence. If the requester
      // does not follow the redirect, these items are what it has to work with; the get tests
      // expect their status and message to stand when a retry is redirected again.
      for (const std::string& id : request.artifact_ids()) {
        v2::HomeBatchGetItem* item = response->add_items();
        item->set_artifact_id(id);
        item->set_status(v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
        item->set_message("stale shard lease fence");
      }
      v2::RouteFence* redirect = response->mutable_redirect();
      redirect->set_shard_id(request.fence().shard_id());
      // One more than the generation asked with, which makes the hops of a shard distinguishable:
      // a route at 7 leads to a retry at 8, and a redirect from that second home would name 9.
      redirect->set_lease_generation(request.fence().lease_generation() + 1);
      redirect->set_holder_daemon_id(it->second);
      redirect->set_routing_epoch(1);
      return grpc::Status::OK;
    }
    // With no script set, the call fails with UNIMPLEMENTED instead of giving an empty OK answer,
    // so a test that reaches a home it did not script gets failed items.
    if (!get_home_) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    return get_home_(holder, request, response);
  }
  // Ranks its answers as the get call does and records the number of items sent, so a test can see
  // that an item ended before the home call was left out of the request.
  grpc::Status home_batch_put_if_absent(const HomeConnection* connection, bool,
                                        const v2::HomeBatchPutIfAbsentRequest& request,
                                        v2::HomeBatchPutIfAbsentResponse* response) override {
    const std::string holder =
        connection == nullptr ? kOwn : static_cast<const FakeConnection*>(connection)->holder;
    {
      // The lock covers the recording and is released before put_home_ runs. The wave test needs
      // this: its homes wait for one another inside put_home_, and with mu_ held the second call
      // of a wave could not even be recorded.
      absl::MutexLock lock(&mu_);
      calls_.push_back({holder, request.fence().shard_id(), request.fence().lease_generation(),
                        static_cast<size_t>(request.items_size())});
      // try_emplace keeps the time of the first put to a holder, while the entries for connects
      // and epoch checks are overwritten by later ones. The redirect test compares the two kinds:
      // what it checks has to lie at or after the start of the first home call.
      instants_.try_emplace(absl::StrCat("put to ", holder), absl::Now());
    }
    if (auto it = failures_.find(holder); it != failures_.end()) return it->second;
    if (auto it = redirects_.find(holder); it != redirects_.end()) {
      // These outcomes carry no message, unlike the refused items of the other home calls. This is
      // why the put test of a second redirect expects UNAVAILABLE with an empty text.
      for (const auto& item : request.items()) {
        auto* o = response->add_outcomes();
        o->set_artifact_id(item.artifact_id());
        o->set_status(v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
      }
      auto* redirect = response->mutable_redirect();
      redirect->set_shard_id(request.fence().shard_id());
      redirect->set_lease_generation(request.fence().lease_generation() + 1);
      redirect->set_holder_daemon_id(it->second);
      redirect->set_routing_epoch(1);
      return grpc::Status::OK;
    }
    if (!put_home_) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    return put_home_(holder, request, response);
  }
  grpc::Status home_batch_touch_ttl(const HomeConnection* connection, bool,
                                    const v2::HomeBatchTouchTtlRequest& request,
                                    v2::HomeBatchTouchTtlResponse* response) override {
    return answer_(connection, request.fence(), request.artifact_ids(),
                   response->mutable_outcomes(), response->mutable_redirect(),
                   [&] { response->clear_redirect(); });
  }

  // With the default generation of 7, a recorded call at 8 marks a retry after one redirect. A
  // second script for the same shard replaces the first.
  void route(uint64_t shard, std::string holder, uint64_t generation = 7) {
    routes_[shard] = RequesterShardRoute{true, generation, std::move(holder), ""};
  }
  // Makes a route that is present but unusable, with generation 0 and no holder. The reason
  // becomes the item's message; when it is empty, the touch test expects "routing lease
  // unavailable" instead.
  void unroutable(uint64_t shard, std::string error) {
    routes_[shard] = RequesterShardRoute{false, 0, "", std::move(error)};
  }
  // This daemon's next fence checks answer these, in order; then every check accepts.
  void answer_local_fences(std::vector<absl::StatusOr<RequesterLocalFence>> answers) {
    absl::MutexLock lock(&mu_);
    local_fences_.assign(answers.begin(), answers.end());
  }
  // Forgets the routes, failures, redirects and unresolvable homes scripted so far, and what was
  // called.
  void reset() {
    // The home scripts, the capabilities, the id sets and routed_ are kept, and so are the refresh
    // count, the last refreshed list and the instants. A test that resets between its steps has to
    // compare refreshes() with a value it read earlier and not with zero.
    routes_.clear();
    failures_.clear();
    redirects_.clear();
    unresolvable_.clear();
    absl::MutexLock lock(&mu_);
    local_fences_.clear();
    local_fence_generations_.clear();
    calls_.clear();
    connects_.clear();
    support_lookups_.clear();
    warmed_.clear();
  }

  // False selects the local-only mode, in which this daemon is the home of every shard. It is
  // consulted at each call, so a test may flip it between two calls of one requester.
  bool routed_ = true;
  absl::flat_hash_set<std::string> unresolvable_;
  absl::flat_hash_set<std::string> held_;                    // ids every home holds
  absl::flat_hash_set<std::string> omitted_;                 // ids homes leave unanswered
  absl::flat_hash_set<std::string> answered_once_;  // ids homes answer once however often asked
  absl::flat_hash_set<std::string> answered_twice_;  // ids answered again MISS "second answer"
  absl::flat_hash_map<std::string, std::string> redirects_;  // holder -> where it redirects
  absl::flat_hash_map<std::string, grpc::Status> failures_;  // holder -> the call's status
  // Keyed by daemon id and left alone by reset(), so a test that runs several cases against one
  // home scripts its capabilities once.
  absl::flat_hash_map<std::string, PeerBatchCapabilities> caps_;
  // Runs outside mu_ on whichever thread makes the home call. Shards may be put in parallel, so a
  // script that counts or collects across shards needs a lock of its own, as read_back_homes has
  // in seen_mu_.
  std::function<grpc::Status(const std::string&, const v2::HomeBatchPutIfAbsentRequest&,
                             v2::HomeBatchPutIfAbsentResponse*)>
      put_home_;
  std::function<grpc::Status(const std::string&, const v2::HomeBatchGetRequest&,
                             v2::HomeBatchGetResponse*)>
      get_home_;

  // One record per home call, in the order in which they were entered. The last field counts the
  // ids or items of the request, so an id asked for twice counts twice.
  struct Call {
    std::string holder;
    uint64_t shard = 0;
    uint64_t lease_generation = 0;
    size_t ids = 0;
  };
  std::vector<Call> calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }
  int connects(const std::string& id) const {
    absl::MutexLock lock(&mu_);
    auto it = connects_.find(id);
    return it == connects_.end() ? 0 : it->second;
  }
  int refreshes() const {
    absl::MutexLock lock(&mu_);
    return refreshes_;
  }
  std::vector<uint64_t> refreshed() const {  // the shard ids of the last refresh
    absl::MutexLock lock(&mu_);
    return refreshed_;
  }
  int support_lookups(const std::string& id) const {
    absl::MutexLock lock(&mu_);
    auto it = support_lookups_.find(id);
    return it == support_lookups_.end() ? 0 : it->second;
  }
  std::vector<uint64_t> local_fence_generations() const {  // of this daemon's fence checks
    absl::MutexLock lock(&mu_);
    return local_fence_generations_;
  }
  std::vector<std::vector<std::string>> warmed() const {
    absl::MutexLock lock(&mu_);
    return warmed_;
  }
  // The instant the last "check_routing_epoch" or "connect <daemon id>" was given, or at which
  // the first "put to <daemon id>" began.
  absl::Time instant(const std::string& what) const {
    absl::MutexLock lock(&mu_);
    auto it = instants_.find(what);
    return it == instants_.end() ? absl::InfinitePast() : it->second;
  }

 private:
  // The common body of exists and touch. It is a template because the two calls have different
  // generated message types whose ids and outcomes have the same shape.
  template <typename Ids, typename Outcomes, typename Clear>
  grpc::Status answer_(const HomeConnection* connection, const v2::RouteFence& fence,
                       const Ids& ids, Outcomes* outcomes, v2::RouteFence* redirect, Clear clear) {
    const std::string holder =
        connection == nullptr ? kOwn : static_cast<const FakeConnection*>(connection)->holder;
    {
      absl::MutexLock lock(&mu_);
      calls_.push_back(
          {holder, fence.shard_id(), fence.lease_generation(), static_cast<size_t>(ids.size())});
    }
    // Holds for each exists and touch call, in process or remote: the fence has to name the home
    // that receives it. After a redirect the retry must therefore carry the new holder; a request
    // sent on with its old fence would fail here.
    EXPECT_EQ(fence.holder_daemon_id(), holder);
    EXPECT_EQ(fence.routing_epoch(), 1u);
    if (auto it = failures_.find(holder); it != failures_.end()) return it->second;
    if (auto it = redirects_.find(holder); it != redirects_.end()) {
      for (const std::string& id : ids) {
        auto* o = outcomes->Add();
        o->set_artifact_id(id);
        o->set_status(v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
        o->set_message("stale shard lease fence");
      }
      redirect->set_shard_id(fence.shard_id());
      redirect->set_lease_generation(fence.lease_generation() + 1);
      redirect->set_holder_daemon_id(it->second);
      redirect->set_routing_epoch(1);
      return grpc::Status::OK;
    }
    // Taking the mutable redirect pointer has already made the field present, so an ordinary
    // answer has to clear it again. Left in place, it would read as a redirect to an empty holder.
    clear();
    absl::flat_hash_set<std::string> answered;
    // An omitted id adds nothing, an id in answered_once_ adds an outcome at its first occurrence
    // only, and an id in answered_twice_ adds two at each occurrence. An id of the last kind that
    // is asked for twice thus gives four outcomes: OK, MISS, OK, MISS when it is held.
    for (const std::string& id : ids) {
      if (omitted_.contains(id)) continue;
      if (answered_once_.contains(id) && !answered.insert(id).second) continue;
      auto* o = outcomes->Add();
      o->set_artifact_id(id);
      o->set_status(held_.contains(id) ? v2::BATCH_ITEM_STATUS_OK : v2::BATCH_ITEM_STATUS_MISS);
      if (answered_twice_.contains(id)) {
        auto* again = outcomes->Add();
        again->set_artifact_id(id);
        again->set_status(v2::BATCH_ITEM_STATUS_MISS);
        again->set_message("second answer");
      }
    }
    return grpc::Status::OK;
  }

  // The home calls of one batch may run on several threads, so what they record is guarded. It is
  // mutable because the const accessors lock it as well.
  mutable absl::Mutex mu_;
  absl::flat_hash_map<uint64_t, RequesterShardRoute> routes_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, int> connects_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, int> support_lookups_ ABSL_GUARDED_BY(mu_);
  std::deque<absl::StatusOr<RequesterLocalFence>> local_fences_ ABSL_GUARDED_BY(mu_);
  std::vector<uint64_t> local_fence_generations_ ABSL_GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> warmed_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, absl::Time> instants_ ABSL_GUARDED_BY(mu_);
  // Grows over the whole life of the fixture; reset() does not set it back.
  int refreshes_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> refreshed_ ABSL_GUARDED_BY(mu_);
};

// The base fixture for exists and touch. The requester gets plain pointers to these members, which
// works because a test's requester is a local and ends before the fixture does. store_ is declared
// ahead of authority_, which is built from its address.
class RequesterTest : public ::testing::Test {
 protected:
  // Sets only what exists and touch need. The put and get fixtures have their own makers, which
  // add the broker, the body backing and the region settings.
  ByteArtifactRequester make(bool gateway = false) {
    ByteArtifactRequester::Deps deps;
    deps.homes = &homes_;
    deps.authority = &authority_;
    deps.async_runtime = &runtime_;
    ByteArtifactRequester::Options options;
    options.shard_count = kShards;
    options.gateway_ingress_enabled = gateway;
    return ByteArtifactRequester(deps, options);
  }

  // Keeps the order and the duplicates of the ids, so that outcome i can be compared with
  // selection i.
  static v2::BatchExistsRequest exists_of(const std::vector<std::string>& ids) {
    v2::BatchExistsRequest request;
    for (const auto& id : ids) request.add_selections()->set_artifact_id(id);
    return request;
  }

  FakeHomes homes_;
  testing::FakeHomeBodyStore store_;
  HomeShardAuthority authority_{&store_};
  common::AsyncRuntime runtime_{common::AsyncRuntime::Options{2, 2, "requester-test"}};
  // Two ids for each shard. A test that needs more of one shard builds its own map with a larger
  // count.
  std::map<uint64_t, std::vector<std::string>> ids_ = ids_by_shard(2);
};

// Uses at(), so a shard or position outside the map throws and fails the test rather than handing
// out an empty id that the requester would refuse for another reason.
std::string id_of(const std::map<uint64_t, std::vector<std::string>>& ids, uint64_t shard,
                  size_t n = 0) {
  return ids.at(shard).at(n);
}

// The keys of the first `event` line of `log`, in order.
std::vector<std::string> keys_of(const std::string& log, const std::string& event) {
  // The space after the name keeps an event from matching a longer one that begins with the same
  // text. For a last line without a newline, find gives npos and substr then runs to the end of
  // the log.
  const size_t at = log.find(event + " ");
  if (at == std::string::npos) return {};
  const std::string line = log.substr(at, log.find('\n', at) - at);
  std::vector<std::string> keys;
  // Splits at each space, so a word of a message that holds no '=' is passed over. A word that
  // does hold one would be taken for a key, which is why the values in these checks are plain.
  for (absl::string_view token : absl::StrSplit(line, ' ')) {
    const size_t eq = token.find('=');
    if (eq != absl::string_view::npos) keys.emplace_back(token.substr(0, eq));
  }
  return keys;
}

TEST_F(RequesterTest, AdmissionOfExistsAndTouch) {
  struct Case {
    std::string peer;
    bool gateway;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"ipv4:127.0.0.1:5000", false, true},
      {"unix:/tmp/s", false, true},
      {"ipv6:[::1]:5000", false, true},
      {"", false, false},
      {"unknown", false, false},
      {"ipv4:10.0.0.5:5000", false, false},
      {"ipv4:10.0.0.5:5000", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    ByteArtifactRequester requester = make(c.gateway);
    RpcContext rpc("BatchExists", nullptr, false);
    v2::BatchExistsResponse exists;
    grpc::Status status = requester.batch_exists(rpc, c.peer, exists_of({id_of(ids_, 0)}), &exists);
    // No route is scripted, so only the status of the call is judged and not that of its item. An
    // admitted call is OK even when it cannot reach a home.
    EXPECT_EQ(status.ok(), c.admitted);
    v2::BatchTouchTtlRequest touch;
    touch.add_artifact_ids(id_of(ids_, 0));
    touch.set_ttl_ms(0);
    v2::BatchTouchTtlResponse touched;
    grpc::Status touch_status = requester.batch_touch_ttl(rpc, c.peer, touch, &touched);
    if (c.admitted) {
      // Admitted: a zero TTL is the next refusal.
      EXPECT_EQ(touch_status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(touch_status.error_message(), "ttl_ms must be > 0");
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(status.error_message(), "BatchExists requires gateway ingress on non-local peers");
      EXPECT_EQ(touch_status.error_message(),
                "BatchTouchTtl requires gateway ingress on non-local peers");
      // A call refused as a whole leaves the response empty; it does not answer its items one by
      // one.
      EXPECT_TRUE(exists.outcomes().empty());
    }
    EXPECT_TRUE(touched.outcomes().empty());
  }
}

// One call over every road of the dispatch: a local home, two shards of one remote home (one
// connection), an unroutable shard, an unresolvable home, a redirect followed once, a redirect
// whose second home redirects again, a refused redirect, an omitted id and a rejected selection.
TEST_F(RequesterTest, ExistsRoutesEveryShardAndFollowsOneRedirect) {
  // Each shard takes a road of its own, so the first eight rows of `want` can be read by shard
  // number. Rows 8 to 11 are the omitted id, the repeats of the ids of shards 0 and 1, and the
  // refused selection.
  homes_.route(0, kOwn);
  homes_.route(1, "daemon-b");
  homes_.route(2, "daemon-b");
  homes_.unroutable(3, "lease lost");
  homes_.route(4, "daemon-gone");
  homes_.route(5, "daemon-c");
  homes_.route(6, "daemon-d");
  homes_.route(7, "daemon-f");
  homes_.unresolvable_.insert("daemon-gone");
  // daemon-b does not redirect, so shard 5 is answered after one hop and ends OK. Shard 6 goes
  // from daemon-d to daemon-e, which redirects once more; that hop is not taken, and the item ends
  // UNAVAILABLE with the stale fence message.
  homes_.redirects_["daemon-c"] = "daemon-b";
  homes_.redirects_["daemon-d"] = "daemon-e";
  homes_.redirects_["daemon-e"] = "daemon-b";
  homes_.redirects_["daemon-f"] = "daemon-refused";
  homes_.held_ = {id_of(ids_, 0), id_of(ids_, 1), id_of(ids_, 5)};
  homes_.omitted_ = {id_of(ids_, 2, 1)};
  // The id of shard 1 is sent twice and answered once. The requester has to match outcomes to
  // items by id here, since matching by position would leave the last occurrence without an
  // answer.
  homes_.answered_once_ = {id_of(ids_, 1)};

  std::vector<std::string> ids;
  for (uint64_t s = 0; s < kShards; ++s) ids.push_back(id_of(ids_, s));
  ids.push_back(id_of(ids_, 2, 1));
  ids.push_back(id_of(ids_, 0));  // the same id twice
  ids.push_back(id_of(ids_, 1));  // twice, and its home answers it once
  v2::BatchExistsRequest request = exists_of(ids);
  // The artifact id is well formed and its shard is routable, but a view id is not allowed on a
  // byte artifact. The item is answered on its own and keeps its place among the outcomes.
  auto* rejected = request.add_selections();
  rejected->set_artifact_id(id_of(ids_, 1, 1));
  rejected->set_view_id("v");

  ByteArtifactRequester requester = make();
  RpcContext rpc("BatchExists", nullptr, false);
  v2::BatchExistsResponse response;
  ASSERT_TRUE(requester.batch_exists(rpc, "unix:", request, &response).ok());
  // One outcome per selection, repeats and refused ones included. The loop below reads both lists
  // by the same index and depends on it.
  ASSERT_EQ(response.outcomes_size(), request.selections_size());

  struct Want {
    v2::BatchItemStatus status;
    std::string message;
  };
  const std::vector<Want> want = {
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_MISS, ""},
      {v2::BATCH_ITEM_STATUS_UNAVAILABLE, "lease lost"},
      {v2::BATCH_ITEM_STATUS_UNAVAILABLE, "home daemon address unavailable"},
      {v2::BATCH_ITEM_STATUS_OK, ""},  // redirected from daemon-c to daemon-b
      {v2::BATCH_ITEM_STATUS_UNAVAILABLE, "stale shard lease fence"},  // second redirect
      {v2::BATCH_ITEM_STATUS_UNAVAILABLE, "home routing_epoch mismatch"},
      {v2::BATCH_ITEM_STATUS_UNSPECIFIED, ""},  // its home sent no outcome
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_OK, ""},  // the one answer reaches both items of the id
      {v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
       "byte artifact selection does not support view transforms"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(response.outcomes(i).artifact_id(), request.selections(i).artifact_id());
    EXPECT_EQ(response.outcomes(i).status(), want[i].status);
    EXPECT_EQ(response.outcomes(i).message(), want[i].message);
  }
  // daemon-b: one connection for its two shards and the redirect to it.
  EXPECT_EQ(homes_.connects("daemon-b"), 1);
  // The lookup failed, and it still counts as a connect. One is expected, so the failure is not
  // tried again within the call.
  EXPECT_EQ(homes_.connects("daemon-gone"), 1);
  int to_e = 0, to_b_retry = 0;
  for (const auto& call : homes_.calls()) {
    // Each of the two counters must end at 1. daemon-e is asked once as the target of daemon-d's
    // redirect, and daemon-b sees shard 5 once, at generation 8, because that shard was first
    // routed to daemon-c at 7.
    if (call.holder == "daemon-e") ++to_e;
    if (call.holder == "daemon-b" && call.shard == 5) {
      ++to_b_retry;
      EXPECT_EQ(call.lease_generation, 8u);  // the redirect's generation
    }
  }
  EXPECT_EQ(to_e, 1);
  EXPECT_EQ(to_b_retry, 1);
}

// Three requests that leave nothing to route: a selection whose id is not a byte artifact, no
// selections at all, and a touch of no ids. Each call is OK; the bad id gets its own refusal and
// the empty requests get no outcomes.
TEST_F(RequesterTest, ExistsOrTouchWithNoValidItemCallsNoHome) {
  v2::BatchExistsRequest request;
  request.add_selections()->set_artifact_id("mi2:not-a-byte-artifact");
  ByteArtifactRequester requester = make();
  RpcContext rpc("BatchExists", nullptr, false);
  v2::BatchExistsResponse response;
  ASSERT_TRUE(requester.batch_exists(rpc, "unix:", request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 1);
  EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(homes_.calls().empty());

  v2::BatchExistsResponse empty;
  ASSERT_TRUE(requester.batch_exists(rpc, "unix:", v2::BatchExistsRequest(), &empty).ok());
  EXPECT_TRUE(empty.outcomes().empty());

  v2::BatchTouchTtlRequest touch;
  // Positive on purpose of the check below: a zero TTL would end the whole call as an error before
  // the empty id list mattered.
  touch.set_ttl_ms(1000);
  RpcContext touch_rpc("BatchTouchTtl", nullptr, false);
  v2::BatchTouchTtlResponse touched;
  ASSERT_TRUE(requester.batch_touch_ttl(touch_rpc, "unix:", touch, &touched).ok());
  EXPECT_TRUE(touched.outcomes().empty());
  EXPECT_TRUE(homes_.calls().empty());
}

// The per-home line of every result of every pass and the one summary line, keys in order; a
// redirect to this daemon is followed in process (attempt 1, remote_home 0). The local-only mode
// prints its routing and home-call values as zeros, and two groups are parallel_active although
// they are answered one after the other; an empty request still writes its summary.
TEST_F(RequesterTest, ExistsLogsEachHomeResultAndOneSummary) {
  homes_.route(1, "daemon-b");
  homes_.redirects_["daemon-b"] = kOwn;
  homes_.held_ = {id_of(ids_, 1)};
  ByteArtifactRequester requester = make();
  RpcContext rpc("BatchExists", nullptr, false);
  {
    // The per-home lines are verbose, so the capture asks for verbosity 2. Each capture has a
    // block or a scope of its own, which keeps the counts to one call; a shared one would add up
    // the lines of all three.
    common::memory::testing::LogCapture log(2);
    v2::BatchExistsResponse response;
    ASSERT_TRUE(requester.batch_exists(rpc, "unix:", exists_of({id_of(ids_, 1)}), &response).ok());
    ASSERT_EQ(response.outcomes_size(), 1);
    EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);
    // keys_of keeps the order of the line, so this compares the sequence of the keys and not just
    // the set. A key added to the line has to be added here at the same place.
    const std::vector<std::string> result_keys = {
        "shard_id", "remote_home", "holder_daemon_id", "requested_artifacts", "attempt",
        "rpc_ms",   "status_ok",   "status_code",      "status_message"};
    EXPECT_EQ(keys_of(log.text(), "byte_artifact.batch_exists_home_rpc_result"), result_keys);
    EXPECT_EQ(log.count("byte_artifact.batch_exists_home_rpc_result shard_id=1 remote_home=1 "
                        "holder_daemon_id=daemon-b requested_artifacts=1 attempt=0 rpc_ms="),
              1);
    EXPECT_EQ(log.count(std::string("byte_artifact.batch_exists_home_rpc_result shard_id=1 "
                                    "remote_home=0 holder_daemon_id=") +
                        kOwn + " requested_artifacts=1 attempt=1 rpc_ms="),
              1);
    // Both attempts print success. The home that redirects answers the call itself with OK and
    // refuses only the items, so the redirect does not show as a failed call.
    EXPECT_EQ(log.count(" status_ok=1 status_code=0 status_message=\n"), 2);
    const std::vector<std::string> summary_keys = {"selections",
                                                   "shard_count",
                                                   "first_artifact_id",
                                                   "local_home_batches",
                                                   "remote_home_batches",
                                                   "local_home_items",
                                                   "remote_home_items",
                                                   "local_home_rpc_ms",
                                                   "remote_home_rpc_ms",
                                                   "local_home_rpc_max_ms",
                                                   "remote_home_rpc_max_ms",
                                                   "route_resolve_ms",
                                                   "worker_directory_warm_ms",
                                                   "total_wall_ms",
                                                   "parallel_active"};
    EXPECT_EQ(keys_of(log.text(), "byte_artifact.batch_exists_summary"), summary_keys);
    // Counted on the first pass only: one remote dispatch.
    EXPECT_EQ(log.count("byte_artifact.batch_exists_summary selections=1 shard_count=1 "
                        "first_artifact_id=" +
                        id_of(ids_, 1) +
                        " local_home_batches=0 remote_home_batches=1 local_home_items=0 "
                        "remote_home_items=1 "),
              1);
    // One shard makes one group, and nothing could run beside it. The local-only call further down
    // has two groups and prints 1.
    EXPECT_EQ(log.count(" parallel_active=0"), 1);
  }
  {
    common::memory::testing::LogCapture log(2);
    v2::BatchExistsResponse response;
    ASSERT_TRUE(requester.batch_exists(rpc, "unix:", v2::BatchExistsRequest(), &response).ok());
    EXPECT_TRUE(response.outcomes().empty());
    EXPECT_EQ(log.count("byte_artifact.batch_exists_summary selections=0 shard_count=0 "
                        "first_artifact_id= local_home_batches=0 remote_home_batches=0 "),
              1);
    EXPECT_EQ(log.count("byte_artifact.batch_exists_home_rpc_result "), 0);
  }
  // With routing off, each shard counts as a local batch, and the authority is asked directly. No
  // home call is made, which is why there is no result line to count at the end.
  homes_.routed_ = false;
  common::memory::testing::LogCapture log(2);
  v2::BatchExistsResponse response;
  ASSERT_TRUE(
      requester.batch_exists(rpc, "unix:", exists_of({id_of(ids_, 2), id_of(ids_, 4)}), &response)
          .ok());
  EXPECT_EQ(log.count("byte_artifact.batch_exists_summary selections=2 shard_count=2 "
                      "first_artifact_id=" +
                      id_of(ids_, 2) +
                      " local_home_batches=2 remote_home_batches=0 local_home_items=2"
                      " remote_home_items=0 local_home_rpc_ms=0 remote_home_rpc_ms=0"
                      " local_home_rpc_max_ms=0 remote_home_rpc_max_ms=0"
                      " route_resolve_ms=0 worker_directory_warm_ms=0 total_wall_ms="),
            1);
  EXPECT_EQ(log.count(" parallel_active=1"), 1);
  EXPECT_EQ(log.count("byte_artifact.batch_exists_home_rpc_result "), 0);
}

// A home's per-shard lines are verbose, and the strings they carry from the route (a holder id
// from the global store) are escaped: a newline in one cannot start a forged line.
TEST_F(RequesterTest, PerShardLinesAreVerboseAndEscapeTheirStrings) {
  // Serves both as the holder of the route and as the key of the redirect, so the call does reach
  // this oddly named home and is sent back here. Two result lines follow at verbosity 2, and only
  // the first of them carries the string.
  const std::string forged = "evil\nbyte_artifact.forged line=1";
  homes_.route(1, forged);
  homes_.redirects_[forged] = kOwn;
  homes_.held_ = {id_of(ids_, 1)};
  ByteArtifactRequester requester = make();
  RpcContext rpc("BatchExists", nullptr, false);
  // Runs the same request twice, since neither verbosity changes the answer. At 0 no result line
  // may appear; at 2 there are two, one for the named home and one for this daemon.
  for (const int verbosity : {0, 2}) {
    SCOPED_TRACE(verbosity);
    common::memory::testing::LogCapture log(verbosity);
    FLAGS_v = verbosity;
    v2::BatchExistsResponse response;
    ASSERT_TRUE(requester.batch_exists(rpc, "unix:", exists_of({id_of(ids_, 1)}), &response).ok());
    EXPECT_EQ(log.count("byte_artifact.batch_exists_home_rpc_result"), verbosity == 0 ? 0 : 2);
    EXPECT_EQ(log.count("\nbyte_artifact.forged"), 0);
    EXPECT_EQ(log.count("holder_daemon_id=evil\\nbyte_artifact.forged line=1 "),
              verbosity == 0 ? 0 : 1);
  }
}

// Shards 0 to 6 each take a road of their own, then come an empty id and two repeats, ten items in
// all. Touch is stricter than exists about a home's silence: an id left unanswered becomes
// INTERNAL_ERROR "missing home outcome", where the exists test expects UNSPECIFIED.
TEST_F(RequesterTest, TouchAsksHomesOneAfterAnotherAndFollowsOneRedirect) {
  homes_.route(0, kOwn);
  homes_.route(1, "daemon-b");
  homes_.route(2, "daemon-b");
  homes_.route(3, "daemon-c");
  homes_.route(4, "daemon-gone");
  homes_.route(5, "daemon-x");
  homes_.unroutable(6, "");
  homes_.unresolvable_.insert("daemon-gone");
  homes_.redirects_["daemon-c"] = "daemon-d";
  homes_.redirects_["daemon-d"] = "daemon-b";
  // The gRPC code of a failed home call is not passed on. The item ends UNAVAILABLE whatever the
  // code was, and the status message is kept as its text.
  homes_.failures_["daemon-x"] = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow");
  homes_.held_ = {id_of(ids_, 0), id_of(ids_, 1)};
  homes_.omitted_ = {id_of(ids_, 2)};
  homes_.answered_once_ = {id_of(ids_, 0)};
  // The id of shard 1 is held and requested twice, so its home sends OK, MISS, OK, MISS for it.
  // Both items must come out OK with an empty message; if a later outcome replaced an earlier one,
  // "second answer" would show.
  homes_.answered_twice_ = {id_of(ids_, 1)};

  v2::BatchTouchTtlRequest request;
  request.set_ttl_ms(60000);
  for (uint64_t s = 0; s < 7; ++s) request.add_artifact_ids(id_of(ids_, s));
  // An empty id has no shard. It is refused in place and must not shift the outcomes of the ids
  // after it.
  request.add_artifact_ids("");
  // Repeated ids: every item of an id takes the first outcome its home gave for it, whether the
  // home answered it once (shard 0) or once per item and differently (shard 1).
  request.add_artifact_ids(id_of(ids_, 0));
  request.add_artifact_ids(id_of(ids_, 1));
  ByteArtifactRequester requester = make();
  RpcContext rpc("BatchTouchTtl", nullptr, false);
  v2::BatchTouchTtlResponse response;
  ASSERT_TRUE(requester.batch_touch_ttl(rpc, "unix:", request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 10);
  const std::vector<std::pair<v2::BatchItemStatus, std::string>> want = {
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "missing home outcome"},
      {v2::BATCH_ITEM_STATUS_UNAVAILABLE, "stale shard lease fence"},
      {v2::BATCH_ITEM_STATUS_UNAVAILABLE, "home daemon address unavailable"},
      {v2::BATCH_ITEM_STATUS_UNAVAILABLE, "too slow"},
      {v2::BATCH_ITEM_STATUS_UNAVAILABLE, "routing lease unavailable"},
      {v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT, "artifact_id is required"},
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_OK, ""},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(response.outcomes(i).artifact_id(), request.artifact_ids(i));
    EXPECT_EQ(response.outcomes(i).status(), want[i].first);
    EXPECT_EQ(response.outcomes(i).message(), want[i].second);
  }
  // Each remote attempt opens its own connection: two shards of daemon-b, two.
  EXPECT_EQ(homes_.connects("daemon-b"), 2);
  // daemon-d is asked once, as the target of daemon-c's redirect, and its own redirect to daemon-b
  // is not followed. The connect count above agrees: following it would have needed a third
  // connection to daemon-b.
  int to_d = 0;
  for (const auto& call : homes_.calls()) to_d += call.holder == "daemon-d";
  EXPECT_EQ(to_d, 1);
}

// Without routing, exists and touch are answered by the authority over the fake store, so an entry
// placed straight into the store must be found. The last two checks show that neither a home nor
// the routing was asked.
TEST_F(RequesterTest, LocalOnlyModeAnswersFromThisDaemonsAuthority) {
  homes_.routed_ = false;
  const absl::Time now = absl::Now();
  const std::string held = id_of(ids_, 3);
  // The first value is the shard that `held` falls in, 3, so the entry lies where the requester
  // looks for that id.
  const BodyScope scope{3, 1, 1};
  BodyDescriptor descriptor;
  descriptor.layout_id = "raw";
  store_.install_policy_entry(held, descriptor, VerifiedContentDescriptor{}, PolicyVisibilityRef{},
                              scope, now + absl::Minutes(1));
  ByteArtifactRequester requester = make();
  RpcContext rpc("BatchExists", nullptr, false);
  v2::BatchExistsResponse exists;
  ASSERT_TRUE(
      requester.batch_exists(rpc, "unix:", exists_of({held, id_of(ids_, 4)}), &exists).ok());
  ASSERT_EQ(exists.outcomes_size(), 2);
  EXPECT_EQ(exists.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(exists.outcomes(1).status(), v2::BATCH_ITEM_STATUS_MISS);

  v2::BatchTouchTtlRequest touch;
  touch.set_ttl_ms(3600 * 1000);
  touch.add_artifact_ids(held);
  touch.add_artifact_ids(id_of(ids_, 4));
  v2::BatchTouchTtlResponse touched;
  ASSERT_TRUE(requester.batch_touch_ttl(rpc, "unix:", touch, &touched).ok());
  EXPECT_EQ(touched.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(touched.outcomes(1).status(), v2::BATCH_ITEM_STATUS_MISS);
  // The entry began with one minute to live. A touch of 3600 * 1000 ms, made after `now` was read,
  // moves its expiry to at least an hour past `now`, so the bound of 59 minutes tells a renewed
  // entry from an untouched one without depending on the speed of the run.
  EXPECT_GT(*store_.expires_at(held), now + absl::Minutes(59));
  EXPECT_TRUE(homes_.calls().empty());
  EXPECT_EQ(homes_.refreshes(), 0);
}

std::string sha256_hex(const std::string& bytes) {
  std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  return common::to_lower_hex(digest.data(), digest.size());
}

// Builds an inline item whose invariant fits `bytes`. A strict item names the SHA-256 of the bytes
// unless another digest is given, which is how a test makes a body that does not match; a
// non-strict one names only layout and length. Tests of refs and regions clear the payload and
// keep the invariant, so byte_length goes on describing `bytes`.
v2::BatchPutIfAbsentFromRegionItem put_item(const std::string& id, const std::string& bytes,
                                            bool strict = true, std::string digest = "") {
  v2::BatchPutIfAbsentFromRegionItem item;
  item.mutable_selection()->set_artifact_id(id);
  auto* inv = item.mutable_invariant();
  inv->set_layout_id("raw");
  inv->set_byte_length(bytes.size());
  if (strict) {
    inv->set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256);
    inv->set_payload_digest_alg("sha256");
    inv->set_payload_digest_hex(digest.empty() ? sha256_hex(bytes) : digest);
  } else {
    inv->set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY);
  }
  item.set_inline_payload(bytes);
  return item;
}

// Puts through a live store engine and broker: local-only, and to remote homes (the fake reads
// the bytes back through the broker as a home would).
class RequesterPutTest : public RequesterTest {
 protected:
  // Reads broker() and home_directory_ at the time of the call. A test that wants the communicator
  // broker or a directory has to set it up first; a requester made earlier would keep the pointers
  // it was given.
  ByteArtifactRequester make_put(common::CpuThreadPoolExecutor* pool = nullptr,
                                 const BodyBackingManager* backing = nullptr) {
    ByteArtifactRequester::Deps deps;
    deps.homes = &homes_;
    deps.authority = &authority_;
    deps.body_backing = backing != nullptr ? backing : &backing_;
    deps.broker = broker();
    deps.async_runtime = &runtime_;
    deps.byte_apply_pool = pool;
    deps.worker_directory = home_directory_;  // its own entry names this daemon's endpoint
    ByteArtifactRequester::Options options;
    options.shard_count = kShards;
    return ByteArtifactRequester(deps, options);
  }

  // What one put of `request` answers; the call itself must be OK.
  static v2::BatchPutIfAbsentFromRegionResponse put_all(
      const ByteArtifactRequester& requester,
      const v2::BatchPutIfAbsentFromRegionRequest& request) {
    // For tests that judge only the outcomes. A call that fails records a failure here and still
    // returns its response, so the size checks of the caller run on it.
    RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
    v2::BatchPutIfAbsentFromRegionResponse response;
    grpc::Status status =
        requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  // The communicator broker takes over once a test has made one. The requester and the fake homes
  // of the put tests both come through here, and they must use the same broker, since refs and
  // batches are looked up in the records of the broker that issued them.
  PayloadTransportBroker* broker() {
    return communicator_broker_ != nullptr ? communicator_broker_.get() : broker_.get();
  }

  // A directory whose own entry names this daemon ("node-a" on 127.0.0.1, the engine's
  // communicator port), the entries of other daemons coming from `global_store` (none when
  // null); both ends resolve with it.
  WorkerDirectoryCache& use_directory(
      std::shared_ptr<store::components::IGlobalStoreClient> global_store = nullptr) {
    // Replaces any earlier directory, so it has to run before the requester is made: the requester
    // is given a plain pointer to it. home_directory_ is set to the same object, which lets the
    // fake home resolve this daemon as a producer.
    directory_ = std::make_unique<WorkerDirectoryCache>(std::move(global_store));
    self_.daemon_id = kOwn;
    self_.node_id = "node-a";
    self_.node_address = "127.0.0.1";
    self_.grpc_port = 1;
    // The port of the engine's own communicator. It ends up as producer_port in the communicator
    // sources, so a fake home that pulls reaches the exports that this very process registered.
    self_.p2p_port = engine_.engine().communication_manager()->port();
    directory_->seed_self(self_);
    home_directory_ = directory_.get();
    return *directory_;
  }
  // A broker whose exports the engine's communicator registers, with `options` otherwise.
  void use_communicator_broker(PayloadTransportBroker::Options options = {}) {
    // Only the communication manager is overwritten; limits and switches a test passed in are
    // kept. The new broker starts with empty records, so calling this per case also starts the
    // record counts afresh.
    options.communication_manager = engine_.engine().communication_manager();
    communicator_broker_ =
        std::make_unique<PayloadTransportBroker>(kOwn, &keys_, &leases_, &kernel_, options);
  }
  // What a home that pulls packs over the communicator reports.
  static PeerBatchCapabilities pulling_caps() {
    PeerBatchCapabilities caps;
    caps.protocol_version = 2;
    caps.grpc_chunk_ref_enabled = true;
    caps.communicator_source_enabled = true;
    caps.host_memory_export_enabled = true;
    return caps;
  }
  // What a home that also takes segmented exports of the caller's region reports.
  static PeerBatchCapabilities segmented_caps() {
    // Starts from pulling_caps, so the two kinds of home differ in this one flag and a different
    // result between them can be put down to it.
    PeerBatchCapabilities caps = pulling_caps();
    caps.segmented_communicator_export_enabled = true;
    return caps;
  }

  // Adds single payload refs and batch records, so zero means that the broker holds neither kind.
  // It is meant for after a call; during one, the refs and packs on their way to a home are still
  // there.
  size_t broker_records() {
    return broker()->records().with_tables([](PayloadTransportRecords::Tables& t) {
      return t.payload_refs.size() + t.batches.size();
    });
  }

  // A home that reads every item's bytes through the broker and answers "created" when they
  // are the bytes the test put.
  void read_back_homes() {
    // Reads each item as a home would, by the road its request names: a payload ref, a
    // communicator source or a gRPC chunk ref pack. A test must fill expected_ for each id it
    // sends before the put, since at() throws inside the put task for an id it lacks.
    homes_.put_home_ = [this](const std::string& holder, const v2::HomeBatchPutIfAbsentRequest& r,
                              v2::HomeBatchPutIfAbsentResponse* response) {
      for (const auto& item : r.items()) {
        std::string bytes;
        if (!item.payload_ref().empty()) {
          auto chunk = broker()->fetch_payload_ref_chunk(
              item.payload_ref(), item.artifact_id(), absl::Now(), 0, 0,
              common::v1::PAYLOAD_REF_DIRECTION_PUT, r.operation_id());
          EXPECT_TRUE(chunk.ok()) << chunk.status();
          if (chunk.ok()) bytes = chunk->chunk;
          // A put's ref is live (the staged body's handle); one holding its bytes is a copy.
          const int copies =
              broker()->records().with_tables([](PayloadTransportRecords::Tables& t) {
                int n = 0;
                for (const auto& [id, record] : t.payload_refs)
                  n += record.inline_payload != nullptr;
                return n;
              });
          absl::MutexLock lock(&seen_mu_);
          ++refs_seen_;
          copied_refs_seen_ = std::max(copied_refs_seen_, copies);
        } else {
          const v2::BatchPayloadTransport* transport = nullptr;
          // Items name their pack by transport id, so it is searched by id. Nothing ties the order
          // of the packs to the order of the items.
          for (const auto& t : r.batch_transports()) {
            if (t.transport_id() == item.batch_payload_slice().transport_id()) transport = &t;
          }
          EXPECT_NE(transport, nullptr);
          // With no pack there is nothing to read, so the item is left without an outcome once the
          // failed expectation is recorded.
          if (transport == nullptr) continue;
          if (transport->has_communicator_source()) {
            PayloadTransportBroker::OpenBatchTransportRequest open;
            // The home being played is the consumer, so its own id is the holder and not this
            // daemon. The producer's address is resolved through home_directory_, which is null
            // until use_directory() has run.
            open.own_daemon_id = holder;
            open.expected_direction = common::v1::PAYLOAD_REF_DIRECTION_PUT;
            open.operation_id = r.operation_id();
            auto opened = broker()->open_batch_communicator_source(home_directory_, absl::Now(),
                                                                   *transport, open);
            EXPECT_TRUE(opened.ok()) << opened.status();
            if (opened.ok()) {
              // Each item opens the source anew and reads just its own slice. The byte count is
              // compared because a short read would leave zero bytes at the end of the resized
              // buffer.
              bytes.resize(item.batch_payload_slice().length());
              auto n = opened->source->read_at(item.batch_payload_slice().offset(), bytes.data(),
                                               bytes.size());
              EXPECT_TRUE(n.ok() && *n == bytes.size());
            }
            // Counted per item, so one pack of two bodies adds 2. Jumping out of this block
            // releases the lock and passes over the chunk ref read, for which this transport has
            // no reference.
            absl::MutexLock lock(&seen_mu_);
            ++communicator_seen_;
            goto answer;
          }
          auto pack = broker()->lookup_local_batch_payload_ref(
              transport->grpc_chunk_ref().batch_payload_ref(), absl::Now(),
              common::v1::PAYLOAD_REF_DIRECTION_PUT, r.operation_id());
          EXPECT_TRUE(pack.ok()) << pack.status();
          // The lookup gives the whole pack as one string, from which the item's part is cut by
          // the offset and length of its slice.
          if (pack.ok()) {
            bytes = pack->payload->substr(item.batch_payload_slice().offset(),
                                          item.batch_payload_slice().length());
          }
          absl::MutexLock lock(&seen_mu_);
          ++slices_seen_;
        }
      answer:
        // Comes after the read, so an omitted item has its bytes fetched, compared with nothing
        // and counted before it goes unanswered. The remote put test counts on that: its four refs
        // include the one of the item left out.
        if (homes_.omitted_.contains(item.artifact_id())) continue;
        auto* o = response->add_outcomes();
        o->set_artifact_id(item.artifact_id());
        const bool same = bytes == expected_.at(item.artifact_id());
        o->set_status(same ? v2::BATCH_ITEM_STATUS_OK : v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
        o->set_message(same ? "created" : "bytes differ");
      }
      return grpc::Status::OK;
    };
  }

  // The members stand in the order they depend on one another: the backing manager takes the
  // engine, and the brokers take the keys, the leases and the kernel. Each is built before its
  // users and destroyed after them.
  testing::BodyEngine engine_;
  BodyBackingManager backing_{engine_.get()};
  capability_token::CapabilityTokenKeys keys_{{1, "requester-secret"}, {}};
  SessionLifecycleManager leases_{nullptr, nullptr, nullptr, nullptr};
  LifecycleKernel kernel_{kOwn};
  std::unique_ptr<PayloadTransportBroker> broker_ = [this] {
    PayloadTransportBroker::Options options;
    // Two items per pack, on which the remote put test relies when it expects the two bodies of
    // one shard in a single pack.
    options.max_batch_items = 2;
    return std::make_unique<PayloadTransportBroker>(kOwn, &keys_, &leases_, &kernel_, options);
  }();
  // A broker whose exports the engine's communicator registers (set by tests that need it).
  std::unique_ptr<PayloadTransportBroker> communicator_broker_;
  WorkerDirectoryCache* home_directory_ = nullptr;  // what a home resolves producers with
  std::unique_ptr<WorkerDirectoryCache> directory_;
  WorkerDirectoryCache::DaemonEntrySummary self_;
  // The bytes a home has to read for each id. Homes only look into it during a call, and a test
  // writes it between calls.
  absl::flat_hash_map<std::string, std::string> expected_;
  absl::Mutex seen_mu_;
  int communicator_seen_ = 0;
  int refs_seen_ = 0;
  int copied_refs_seen_ = 0;  // the most copy-form refs the broker held at one home read
  int slices_seen_ = 0;
};

// Local-only puts are staged here and stored by this daemon's authority. The five items cover a
// good strict body, a digest of other bytes, an item in two forms, a region item without a
// prepared region and a good body without a digest. Each refusal ends its own item, and the call
// as a whole is OK.
TEST_F(RequesterPutTest, LocalOnlyPutsCreateJoinAndNeverInstallAWrongBody) {
  homes_.routed_ = false;
  const std::string a = id_of(ids_, 1), b = id_of(ids_, 2), c = id_of(ids_, 3), d = id_of(ids_, 4),
                    e = id_of(ids_, 5);
  v2::BatchPutIfAbsentFromRegionRequest request;
  *request.add_items() = put_item(a, "alpha bytes");
  *request.add_items() = put_item(b, "beta bytes", true, sha256_hex("other bytes"));
  *request.add_items() = put_item(c, "gamma");
  // The item now names both an inline payload and a ref. It is refused for that alone, so the
  // token does not have to be a real one.
  request.mutable_items(2)->set_payload_ref("token");
  v2::BatchPutIfAbsentFromRegionItem region = put_item(d, "delta", false);
  region.clear_inline_payload();
  *request.add_items() = region;
  *request.add_items() = put_item(e, "epsilon", false);
  request.set_ttl_ms(60000);

  ByteArtifactRequester requester = make_put();
  RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
  v2::BatchPutIfAbsentFromRegionResponse response;
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
  const std::vector<std::pair<v2::BatchItemStatus, std::string>> want = {
      {v2::BATCH_ITEM_STATUS_OK, "created"},
      {v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
       "invariant.payload_digest_hex does not match payload digest"},
      {v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
       "inline_payload and payload_ref are mutually exclusive"},
      // The region was not prepared ("pid is required"); the task's own outcome replaces that.
      {v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
       "source_layout validation did not produce a readable layout"},
      {v2::BATCH_ITEM_STATUS_OK, "created"},
  };
  ASSERT_EQ(response.outcomes_size(), 5);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(response.outcomes(i).artifact_id(), request.items(i).selection().artifact_id());
    EXPECT_EQ(response.outcomes(i).status(), want[i].first);
    EXPECT_EQ(response.outcomes(i).message(), want[i].second);
  }

  v2::BatchPutIfAbsentFromRegionResponse again;
  // The same id, bytes and invariant once more, now on their own. The message tells the two cases
  // apart: "created" for the first put, "joined" when an entry is already there.
  v2::BatchPutIfAbsentFromRegionRequest repeat;
  *repeat.add_items() = put_item(a, "alpha bytes");
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, repeat, &again).ok());
  EXPECT_EQ(again.outcomes(0).message(), "joined");

  v2::BatchExistsResponse exists;
  // Asks the store through the requester: the item with the wrong digest must have left no entry,
  // while the body without a digest is there like the strict one.
  ASSERT_TRUE(requester.batch_exists(rpc, "unix:", exists_of({a, b, e}), &exists).ok());
  EXPECT_EQ(exists.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(exists.outcomes(1).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(exists.outcomes(2).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(store_.handle_of(a).read_all().value_or(""), "alpha bytes");

  // A put is admitted from local peers only. The refusal names no gateway option, unlike that of
  // exists and touch, and the response stays without outcomes.
  RpcContext remote("BatchPutIfAbsentFromRegion", nullptr, false);
  v2::BatchPutIfAbsentFromRegionResponse refused;
  grpc::Status status =
      requester.batch_put_if_absent_from_region(remote, "ipv4:10.1.1.1:1", repeat, &refused);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "BatchPutIfAbsentFromRegion is local-only (loopback/UDS)");
  EXPECT_TRUE(refused.outcomes().empty());
}

// Items whose bytes come by payload ref: on this daemon's own road a live ref to a body held here
// is shared without a copy and a ref holding its bytes is copied; a ref that names another
// artifact, or is no ref at all, ends its item. On the remote road even a body held here is
// copied into a new staged body, which the home reads by a ref of its own.
TEST_F(RequesterPutTest, PutsByPayloadRefShareABodyHeldHereOrCopyIt) {
  const std::string held_bytes = "bytes of a body held here";
  const std::string shared = id_of(ids_, 1), copied = id_of(ids_, 2), other = id_of(ids_, 3),
                    bogus = id_of(ids_, 4);
  // Held under the key a put of `shared` with these bytes names, as a body staged here is.
  const std::string body_key = make_body_key(shared, put_item(shared, held_bytes).invariant());
  // The replica has to be in the engine under this key before a handle can be made over it, and
  // the live refs issued below stand on that handle.
  absl::StatusOr<BodyHandle> held =
      BodyHandle::create(engine_.get(), engine_.add_replica(body_key, held_bytes));
  ASSERT_TRUE(held.ok()) << held.status();
  const BodyDescriptor descriptor{
      body_key, "raw", held_bytes.size(), "sha256", sha256_hex(held_bytes), 1};
  // Issues a ref over the held body's handle, for whichever id is named. The PUT direction and the
  // operation "op-ref" are those of the requests that present the token later, and the endless
  // expiry keeps the time of the run out of the result.
  auto live_ref = [&](const std::string& id) {
    absl::StatusOr<std::string> token = broker()->issue_payload_ref(
        id, *held, descriptor, std::nullopt, 0, common::v1::PAYLOAD_REF_DIRECTION_PUT, "op-ref",
        absl::InfiniteFuture());
    EXPECT_TRUE(token.ok()) << token.status();
    return token.value_or("");
  };
  // Keeps the strict invariant of put_item and exchanges the inline bytes for a token, so the item
  // still states the length and digest of `bytes` although they travel by ref.
  auto by_ref = [](const std::string& id, const std::string& bytes, const std::string& token) {
    v2::BatchPutIfAbsentFromRegionItem item = put_item(id, bytes);
    item.clear_inline_payload();
    item.set_payload_ref(token);
    return item;
  };

  // This daemon's own road.
  homes_.routed_ = false;
  // This form of issue takes the bytes themselves, so the ref is a copy and not a view of a held
  // body. Putting it has to stage a new body, which the replica count further down shows as one
  // more.
  absl::StatusOr<std::string> copy_ref = broker()->issue_payload_ref(
      copied, std::make_shared<const std::string>("copied bytes"),
      common::v1::PAYLOAD_REF_DIRECTION_PUT, "op-ref", absl::InfiniteFuture());
  ASSERT_TRUE(copy_ref.ok()) << copy_ref.status();
  v2::BatchPutIfAbsentFromRegionRequest request;
  request.set_operation_id("op-ref");
  *request.add_items() = by_ref(shared, held_bytes, live_ref(shared));
  *request.add_items() = by_ref(copied, "copied bytes", *copy_ref);
  *request.add_items() = by_ref(other, held_bytes, live_ref(shared));
  *request.add_items() = by_ref(bogus, held_bytes, "not-a-token");
  ByteArtifactRequester requester = make_put();
  // Read after the held body was added, so the later difference counts only what the put itself
  // makes.
  const size_t replicas_before = engine_.replica_keys().size();
  RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
  v2::BatchPutIfAbsentFromRegionResponse response;
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
  const std::vector<std::pair<v2::BatchItemStatus, std::string>> want = {
      {v2::BATCH_ITEM_STATUS_OK, "created"},
      {v2::BATCH_ITEM_STATUS_OK, "created"},
      {v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, "payload_ref artifact_id mismatch"},
      {v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT, "payload_ref format is invalid"},
  };
  ASSERT_EQ(response.outcomes_size(), 4);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(response.outcomes(i).status(), want[i].first);
    EXPECT_EQ(response.outcomes(i).message(), want[i].second);
  }
  EXPECT_EQ(store_.handle_of(shared).read_all().value_or(""), held_bytes);
  EXPECT_EQ(store_.handle_of(copied).read_all().value_or(""), "copied bytes");
  // The shared body made no replica of its own; the copied one did.
  EXPECT_EQ(engine_.replica_keys().size(), replicas_before + 1);

  // The remote road: a new staged body, sent by a ref this put issued.
  const std::string remote = id_of(ids_, 5);
  homes_.routed_ = true;
  homes_.route(5, "daemon-c");
  read_back_homes();
  expected_[remote] = held_bytes;
  const std::string token = live_ref(remote);
  v2::BatchPutIfAbsentFromRegionRequest to_home;
  to_home.set_operation_id("op-ref");
  *to_home.add_items() = by_ref(remote, held_bytes, token);
  std::vector<std::string> sent;
  // A copy of the reading home. The wrapper below calls it and notes the ref of each item on the
  // way, so the bytes are still compared while the test learns which tokens were sent.
  auto read = homes_.put_home_;
  homes_.put_home_ = [&](const std::string& holder, const v2::HomeBatchPutIfAbsentRequest& r,
                         v2::HomeBatchPutIfAbsentResponse* out) {
    for (const auto& item : r.items()) sent.push_back(item.payload_ref());
    return read(holder, r, out);
  };
  v2::BatchPutIfAbsentFromRegionResponse remote_response;
  ASSERT_TRUE(
      requester.batch_put_if_absent_from_region(rpc, kCaller, to_home, &remote_response).ok());
  // Puts the plain reader back. The wrapper refers to locals of this test and must not be called
  // once they are gone.
  homes_.put_home_ = read;
  ASSERT_EQ(remote_response.outcomes_size(), 1);
  EXPECT_EQ(remote_response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK)
      << remote_response.outcomes(0).message();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].empty());
  EXPECT_NE(sent[0], token);
}

// This daemon holds the shard: a body larger than its whole stable host tier fails its item before
// anything of it is staged (else it would be created outside the tier), one that fits, in the same
// call, is created; both in local-only mode and routed to this daemon.
TEST_F(RequesterPutTest, APutToThisDaemonsOwnHomeRefusesABodyTheHostTierCannotHold) {
  // The whole capacity of this test's host tier. kTier + 1 is the smallest size it cannot hold,
  // and kTier / 2 fits twice, which is what the two rounds below need.
  constexpr uint64_t kTier = 4 * testing::kBodySlice;
  testing::BodyEngine engine(testing::BodyEngineOptions{kTier});
  BodyBackingManager backing(engine.get());
  // The backing stands on an engine of its own with the small tier. Replica counts in this test
  // must come from `engine`; engine_ sees none of these bodies.
  ByteArtifactRequester requester = make_put(nullptr, &backing);
  homes_.route(2, kOwn);
  for (const bool routed : {false, true}) {
    SCOPED_TRACE(routed);
    homes_.routed_ = routed;
    // A shard of its own per round, and so ids of its own. With the first round's ids the second
    // put would find its body already stored and answer "joined".
    const uint64_t shard = routed ? 2 : 1;
    const std::string too_large = id_of(ids_, shard, 0), fits = id_of(ids_, shard, 1);
    v2::BatchPutIfAbsentFromRegionRequest request;
    *request.add_items() = put_item(too_large, std::string(kTier + 1, 'l'));
    *request.add_items() = put_item(fits, std::string(kTier / 2, 'f'), false);
    RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
    v2::BatchPutIfAbsentFromRegionResponse response;
    ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
    ASSERT_EQ(response.outcomes_size(), 2);
    EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(response.outcomes(0).message(),
              absl::StrCat("body of ", kTier + 1, " bytes exceeds the host tier's capacity of ",
                           kTier, " bytes"));
    EXPECT_EQ(response.outcomes(1).status(), v2::BATCH_ITEM_STATUS_OK);
    EXPECT_EQ(response.outcomes(1).message(), "created");
    // Only the bodies that fit were ever staged.
    EXPECT_EQ(engine.replica_keys().size(), routed ? 2u : 1u);
    EXPECT_TRUE(store_.handle_of(too_large).empty());
  }
}

// This daemon holds the shard: past the body limit its own home refuses the new bodies item by
// item, INTERNAL_ERROR naming the bound, once the body whose TTL passed gave its place back.
TEST_F(RequesterPutTest, APutToThisDaemonsOwnHomeMeetsTheBodyLimitItemByItem) {
  // Room for two bodies. The expired one takes the first place, so of the three new ones two can
  // be created only if the expired body is given up first; if it were kept, the second new one
  // would already be refused.
  BodyBackingManager backing(engine_.get(), 2);
  ByteArtifactRequester requester = make_put(nullptr, &backing);
  homes_.route(1, kOwn);
  const std::map<uint64_t, std::vector<std::string>> ids = ids_by_shard(4);
  const std::string expired = id_of(ids, 1, 0);
  const v2::PutIfAbsentInvariant invariant = put_item(expired, "old bytes").invariant();
  // Staged through the same `backing`, so that this body counts against the limit that the put
  // then meets.
  absl::StatusOr<StagedBody> old = backing.stage_body_fast_cpu(
      expired, invariant, testing::local_bytes("old bytes"), 0, "", {}, 0, {});
  ASSERT_TRUE(old.ok()) << old.status();
  // Put one hour in the past with a TTL of 1000 ms, so the entry is long past its time when the
  // requester's put comes.
  ASSERT_EQ(store_.put_if_absent(expired, invariant, *old, BodyScope{1, 1, 1},
                                 absl::Now() - absl::Hours(1), 1000),
            PutIfAbsentResult::kCreated);
  // Drops the test's own handle, so that the body is not kept alive from here when the store lets
  // its entry go.
  old->handle = BodyHandle();

  v2::BatchPutIfAbsentFromRegionRequest request;
  for (size_t n = 1; n < 4; ++n) {
    *request.add_items() = put_item(id_of(ids, 1, n), absl::StrCat("body ", n));
  }
  RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
  v2::BatchPutIfAbsentFromRegionResponse response;
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 3);
  EXPECT_EQ(response.outcomes(0).message(), "created");
  EXPECT_EQ(response.outcomes(1).message(), "created");
  EXPECT_EQ(response.outcomes(2).status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(response.outcomes(2).message(),
            "byte-artifact body limit reached: byte_artifact_routing.max_bodies=2");
  EXPECT_TRUE(store_.handle_of(expired).empty());
  EXPECT_EQ(store_.handle_of(id_of(ids, 1, 2)).read_all().value_or(""), "body 2");
  EXPECT_TRUE(store_.handle_of(id_of(ids, 1, 3)).empty());
}

// Remote homes get packs (a home that takes gRPC chunk refs, two bodies per pack) or payload refs
// (one that takes none), one redirect is followed, an unanswered item is "missing home outcome",
// and once the calls returned nothing issued or staged for them is left.
TEST_F(RequesterPutTest, RemotePutsPublishTheBytesAndReleaseWhatTheyIssued) {
  // Shard 1's home takes packs, shard 2's home reports no capabilities and gets refs, and shard
  // 3's home redirects to shard 1's. Each shard is sent a strict item and a layout-and-size item,
  // so both kinds travel by each road.
  homes_.route(1, "daemon-b");
  homes_.route(2, "daemon-c");
  homes_.route(3, "daemon-d");
  homes_.redirects_["daemon-d"] = "daemon-b";
  PeerBatchCapabilities packs;
  packs.protocol_version = 2;
  packs.grpc_chunk_ref_enabled = true;
  homes_.caps_["daemon-b"] = packs;
  read_back_homes();
  homes_.omitted_ = {id_of(ids_, 2, 1)};

  v2::BatchPutIfAbsentFromRegionRequest request;
  request.set_operation_id("op-1");
  for (uint64_t shard : {1, 2, 3}) {
    for (size_t n = 0; n < 2; ++n) {
      const std::string id = id_of(ids_, shard, n);
      expected_[id] = absl::StrCat("body of ", id);
      *request.add_items() = put_item(id, expected_[id], n == 0);
    }
  }
  ByteArtifactRequester requester = make_put();
  const size_t replicas_before = engine_.replica_keys().size();
  // The same request a hundred times. The counts at the end of each round must be back at their
  // start, so a ref, pack or staged body left over by any round shows at once. The fake homes
  // store nothing, which is why every round can answer "created".
  for (int round = 0; round < 100; ++round) {
    RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
    v2::BatchPutIfAbsentFromRegionResponse response;
    ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
    ASSERT_EQ(response.outcomes_size(), 6);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(absl::StrCat(round, " ", i));
      if (request.items(i).selection().artifact_id() == id_of(ids_, 2, 1)) {
        EXPECT_EQ(response.outcomes(i).status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
        EXPECT_EQ(response.outcomes(i).message(), "missing home outcome");
        continue;
      }
      EXPECT_EQ(response.outcomes(i).status(), v2::BATCH_ITEM_STATUS_OK);
      EXPECT_EQ(response.outcomes(i).message(), "created");
    }
    // Released at the end of each home call, not at their 300 s expiry; staged bodies retired.
    EXPECT_EQ(broker_records(), 0u);
    EXPECT_EQ(engine_.replica_keys().size(), replicas_before);
    if (round == 0) {
      absl::MutexLock lock(&seen_mu_);
      // daemon-c's two bodies, and the shard redirected from daemon-d to daemon-b, whose request
      // was built for daemon-d (no packs) and is sent again unchanged but for its fence.
      EXPECT_EQ(refs_seen_, 4);
      // The layout-and-size bodies among them are hashed and sent live, never copied.
      EXPECT_EQ(copied_refs_seen_, 0);
      EXPECT_EQ(slices_seen_, 2);  // daemon-b's own shard: one pack of two
    }
  }
  // Once per round: each call asks for its routes again and starts at daemon-d. A redirect
  // followed in one call is not remembered for the next.
  int to_d = 0;
  for (const auto& call : homes_.calls()) to_d += call.holder == "daemon-d";
  EXPECT_EQ(to_d, 100);
}

// A put task judges a redirect and resolves the redirect's home at the instant it does so, not
// at the call's start: a task of a later wave may run long after it.
TEST_F(RequesterPutTest, ARedirectIsJudgedAndItsHomeResolvedWhenTheTaskGetsThere) {
  // The put makes two home calls, to daemon-b, which redirects, and then to daemon-e, which reads
  // the body. FakeHomes keeps the instants that the checks at the end compare.
  homes_.route(1, "daemon-b");
  homes_.redirects_["daemon-b"] = "daemon-e";
  read_back_homes();
  const std::string id = id_of(ids_, 1);
  expected_[id] = "redirected body";
  v2::BatchPutIfAbsentFromRegionRequest request;
  *request.add_items() = put_item(id, expected_[id]);
  ByteArtifactRequester requester = make_put();
  RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
  v2::BatchPutIfAbsentFromRegionResponse response;
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 1);
  EXPECT_EQ(response.outcomes(0).message(), "created");
  // Both come after the first home call had started (the call's start came before it).
  const absl::Time first_call = homes_.instant("put to daemon-b");
  EXPECT_GE(homes_.instant("check_routing_epoch"), first_call);
  EXPECT_GE(homes_.instant("connect daemon-e"), first_call);
  EXPECT_LT(homes_.instant("connect daemon-b"), first_call);  // the call's own preparation
}

// A route of lease generation 0 is generation 1 to this daemon's own home, whose two fence checks
// (before staging and before the install) ask with 1; a remote home is sent the 0 unchanged.
TEST_F(RequesterPutTest, ARouteOfGenerationZeroIsOneHereAndZeroToARemoteHome) {
  // One shard on each side with the same route generation. The local side shows in the fence
  // checks and the remote side in the fence of the recorded home call.
  homes_.route(1, kOwn, /*generation=*/0);
  homes_.route(2, "daemon-b", /*generation=*/0);
  read_back_homes();
  v2::BatchPutIfAbsentFromRegionRequest request;
  for (uint64_t shard : {1, 2}) {
    const std::string id = id_of(ids_, shard);
    expected_[id] = absl::StrCat("body of ", id);
    *request.add_items() = put_item(id, expected_[id]);
  }
  ByteArtifactRequester requester = make_put();
  const v2::BatchPutIfAbsentFromRegionResponse response = put_all(requester, request);
  ASSERT_EQ(response.outcomes_size(), 2);
  for (const auto& outcome : response.outcomes()) {
    SCOPED_TRACE(outcome.artifact_id());
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
  }
  // Both checks belong to shard 1. The remote shard makes none, so a third value here would mean
  // that a remote put consulted this daemon's fence.
  EXPECT_EQ(homes_.local_fence_generations(), (std::vector<uint64_t>{1, 1}));
  // This daemon's own shard is stored through the authority and not through a home call, so the
  // one recorded call is the remote one.
  ASSERT_EQ(homes_.calls().size(), 1u);
  EXPECT_EQ(homes_.calls()[0].holder, "daemon-b");
  EXPECT_EQ(homes_.calls()[0].lease_generation, 0u);
}

// The put's verbose lines, key by key: the call's summary (also for an empty call, which still
// asks for routes and runs no task), the home call's result for a home that cannot be reached
// (code 14, no time counted) and the shard task's summary. A shard whose only item the form check
// refused is routed but makes no task.
TEST_F(RequesterPutTest, PutLinesNameTheirKeysInOrder) {
  const std::vector<std::string> counters = {
      "local_home_batches",
      "remote_home_batches",
      "local_home_items",
      "remote_home_items",
      "local_stage_items",
      "remote_stage_items",
      "remote_payload_refs",
      "remote_batch_transports",
      "remote_batch_transport_communicator",
      "remote_batch_transport_grpc",
      "remote_batch_transport_items",
      "remote_batch_transport_bytes",
      "remote_batch_pack_count",
      "remote_batch_pack_items",
      "remote_batch_pack_bytes",
      "remote_batch_segmented_region_export_count",
      "remote_batch_segmented_region_export_items",
      "remote_batch_segmented_region_export_bytes",
      "local_stage_ms",
      "remote_stage_ms",
      "remote_batch_pack_ms",
      "remote_batch_segmented_region_export_ms",
      "local_home_apply_ms",
      "remote_home_rpc_ms"};
  // The keys of the call's summary: these four, then the counters. Both the empty call and the
  // real one below are compared with this one list, since the line prints all its keys even when
  // they are zero.
  std::vector<std::string> summary = {"operation_id", "items", "shard_count",
                                      "max_parallel_put_shards"};
  summary.insert(summary.end(), counters.begin(), counters.end());
  constexpr char kSummary[] = "byte_artifact.batch_put_if_absent_from_region_summary";
  ByteArtifactRequester requester = make_put();
  {
    common::memory::testing::LogCapture log(2);
    RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
    v2::BatchPutIfAbsentFromRegionResponse response;
    ASSERT_TRUE(requester
                    .batch_put_if_absent_from_region(
                        rpc, kCaller, v2::BatchPutIfAbsentFromRegionRequest(), &response)
                    .ok());
    EXPECT_TRUE(response.outcomes().empty());
    // The refresh is made once with an empty shard list. FakeHomes replaces its list at each
    // refresh, so the empty value checked next comes from this call.
    EXPECT_EQ(homes_.refreshes(), 1);
    EXPECT_TRUE(homes_.refreshed().empty());
    EXPECT_TRUE(homes_.calls().empty());
    EXPECT_EQ(keys_of(log.text(), kSummary), summary);
    EXPECT_EQ(log.count(" items=0 shard_count=0 max_parallel_put_shards=1 "), 1);
    EXPECT_EQ(log.count("byte_artifact.put_shard_task_summary "), 0);
  }

  homes_.route(1, "daemon-gone");
  homes_.unresolvable_.insert("daemon-gone");
  v2::BatchPutIfAbsentFromRegionRequest request;
  request.set_operation_id("op-keys");
  *request.add_items() = put_item(id_of(ids_, 1), "unreachable");
  // Has both an inline payload and a ref and so is refused by its form. It is the only item of
  // shard 2, which lets the test tell the shards that were routed from the shards that got a task.
  v2::BatchPutIfAbsentFromRegionItem both = put_item(id_of(ids_, 2), "both forms");
  both.set_payload_ref("ref");
  *request.add_items() = both;
  common::memory::testing::LogCapture log(2);
  const v2::BatchPutIfAbsentFromRegionResponse response = put_all(requester, request);
  ASSERT_EQ(response.outcomes_size(), 2);
  EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_UNAVAILABLE);
  EXPECT_EQ(response.outcomes(0).message(), "home daemon address unavailable");
  EXPECT_EQ(response.outcomes(1).message(),
            "inline_payload and payload_ref are mutually exclusive");
  std::vector<uint64_t> refreshed = homes_.refreshed();
  // Sorted first, because the order in which the requester names its shards is not part of what is
  // checked.
  std::sort(refreshed.begin(), refreshed.end());
  EXPECT_EQ(refreshed, (std::vector<uint64_t>{1, 2}));
  // A home that could not be resolved is never called, although a result line is printed for it
  // below.
  EXPECT_TRUE(homes_.calls().empty());

  EXPECT_EQ(keys_of(log.text(), "byte_artifact.batch_put_if_absent_from_region_home_rpc_result"),
            (std::vector<std::string>{"operation_id", "shard_id", "holder_daemon_id",
                                      "requested_items", "attempt", "rpc_ms", "status_ok",
                                      "status_code", "status_message"}));
  EXPECT_EQ(log.count(" holder_daemon_id=daemon-gone requested_items=1 attempt=0 rpc_ms=0"
                      " status_ok=false status_code=14"
                      " status_message=home daemon address unavailable\n"),
            1);
  EXPECT_EQ(keys_of(log.text(), "byte_artifact.put_shard_task_summary"),
            (std::vector<std::string>{"operation_id",
                                      "shard_id",
                                      "holder_daemon_id",
                                      "remote",
                                      "requested_items",
                                      "local_stage_ms",
                                      "remote_stage_ms",
                                      "remote_batch_pack_count",
                                      "remote_batch_pack_items",
                                      "remote_batch_pack_bytes",
                                      "remote_batch_pack_ms",
                                      "remote_batch_segmented_region_export_count",
                                      "remote_batch_segmented_region_export_items",
                                      "remote_batch_segmented_region_export_bytes",
                                      "remote_batch_segmented_region_export_ms",
                                      "local_home_apply_ms",
                                      "remote_home_rpc_ms",
                                      "total_ms"}));
  EXPECT_EQ(log.count("byte_artifact.put_shard_task_summary "), 1);  // shard 2 made no task
  EXPECT_EQ(log.count(" remote_home_rpc_ms=0 total_ms="), 1);
  EXPECT_EQ(keys_of(log.text(), kSummary), summary);
  // Counts the shards that made a task, so it is 1 here even though the routes of two shards were
  // asked for.
  EXPECT_EQ(log.count(" items=2 shard_count=1 max_parallel_put_shards=1 "), 1);
  EXPECT_EQ(log.count(" remote_home_rpc_ms=0\n"), 1);  // the call's summary ends with it
}

// A home that answers an id more than once: the item takes the first outcome of its id, the
// outcomes being matched by id whatever their order.
TEST_F(RequesterPutTest, AnItemTakesTheFirstOfTheHomesOutcomesForItsId) {
  homes_.route(1, "daemon-b");
  read_back_homes();
  // Keeps the reading home so that the wrapper can pass its outcomes on. They are sent in reverse,
  // each followed by a contradicting one: for two items that gives the second OK, the second
  // refused, the first OK, the first refused. Neither matching by position nor taking the last
  // outcome would pass.
  auto read_back = homes_.put_home_;
  homes_.put_home_ = [&](const std::string& holder, const v2::HomeBatchPutIfAbsentRequest& r,
                         v2::HomeBatchPutIfAbsentResponse* response) {
    grpc::Status status = read_back(holder, r, response);
    // Copied before the outcomes are cleared, since the loop writes into the same response it
    // takes them from.
    v2::HomeBatchPutIfAbsentResponse answered = *response;
    response->clear_outcomes();
    for (int i = answered.outcomes_size(); i-- > 0;) {
      *response->add_outcomes() = answered.outcomes(i);
      v2::BatchItemOutcome* again = response->add_outcomes();
      again->set_artifact_id(answered.outcomes(i).artifact_id());
      again->set_status(v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
      again->set_message("second answer");
    }
    return status;
  };
  v2::BatchPutIfAbsentFromRegionRequest request;
  for (size_t n = 0; n < 2; ++n) {
    const std::string id = id_of(ids_, 1, n);
    expected_[id] = absl::StrCat("body of ", id);
    *request.add_items() = put_item(id, expected_[id]);
  }
  ByteArtifactRequester requester = make_put();
  const v2::BatchPutIfAbsentFromRegionResponse response = put_all(requester, request);
  ASSERT_EQ(response.outcomes_size(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(response.outcomes(i).artifact_id(), request.items(i).selection().artifact_id());
    EXPECT_EQ(response.outcomes(i).status(), v2::BATCH_ITEM_STATUS_OK);
    EXPECT_EQ(response.outcomes(i).message(), "created");
  }
}

// A home that pulls over the communicator gets the packs as communicator sources over this
// daemon's staged slabs; their exports end with the call.
TEST_F(RequesterPutTest, PacksAreExportedForPullWhereTheHomeTakesCommunicatorSources) {
  // Both of these have to run before make_put: the broker registers its exports with the engine's
  // communicator, and the directory supplies the endpoint under which a home finds them.
  use_communicator_broker();
  use_directory();
  homes_.route(1, "daemon-b");
  homes_.caps_["daemon-b"] = pulling_caps();
  read_back_homes();
  v2::BatchPutIfAbsentFromRegionRequest request;
  for (size_t n = 0; n < 2; ++n) {
    const std::string id = id_of(ids_, 1, n);
    expected_[id] = absl::StrCat("pulled body ", n);
    *request.add_items() = put_item(id, expected_[id]);
  }
  ByteArtifactRequester requester = make_put();
  RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
  v2::BatchPutIfAbsentFromRegionResponse response;
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
  for (const auto& outcome : response.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
  }
  absl::MutexLock lock(&seen_mu_);
  // Counted per item, so 2 stands for two bodies read from communicator sources, however many
  // packs held them. No slice may have come from a gRPC chunk ref.
  EXPECT_EQ(communicator_seen_, 2);
  EXPECT_EQ(slices_seen_, 0);
  EXPECT_EQ(broker_records(), 0u);
}

// A put-shard task that throws is logged at ERROR (its exception's text, or that it was not a
// standard one); its items end INTERNAL_ERROR "PutShardTask failed before producing an outcome",
// but a region item whose region could not be prepared keeps that outcome; other shards are put.
TEST_F(RequesterPutTest, APutShardTaskThatThrowsFailsOnlyItsOwnItems) {
  homes_.route(1, "daemon-b");
  homes_.route(2, "daemon-c");
  // `thrown` and `region` lie in shard 1 and share one task, the one whose home throws. `other` is
  // alone in shard 2 and shows that the failure does not leave its task.
  const std::string thrown = id_of(ids_, 1, 0), region = id_of(ids_, 1, 1), other = id_of(ids_, 2);
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string logged;
  };
  // The second case throws an int, which is not a std::exception and has no text to log. It must
  // be caught as well; let out of the task, it would take the whole call with it.
  const std::vector<Case> cases = {
      {"standard exception", [] { throw std::runtime_error("home exploded"); },
       "PutShardTask failed: home exploded"},
      {"anything else", [] { throw 42; }, "PutShardTask failed with unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    homes_.put_home_ = [&](const std::string& holder, const v2::HomeBatchPutIfAbsentRequest& r,
                           v2::HomeBatchPutIfAbsentResponse* response) {
      if (holder == "daemon-b") c.raise();
      for (const auto& item : r.items()) {
        auto* o = response->add_outcomes();
        o->set_artifact_id(item.artifact_id());
        o->set_status(v2::BATCH_ITEM_STATUS_OK);
        o->set_message("created");
      }
      return grpc::Status::OK;
    };
    v2::BatchPutIfAbsentFromRegionRequest request;
    *request.add_items() = put_item(thrown, "thrown body");
    v2::BatchPutIfAbsentFromRegionItem from_region = put_item(region, "region body");
    from_region.clear_inline_payload();
    *request.add_items() = from_region;  // pid 0: no region is prepared
    *request.add_items() = put_item(other, "other body");
    ByteArtifactRequester requester = make_put();
    const size_t replicas_before = engine_.replica_keys().size();
    // Taken without asking for more verbosity, as the failure is logged at ERROR.
    common::memory::testing::LogCapture log;
    RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
    v2::BatchPutIfAbsentFromRegionResponse response;
    ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
    // What the throwing task staged and issued is released all the same.
    EXPECT_EQ(engine_.replica_keys().size(), replicas_before);
    EXPECT_EQ(broker_records(), 0u);
    ASSERT_EQ(response.outcomes_size(), 3);
    EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(response.outcomes(0).message(), "PutShardTask failed before producing an outcome");
    EXPECT_EQ(response.outcomes(1).status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(response.outcomes(1).message(), "pid is required");
    EXPECT_EQ(response.outcomes(2).status(), v2::BATCH_ITEM_STATUS_OK);
    EXPECT_EQ(log.count(c.logged + "\n"), 1);
    EXPECT_EQ(log.count("PutShardTask failed"), 1);  // nothing else said it failed
  }
}

// Packs hold at most max_batch_payload_bytes: bodies of 60, 30 and 20 bytes make packs of 90 and
// 20; a body larger than a whole pack fails the plan, and every body then travels by payload ref.
TEST_F(RequesterPutTest, APackPlanThatCannotHoldABodySendsEveryBodyByRef) {
  PayloadTransportBroker::Options options;
  // With a limit of 100, the bodies of 60 and 30 bytes share a pack of 90. Adding the third would
  // make 110, so it opens a second pack of 20. In the other case the 101 bytes of one body pass
  // the limit by themselves.
  options.max_batch_payload_bytes = 100;
  communicator_broker_ =
      std::make_unique<PayloadTransportBroker>(kOwn, &keys_, &leases_, &kernel_, options);
  homes_.route(1, "daemon-b");
  PeerBatchCapabilities caps;
  caps.protocol_version = 2;
  caps.grpc_chunk_ref_enabled = true;
  homes_.caps_["daemon-b"] = caps;
  read_back_homes();
  std::vector<uint64_t> pack_sizes;
  auto read = homes_.put_home_;
  // Notes the total size of each pack from its manifest, in the order of the request, and then
  // lets the reading home compare the bytes.
  homes_.put_home_ = [&](const std::string& holder, const v2::HomeBatchPutIfAbsentRequest& r,
                         v2::HomeBatchPutIfAbsentResponse* response) {
    for (const auto& t : r.batch_transports()) pack_sizes.push_back(t.manifest().total_size());
    return read(holder, r, response);
  };
  const std::map<uint64_t, std::vector<std::string>> three = ids_by_shard(3);
  const std::vector<std::string>& ids = three.at(1);
  struct Case {
    std::vector<uint64_t> sizes;
    std::vector<uint64_t> packs;
    int refs;
  };
  for (const Case& c : {Case{{60, 30, 20}, {90, 20}, 0}, Case{{60, 101, 20}, {}, 3}}) {
    SCOPED_TRACE(c.sizes[1]);
    pack_sizes.clear();
    // Set back for each case, because the counter lives in the fixture and the expected numbers
    // are per call.
    refs_seen_ = 0;
    v2::BatchPutIfAbsentFromRegionRequest request;
    for (size_t n = 0; n < 3; ++n) {
      // Each body is filled with a letter of its own, so a slice cut at a wrong offset would not
      // match the expected bytes.
      expected_[ids[n]] = std::string(c.sizes[n], static_cast<char>('p' + n));
      *request.add_items() = put_item(ids[n], expected_[ids[n]]);
    }
    ByteArtifactRequester requester = make_put();
    common::memory::testing::LogCapture log;
    RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
    v2::BatchPutIfAbsentFromRegionResponse response;
    ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
    for (const auto& outcome : response.outcomes()) {
      EXPECT_EQ(outcome.message(), "created");
    }
    EXPECT_EQ(pack_sizes, c.packs);
    EXPECT_EQ(refs_seen_, c.refs);
    // The plan fails or holds as a whole, so there is one fallback line for the call and not one
    // per body, and none when the packs could be planned.
    EXPECT_EQ(log.count("batch_put_if_absent_from_region batch transport fallback to payload_ref: "
                        "INVALID_ARGUMENT: batch payload entry exceeds max_payload_bytes"),
              c.refs == 0 ? 0 : 1);
  }
}

// A daemon whose own batch transports are off still packs for a home that takes gRPC chunk
// references; the packs cannot be issued here, so every body goes by payload ref.
TEST_F(RequesterPutTest, PacksForAHomeThatTakesThemFallBackWhenThisDaemonIssuesNone) {
  PayloadTransportBroker::Options options;
  // Zero switches this broker's own batch transports off while refs go on working, so each side of
  // the exchange has a different view of what is possible.
  options.batch_transport_protocol_version = 0;
  communicator_broker_ =
      std::make_unique<PayloadTransportBroker>(kOwn, &keys_, &leases_, &kernel_, options);
  homes_.route(1, "daemon-b");
  PeerBatchCapabilities caps;
  caps.protocol_version = 1;
  caps.grpc_chunk_ref_enabled = true;
  homes_.caps_["daemon-b"] = caps;
  read_back_homes();
  v2::BatchPutIfAbsentFromRegionRequest request;
  for (size_t n = 0; n < 2; ++n) {
    const std::string id = id_of(ids_, 1, n);
    expected_[id] = absl::StrCat("body ", n);
    *request.add_items() = put_item(id, expected_[id]);
  }
  ByteArtifactRequester requester = make_put();
  common::memory::testing::LogCapture log;
  RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
  v2::BatchPutIfAbsentFromRegionResponse response;
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
  for (const auto& outcome : response.outcomes()) EXPECT_EQ(outcome.message(), "created");
  // The wording differs from that of a plan that cannot be made, which logs "batch transport
  // fallback". Here the pack was planned, and it was the issuing that failed.
  EXPECT_EQ(log.count("batch_put_if_absent_from_region pack fallback to payload_ref: "
                      "FAILED_PRECONDITION: batch payload transport is disabled"),
            1);
  absl::MutexLock lock(&seen_mu_);
  EXPECT_EQ(refs_seen_, 2);
  EXPECT_EQ(slices_seen_, 0);
}

// When the second of three payload refs cannot be issued, the first item is sent with its ref,
// the second ends with the issuing failure, the third (never issued) is UNAVAILABLE with it.
TEST_F(RequesterPutTest, APayloadRefThatCannotBeIssuedEndsTheItemsAfterIt) {
  // Counts the clock readings of the broker made below. The test depends on the second reading
  // falling to the second ref: it answers with the end of time, against which any expiry already
  // lies in the past. It is atomic because the put task may run on another thread.
  std::atomic<int> readings{0};
  // The broker's second reading of its clock is one no reference can outlive.
  communicator_broker_ = std::make_unique<PayloadTransportBroker>(
      kOwn, &keys_, &leases_, &kernel_, PayloadTransportBroker::Options{},
      [&readings] { return ++readings == 2 ? absl::InfiniteFuture() : absl::Now(); });
  homes_.route(1, "daemon-b");
  read_back_homes();
  const std::map<uint64_t, std::vector<std::string>> three = ids_by_shard(3);
  const std::vector<std::string>& ids = three.at(1);
  v2::BatchPutIfAbsentFromRegionRequest request;
  for (const std::string& id : ids) {
    expected_[id] = "bytes of " + id;
    *request.add_items() = put_item(id, expected_[id]);
  }
  ByteArtifactRequester requester = make_put();
  const size_t replicas_before = engine_.replica_keys().size();
  RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
  v2::BatchPutIfAbsentFromRegionResponse response;
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 3);
  EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(response.outcomes(0).message(), "created");
  const std::string failure = "payload_ref capability is already expired";
  EXPECT_EQ(response.outcomes(1).status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(response.outcomes(1).message(), failure);
  EXPECT_EQ(response.outcomes(2).status(), v2::BATCH_ITEM_STATUS_UNAVAILABLE);
  EXPECT_EQ(response.outcomes(2).message(), failure);
  ASSERT_EQ(homes_.calls().size(), 1u);
  EXPECT_EQ(homes_.calls()[0].ids, 1u);  // only the first item was sent
  // The bodies of the two items that were not sent are let go as well, and so is the ref that was
  // issued for the first.
  EXPECT_EQ(engine_.replica_keys().size(), replicas_before);
  EXPECT_EQ(broker_records(), 0u);
}

// Every road of a put-shard task that ends its items without a home's answer: no route (the
// resolver's reason, or "routing lease unavailable" for a shard the table lacks), this daemon's
// fence refused or failing before staging or before the apply, a home call that fails or whose
// home has no address, a redirect the epoch check refuses, and a second redirect (not followed).
// Nothing staged or issued is left behind.
TEST_F(RequesterPutTest, PutShardTasksEndTheirItemsOnEveryRefusal) {
  const std::string id = id_of(ids_, 1);
  // Generation 7 is the one that route() gives. `accepted` and `moved` are checks that gave a
  // verdict; the cases below also script checks that fail with an error. A refusal ends the item
  // as UNAVAILABLE, while an InvalidArgument error keeps its own code.
  const RequesterLocalFence accepted{true, 7, ""};
  const RequesterLocalFence moved{false, 0, "stale shard lease fence"};
  // `arrange` runs after reset(), so each case starts without routes. `called` is compared as a
  // whole list, which shows both that the named homes were asked in that order and that no other
  // was.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    v2::BatchItemStatus status;
    std::string message;
    std::vector<std::string> called;  // the homes asked, in order
  };
  const std::vector<Case> cases = {
      {"no_route", [] {}, v2::BATCH_ITEM_STATUS_UNAVAILABLE, "routing lease unavailable", {}},
      {"unusable_route",
       [&] { homes_.unroutable(1, "global store unavailable"); },
       v2::BATCH_ITEM_STATUS_UNAVAILABLE,
       "global store unavailable",
       {}},
      {"fence_refused",
       [&] {
         homes_.route(1, kOwn);
         homes_.answer_local_fences({moved});
       },
       v2::BATCH_ITEM_STATUS_UNAVAILABLE,
       "stale shard lease fence",
       {}},
      {"fence_failed",
       [&] {
         homes_.route(1, kOwn);
         homes_.answer_local_fences(
             {absl::InvalidArgumentError("fence.routing_epoch must be > 0")});
       },
       v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
       "fence.routing_epoch must be > 0",
       {}},
      {"apply_fence_refused",
       [&] {
         homes_.route(1, kOwn);
         homes_.answer_local_fences({accepted, moved});
       },
       v2::BATCH_ITEM_STATUS_UNAVAILABLE,
       "stale shard lease fence",
       {}},
      {"apply_fence_failed",
       [&] {
         homes_.route(1, kOwn);
         homes_.answer_local_fences({accepted, absl::UnavailableError("store down")});
       },
       v2::BATCH_ITEM_STATUS_UNAVAILABLE,
       "store down",
       {}},
      {"home_call_failed",
       [&] {
         homes_.route(1, "daemon-b");
         homes_.failures_["daemon-b"] =
             grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "peer too slow");
       },
       v2::BATCH_ITEM_STATUS_UNAVAILABLE,
       "peer too slow",
       {"daemon-b"}},
      {"home_without_address",
       [&] {
         homes_.route(1, "daemon-b");
         homes_.unresolvable_.insert("daemon-b");
       },
       v2::BATCH_ITEM_STATUS_UNAVAILABLE,
       "home daemon address unavailable",
       {}},
      {"redirect_refused",
       [&] {
         homes_.route(1, "daemon-b");
         homes_.redirects_["daemon-b"] = "daemon-refused";
       },
       v2::BATCH_ITEM_STATUS_UNAVAILABLE,
       "home routing_epoch mismatch",
       {"daemon-b"}},
      {"second_redirect",
       [&] {
         homes_.route(1, "daemon-b");
         homes_.redirects_["daemon-b"] = "daemon-c";
         homes_.redirects_["daemon-c"] = "daemon-d";
       },
       v2::BATCH_ITEM_STATUS_UNAVAILABLE,
       "",
       {"daemon-b", "daemon-c"}},
  };
  // Read once ahead of the cases, so a body left staged by one of them fails its check and those
  // of the cases after it.
  const size_t replicas_before = engine_.replica_keys().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No put_home_ is set in this test. A case that got past its refusal would meet UNIMPLEMENTED
    // from the home and show the wrong message.
    homes_.reset();
    c.arrange();
    v2::BatchPutIfAbsentFromRegionRequest request;
    *request.add_items() = put_item(id, "refused body");
    ByteArtifactRequester requester = make_put();
    RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
    v2::BatchPutIfAbsentFromRegionResponse response;
    ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
    ASSERT_EQ(response.outcomes_size(), 1);
    EXPECT_EQ(response.outcomes(0).status(), c.status);
    EXPECT_EQ(response.outcomes(0).message(), c.message);
    std::vector<std::string> called;
    for (const auto& call : homes_.calls()) called.push_back(call.holder);
    EXPECT_EQ(called, c.called);
    EXPECT_TRUE(store_.handle_of(id).empty());
    EXPECT_EQ(engine_.replica_keys().size(), replicas_before);
    EXPECT_EQ(broker_records(), 0u);
  }
}

// The routes of a call are asked for once; each remote home is warmed, connected and asked for
// its support once, however many shards it holds; this daemon's own directory entry is its
// endpoint in a communicator source, the home's entry the hint of the home's own end. Without a
// global store nothing is routed, warmed or connected.
TEST_F(RequesterPutTest, RemoteHomesArePreparedOnceAndNamedByTheirDirectoryEntries) {
  use_communicator_broker();
  auto global_store = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  // A record for the worker directory alone. Nothing listens on its ports; FakeHomes plays
  // daemon-b in process, and the test looks only at how the entry shows up in the transports sent.
  store::components::ActiveWorkerRecord peer;
  peer.worker_id = "worker-b";
  peer.node_id = "node-b";
  peer.node_address = "127.0.0.1";
  peer.grpc_port = 1;
  peer.p2p_port = 2;
  peer.accepting_new_requests = true;
  peer.daemon_id = "daemon-b";
  global_store->set_listed_workers(std::vector<store::components::ActiveWorkerRecord>{peer});
  WorkerDirectoryCache& directory = use_directory(global_store);
  homes_.route(1, "daemon-b");
  homes_.route(2, "daemon-b");
  homes_.caps_["daemon-b"] = pulling_caps();
  read_back_homes();
  std::vector<v2::BatchPayloadTransport> sent;
  auto read = homes_.put_home_;
  // Collects a copy of each transport before the reading home takes the request, so the endpoints
  // can be examined after the call.
  homes_.put_home_ = [&](const std::string& holder, const v2::HomeBatchPutIfAbsentRequest& r,
                         v2::HomeBatchPutIfAbsentResponse* response) {
    for (const auto& t : r.batch_transports()) sent.push_back(t);
    return read(holder, r, response);
  };
  v2::BatchPutIfAbsentFromRegionRequest request;
  // One id in each of two shards, both held by daemon-b. This gives two home calls and two
  // transports, while the preparation of that home must happen once.
  for (uint64_t shard : {1, 2}) {
    const std::string id = id_of(ids_, shard);
    expected_[id] = absl::StrCat("pulled body of shard ", shard);
    *request.add_items() = put_item(id, expected_[id]);
  }
  ByteArtifactRequester requester = make_put();
  auto put = [&](const v2::BatchPutIfAbsentFromRegionRequest& r) {
    RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
    v2::BatchPutIfAbsentFromRegionResponse response;
    EXPECT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, r, &response).ok());
    return response;
  };
  const v2::BatchPutIfAbsentFromRegionResponse pulled = put(request);
  for (const auto& outcome : pulled.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
  }
  EXPECT_EQ(homes_.refreshes(), 1);
  EXPECT_EQ(homes_.warmed(), (std::vector<std::vector<std::string>>{{"daemon-b"}}));
  EXPECT_EQ(homes_.connects("daemon-b"), 1);
  EXPECT_EQ(homes_.support_lookups("daemon-b"), 1);
  ASSERT_EQ(sent.size(), 2u);
  for (const v2::BatchPayloadTransport& t : sent) {
    ASSERT_TRUE(t.has_communicator_source());
    // The producer side comes from this daemon's own entry, node-a with the engine's port, and the
    // hint for the consumer's side from the record of daemon-b, node-b. Exchanging the two would
    // send the home to the wrong end.
    const v2::BatchPayloadCommunicatorSource& source = t.communicator_source();
    EXPECT_EQ(source.producer_host(), "127.0.0.1");
    EXPECT_EQ(source.producer_port(), self_.p2p_port);
    EXPECT_EQ(source.remote_endpoint_id(), "node-a/dev/cpu/0");
    EXPECT_EQ(source.local_endpoint_id_hint(), "node-b/dev/cpu/0");
    EXPECT_EQ(source.consumer_daemon_id(), "daemon-b");
  }
  {
    absl::MutexLock lock(&seen_mu_);
    EXPECT_EQ(communicator_seen_, 2);
  }

  // This daemon's entry without a P2P port: the export still serves, as a gRPC chunk reference.
  self_.p2p_port = 0;
  // Seeding again replaces this daemon's entry in the same directory. The requester holds a
  // pointer to it, so its next call already finds the port gone.
  directory.seed_self(self_);
  sent.clear();
  const v2::BatchPutIfAbsentFromRegionResponse fetched = put(request);
  for (const auto& outcome : fetched.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
  }
  ASSERT_EQ(sent.size(), 2u);
  for (const v2::BatchPayloadTransport& t : sent) {
    ASSERT_TRUE(t.has_grpc_chunk_ref());
    EXPECT_EQ(t.grpc_chunk_ref().protocol_version(), 1u);
  }

  // Without a global store: no route asked for, no home warmed or connected.
  homes_.reset();
  homes_.routed_ = false;
  // reset() leaves the refresh count alone, so the value before the call is the one to compare
  // with.
  const int refreshes = homes_.refreshes();
  // The put itself still runs, against this daemon's own authority. Its outcomes are not examined
  // here, only that nobody else was contacted.
  put(request);
  EXPECT_EQ(homes_.refreshes(), refreshes);
  EXPECT_TRUE(homes_.warmed().empty());
  EXPECT_TRUE(homes_.calls().empty());
  EXPECT_EQ(homes_.connects("daemon-b"), 0);
  EXPECT_EQ(broker_records(), 0u);
}

// Ten shards on a pool of four threads: waves of 4, 4 and 2, never more at once.
TEST_F(RequesterPutTest, PutShardTasksRunInWavesOfThePoolSize) {
  common::CpuThreadPoolExecutor pool(4, std::make_shared<common::NamedThreadFactory>("put-wave"));
  // Grouped over 64 shards, as kShards has too few for ten tasks. The requester below is given 64
  // as well; otherwise several of these ids would fall together into one task.
  std::map<uint64_t, std::vector<std::string>> many;
  for (int i = 0; many.size() < 10; ++i) {
    std::string id = absl::StrCat("cgid:byte_artifact~ns~eng~wave", i, "~layout~key");
    many[*artifact_profile_runtime_for(2).resolve_home_shard(id, 64)].push_back(id);
  }
  v2::BatchPutIfAbsentFromRegionRequest request;
  // Each shard gets a home of its own and one item, so the number of home calls is the number of
  // tasks.
  for (const auto& [shard, ids] : many) {
    homes_.route(shard, absl::StrCat("daemon-", shard));
    expected_[ids[0]] = "wave body";
    *request.add_items() = put_item(ids[0], "wave body", false);
  }
  absl::Mutex mu;
  int inflight = 0, started = 0, most = 0;
  homes_.put_home_ = [&](const std::string&, const v2::HomeBatchPutIfAbsentRequest& r,
                         v2::HomeBatchPutIfAbsentResponse* response) {
    // Held for the whole call. AwaitWithTimeout gives the lock up while it waits, which is what
    // lets the other calls of the wave come in and be counted.
    absl::MutexLock lock(&mu);
    ++inflight;
    ++started;
    most = std::max(most, inflight);
    // Each call waits until the last call of its wave started: a wave runs whole at once.
    const int wave_end = started <= 4 ? 4 : started <= 8 ? 8 : 10;
    // Calls 1 to 4 wait until 4 have started, calls 5 to 8 until 8, and the last two until 10. The
    // second condition ends the wait as soon as more than four are in flight, so running too many
    // fails the final check without sitting out the timeout.
    auto full = [&] { return started >= wave_end || most > 4; };
    EXPECT_TRUE(mu.AwaitWithTimeout(absl::Condition(&full), absl::Seconds(20)));
    for (const auto& item : r.items()) {
      auto* o = response->add_outcomes();
      o->set_artifact_id(item.artifact_id());
      o->set_status(v2::BATCH_ITEM_STATUS_OK);
    }
    --inflight;
    return grpc::Status::OK;
  };
  // Put together by hand, because make_put fixes the shard count at kShards.
  ByteArtifactRequester::Deps deps;
  deps.homes = &homes_;
  deps.authority = &authority_;
  deps.body_backing = &backing_;
  deps.broker = broker_.get();
  deps.byte_apply_pool = &pool;
  ByteArtifactRequester::Options options;
  options.shard_count = 64;
  ByteArtifactRequester requester(deps, options);
  RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
  v2::BatchPutIfAbsentFromRegionResponse response;
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, request, &response).ok());
  for (const auto& outcome : response.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
  }
  absl::MutexLock lock(&mu);
  // All ten ran, and the largest number at once was exactly four: less would mean that a wave did
  // not fill the pool, more that the pool did not bound it.
  EXPECT_EQ(started, 10);
  EXPECT_EQ(most, 4);
}

// The storage id is the one that the layout helpers declare, so an entry made here fits only a
// layout with that storage.
v2::TargetTensorOffset offset_of(const std::string& name, uint64_t at, uint64_t length) {
  v2::TargetTensorOffset o;
  o.set_name(name);
  o.set_storage_id("s");
  o.set_storage_offset(at);
  o.set_logical_length(length);
  return o;
}

// Gets into a host region registered by this process, with a broker whose refs and packs the
// fake homes answer with.
class RequesterGetTest : public RequesterPutTest {
 protected:
  // Registers one host region owned by this process; the calls name getpid(), and the owner has to
  // be the same process. Fatal assertions cannot be used in a constructor, so a failure is
  // recorded and region_id_ stays empty.
  RequesterGetTest() : registry_(RegionRegistry::Options{}) {
    target_deps_.region_registry = &registry_;
    RegionRegistry::RegionSpec spec;
    spec.kind = RegionRegistry::RegionKind::kHostShared;
    spec.owner_pid = getpid();
    spec.size_bytes = kRegionBytes;
    spec.daemon_managed = true;
    absl::StatusOr<RegionRegistry::RegionDescription> region = registry_.register_region(spec);
    EXPECT_TRUE(region.ok()) << region.status();
    region_id_ = region.ok() ? region->region_id : "";
  }

  // A put through the communicator broker, with the directory whose own entry names this
  // daemon's endpoint.
  ByteArtifactRequester make_region_put() {
    // Uses communicator_broker_ directly, so a test must have made that broker before.
    // target_deps_ is copied here, which means that a GPU registry has to be put into it earlier
    // too.
    ByteArtifactRequester::Deps deps;
    deps.homes = &homes_;
    deps.authority = &authority_;
    deps.body_backing = &backing_;
    deps.broker = communicator_broker_.get();
    deps.target_storage = target_deps_;
    deps.store_engine = engine_.get();
    deps.worker_directory = home_directory_;
    ByteArtifactRequester::Options options;
    options.shard_count = kShards;
    return ByteArtifactRequester(deps, options);
  }

  // Takes broker_ and not broker(), so a communicator broker set by a test plays no part in gets.
  // Without a broker the requester cannot open gRPC chunk ref packs, which one test uses. The
  // settings also serve a local-only put from the region.
  ByteArtifactRequester make_get(common::CpuThreadPoolExecutor* pool = nullptr,
                                 bool with_broker = true) {
    ByteArtifactRequester::Deps deps;
    deps.homes = &homes_;
    deps.authority = &authority_;
    deps.body_backing = &backing_;
    deps.broker = with_broker ? broker_.get() : nullptr;
    deps.async_runtime = &runtime_;
    deps.byte_apply_pool = pool;
    deps.target_storage = target_deps_;
    deps.store_engine = engine_.get();
    ByteArtifactRequester::Options options;
    options.shard_count = kShards;
    return ByteArtifactRequester(deps, options);
  }

  // A layout over the whole region (the fixture's unless named) with one offsets entry per (id,
  // offset, length).
  v2::TargetLayout layout_of(const std::vector<v2::TargetTensorOffset>& offsets,
                             const std::string& region = "") {
    // The storage length is kRegionBytes whichever region is named, so a region passed in must
    // have that size. host_region() makes regions that do.
    v2::TargetLayout layout;
    auto* storage = layout.add_storages();
    storage->set_storage_id("s");
    storage->set_device_id(-1);
    storage->set_storage_length(kRegionBytes);
    storage->mutable_region_ref()->set_region_id(region.empty() ? region_id_ : region);
    storage->mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
    layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    for (const auto& o : offsets) *layout.add_offsets() = o;
    return layout;
  }

  // The body an inline home answers for `id`.
  static std::string inline_body(const std::string& id) { return absl::StrCat("body of ", id); }
  // Homes that answer every id they are asked OK, with its inline body.
  void inline_homes() {
    homes_.get_home_ = [](const std::string&, const v2::HomeBatchGetRequest& r,
                          v2::HomeBatchGetResponse* response) {
      for (const std::string& id : r.artifact_ids()) {
        v2::HomeBatchGetItem* item = response->add_items();
        item->set_artifact_id(id);
        item->set_status(v2::BATCH_ITEM_STATUS_OK);
        item->set_inline_payload(inline_body(id));
      }
      return grpc::Status::OK;
    };
  }
  // A get of the first id of each of `shards` into the region, the n-th at offset n * 256 with
  // the length of its inline body.
  v2::BatchGetIntoRegionRequest get_of_shards(const std::vector<uint64_t>& shards,
                                              const std::string& operation_id) {
    v2::BatchGetIntoRegionRequest request;
    std::vector<v2::TargetTensorOffset> offsets;
    for (size_t n = 0; n < shards.size(); ++n) {
      // The ranges lie 256 bytes apart, so the bodies have to be shorter than that to stay off
      // each other's ranges. inline_body adds only a few characters to an id.
      const std::string id = id_of(ids_, shards[n]);
      request.add_selections()->set_artifact_id(id);
      offsets.push_back(offset_of(id, n * 256, inline_body(id).size()));
    }
    *request.mutable_target_layout() = layout_of(offsets);
    request.set_pid(getpid());
    request.set_operation_id(operation_id);
    return request;
  }

  // A layout over a device region newly registered over `gpu` (on GPU 0), with one offsets entry
  // per (id, offset, length).
  v2::TargetLayout device_layout_of(const testing::DeviceBuffer& gpu,
                                    const std::vector<v2::TargetTensorOffset>& offsets) {
    // Registers a new region at each call, so two calls over one buffer give two region ids for
    // the same memory. Device 0 has to match the GPU that the test enters in its registry under
    // the UUID it passes in the request.
    RegionRegistry::RegionSpec spec;
    spec.kind = RegionRegistry::RegionKind::kVram;
    spec.device_id = 0;
    spec.owner_pid = getpid();
    spec.size_bytes = gpu.bytes.size();
    spec.attachment = gpu.handle;
    absl::StatusOr<RegionRegistry::RegionDescription> region = registry_.register_region(spec);
    EXPECT_TRUE(region.ok()) << region.status();
    v2::TargetLayout layout;
    auto* storage = layout.add_storages();
    storage->set_storage_id("s");
    storage->set_device_id(0);
    storage->set_storage_length(gpu.bytes.size());
    storage->mutable_region_ref()->set_region_id(region.ok() ? region->region_id : "");
    storage->mutable_region_ref()->set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
    layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    for (const auto& o : offsets) *layout.add_offsets() = o;
    return layout;
  }

  // Another daemon-managed host region of the fixture's size, of `region_class`.
  std::string host_region(int32_t region_class) {
    RegionRegistry::RegionSpec spec;
    spec.kind = RegionRegistry::RegionKind::kHostShared;
    spec.owner_pid = getpid();
    spec.size_bytes = kRegionBytes;
    spec.daemon_managed = true;
    spec.region_class = region_class;
    absl::StatusOr<RegionRegistry::RegionDescription> region = registry_.register_region(spec);
    EXPECT_TRUE(region.ok()) << region.status();
    return region.ok() ? region->region_id : "";
  }

  // The region's bytes as the daemon maps them.
  std::string region_bytes(uint64_t at, uint64_t length) {
    // Maps the region through the layout builder with a made-up id and no offsets, and then uses
    // only the storage's address. The caller keeps at + length within the region; nothing here
    // checks it.
    mts::RequestedByteArtifacts requested{{"cgid:byte_artifact~ns~eng~probe~layout~key", 0}};
    v2::TargetLayout whole = layout_of({});
    absl::StatusOr<mts::ByteArtifactRegionLayout> mapped =
        mts::build_byte_artifact_region_layout(registry_, whole, getpid(), "", requested);
    EXPECT_TRUE(mapped.ok()) << mapped.status();
    if (!mapped.ok()) return "";
    return std::string(static_cast<const char*>(mapped->storages[0].data) + at, length);
  }

  // A gRPC chunk-ref transport over `bodies` (id, bytes) issued by the test's broker, with each
  // entry's digest of `digest_of` (the real bytes unless given) and the pack's bytes `packed`.
  v2::BatchPayloadTransport pack_of(const std::vector<std::pair<std::string, std::string>>& bodies,
                                    size_t position, std::string* packed_out = nullptr,
                                    int flip_at = -1) {
    std::vector<wire::PackedBody> packed;
    std::string bytes;
    for (const auto& [id, body] : bodies) {
      // Digest and size are taken from the true body here, before a byte of the pack may be
      // changed below.
      packed.push_back({id, body.size(), "sha256", sha256_hex(body)});
      bytes += body;
    }
    // Changes one byte after the manifest entries are made, so the manifest is sound in itself and
    // the packed bytes do not match it. The ref is issued over the changed bytes, which leaves the
    // digest check of the slice as the one to notice.
    if (flip_at >= 0) bytes[flip_at] ^= 0x5a;
    absl::StatusOr<v2::BatchPayloadManifest> manifest = wire::build_batch_payload_manifest(packed);
    EXPECT_TRUE(manifest.ok()) << manifest.status();
    absl::StatusOr<std::string> token = broker_->issue_batch_payload_ref(
        *manifest, std::make_shared<const std::string>(bytes),
        common::v1::PAYLOAD_REF_DIRECTION_GET, "", absl::InfiniteFuture(), kOwn);
    EXPECT_TRUE(token.ok()) << token.status();
    v2::BatchPayloadTransport transport;
    // The position gives the id: pack_of(..., 1) is "batch-transport-1", the name that the
    // scripted homes write into their slices.
    transport.set_transport_id(wire::batch_transport_id(position));
    *transport.mutable_manifest() = *manifest;
    transport.mutable_grpc_chunk_ref()->set_batch_payload_ref(token.value_or(""));
    transport.mutable_grpc_chunk_ref()->set_protocol_version(1);
    if (packed_out != nullptr) *packed_out = bytes;
    return transport;
  }

  // 65536 bytes. The tests lay their ranges out by hand and have to stay below it; the
  // put-then-get test, for example, ends at 32768 + 2 * 4096 + 3000 = 43960.
  static constexpr uint64_t kRegionBytes = 1 << 16;
  RegionRegistry registry_;
  mts::TargetStorageDeps target_deps_;
  std::string region_id_;
};

// `count` body ids of shard 1, their model named `model` and a number.
std::vector<std::string> ids_of_shard_one(const std::string& model, size_t count) {
  // Tries the numbers from 0 upward and keeps the ids that fall in shard 1, so all of them travel
  // in one home call. A model name per test keeps their ids apart.
  std::vector<std::string> ids;
  for (int i = 0; ids.size() < count; ++i) {
    std::string id = absl::StrCat("cgid:byte_artifact~ns~eng~", model, i, "~layout~key");
    if (shard_of(id) == 1) ids.push_back(id);
  }
  return ids;
}

// One shard's home answers every form, good and hostile; every good body lands byte-exact in its
// range, every refused one leaves its range untouched (zero), and the call answers OK.
TEST_F(RequesterGetTest, EveryRoadWritesCheckedBytesAndRefusesHostileAnswers) {
  const std::vector<std::string>& ids = ids_.at(1);
  ASSERT_GE(ids.size(), 2u);
  // Twelve ids of one shard, so a single home answer holds all the forms side by side, and a
  // refused item must not spoil the items next to it.
  const std::vector<std::string> shard_ids = ids_of_shard_one("get", 12);
  // Named one by one (not a structured binding): the answering lambda below captures them.
  const std::string& inline_id = shard_ids[0];
  const std::string& ref_id = shard_ids[1];
  const std::string& pack_a = shard_ids[2];
  const std::string& pack_b = shard_ids[3];
  const std::string& past_end = shard_ids[4];
  const std::string& wrong_total = shard_ids[5];
  const std::string& flipped = shard_ids[6];
  const std::string& miss = shard_ids[7];
  const std::string& omitted = shard_ids[8];
  const std::string& short_inline = shard_ids[9];
  const std::string& no_payload = shard_ids[10];
  const std::string& unknown_transport = shard_ids[11];
  auto body = [](const std::string& id) { return absl::StrCat("the body of ", id); };
  homes_.route(1, "daemon-b");

  std::vector<v2::TargetTensorOffset> offsets;
  for (size_t n = 0; n < shard_ids.size(); ++n) {
    // Index 9 is short_inline. Its range is 8 bytes long and the home sends the 7 bytes of "7
    // bytes", so its size does not fit; each other range has the exact length of its body.
    const uint64_t length = n == 9 ? 8 : body(shard_ids[n]).size();
    offsets.push_back(offset_of(shard_ids[n], n * 1024, length));
  }
  // One slot is set on an item that succeeds and one on an item that fails its digest. Both must
  // come back, since the slot belongs to the layout entry and not to the result.
  offsets[0].set_slot_index(7);
  offsets[0].set_slot_generation(3);
  offsets[6].set_slot_index(9);
  offsets[6].set_slot_generation(1);

  homes_.get_home_ = [&](const std::string& holder, const v2::HomeBatchGetRequest& r,
                         v2::HomeBatchGetResponse* response) {
    EXPECT_EQ(holder, "daemon-b");
    EXPECT_EQ(r.requester_daemon_id(), kOwn);
    EXPECT_FALSE(r.has_operation_id());
    // The refused selection of inline_id goes to no home.
    EXPECT_EQ(std::count(r.artifact_ids().begin(), r.artifact_ids().end(), inline_id), 1);
    *response->add_batch_transports() =
        pack_of({{pack_a, body(pack_a)}, {pack_b, body(pack_b)}}, 1);
    // The transport and the slice agree with each other on 2^63 bytes, but the ref was issued for
    // the true manifest. Comparing the manifest with what the token stands for must come before a
    // length like this is put to use.
    v2::BatchPayloadTransport wrong = pack_of({{wrong_total, body(wrong_total)}}, 2);
    wrong.mutable_manifest()->set_total_size(uint64_t{1} << 63);
    wrong.mutable_manifest()->mutable_entries(0)->set_length(uint64_t{1} << 63);
    *response->add_batch_transports() = wrong;
    *response->add_batch_transports() = pack_of({{flipped, body(flipped)}}, 3, nullptr, 5);
    for (const std::string& id : r.artifact_ids()) {
      if (id == omitted) continue;
      v2::HomeBatchGetItem* item = response->add_items();
      item->set_artifact_id(id);
      item->set_status(v2::BATCH_ITEM_STATUS_OK);
      const uint64_t size = body(id).size();
      if (id == inline_id) {
        item->set_inline_payload(body(id));
      } else if (id == short_inline) {
        item->set_inline_payload("7 bytes");
      } else if (id == ref_id) {
        item->set_payload_ref(*broker_->issue_payload_ref(
            id, std::make_shared<const std::string>(body(id)),
            common::v1::PAYLOAD_REF_DIRECTION_GET, "", absl::InfiniteFuture()));
      } else if (id == pack_a || id == pack_b || id == past_end) {
        auto* slice = item->mutable_batch_payload_slice();
        slice->set_transport_id("batch-transport-1");
        // pack_b begins where pack_a ends. past_end names the same pack at offset 1 << 20, far
        // behind its last byte, and so fits no entry of the manifest.
        slice->set_offset(id == pack_b ? body(pack_a).size() : 0);
        slice->set_length(size);
        if (id == past_end) slice->set_offset(1 << 20);
      } else if (id == wrong_total) {
        auto* slice = item->mutable_batch_payload_slice();
        slice->set_transport_id("batch-transport-2");
        slice->set_length(uint64_t{1} << 63);
      } else if (id == flipped) {
        auto* slice = item->mutable_batch_payload_slice();
        slice->set_transport_id("batch-transport-3");
        slice->set_length(size);
      } else if (id == miss) {
        item->set_status(v2::BATCH_ITEM_STATUS_MISS);
        item->set_message("no such body");
      } else if (id == unknown_transport) {
        auto* slice = item->mutable_batch_payload_slice();
        slice->set_transport_id("batch-transport-9");
        slice->set_length(size);
      } else if (id == no_payload) {
        continue;  // OK, and nothing to read
      }
    }
    return grpc::Status::OK;
  };

  v2::BatchGetIntoRegionRequest request;
  for (const std::string& id : shard_ids) request.add_selections()->set_artifact_id(id);
  auto* viewed = request.add_selections();  // the profile refuses this one
  viewed->set_artifact_id(inline_id);
  viewed->set_view_id("v");
  *request.mutable_target_layout() = layout_of(offsets);
  request.set_pid(getpid());
  ByteArtifactRequester requester = make_get();
  RpcContext rpc("BatchGetIntoRegion", nullptr, false);
  v2::BatchGetIntoRegionResponse response;
  grpc::Status status = requester.batch_get_into_region(rpc, kCaller, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.outcomes_size(), 13);
  EXPECT_EQ(response.outcomes(12).artifact_id(), inline_id);
  EXPECT_EQ(response.outcomes(12).status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(response.outcomes(12).message(),
            "byte artifact selection does not support view transforms");

  const std::vector<std::pair<v2::BatchItemStatus, std::string>> want = {
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, "batch transport slice does not match manifest"},
      {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, ""},  // the manifest is not the token's
      {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "batch transport slice digest mismatch"},
      {v2::BATCH_ITEM_STATUS_MISS, "no such body"},
      {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "missing home item"},
      {v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
       "payload size does not match target layout length"},
      {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "home get returned no payload"},
      {v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, "batch transport is unavailable"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(shard_ids[i]);
    EXPECT_EQ(response.outcomes(i).artifact_id(), shard_ids[i]);
    EXPECT_EQ(response.outcomes(i).status(), want[i].first) << response.outcomes(i).message();
    if (!want[i].second.empty()) {
      EXPECT_EQ(response.outcomes(i).message(), want[i].second);
    }
    // Read for refused items too. The region starts out zeroed, so any byte of a refused body that
    // stayed in its range would show.
    const std::string written =
        region_bytes(offsets[i].storage_offset(), offsets[i].logical_length());
    if (want[i].first == v2::BATCH_ITEM_STATUS_OK) {
      EXPECT_EQ(written, body(shard_ids[i]));
    } else {
      EXPECT_EQ(written, std::string(offsets[i].logical_length(), '\0'));
    }
  }
  EXPECT_EQ(response.outcomes(0).slot_index(), 7u);
  EXPECT_EQ(response.outcomes(0).slot_generation(), 3u);
  EXPECT_EQ(response.outcomes(6).slot_index(), 9u);
  // The field must be absent and not just 0 for an entry that named no slot, since 0 is a slot
  // index a caller could have meant.
  EXPECT_FALSE(response.outcomes(1).has_slot_index());
}

// A slice whose transport the requester cannot open fails its item with FAILED_PRECONDITION and
// leaves its range untouched: a chunk-ref pack without a broker, a transport of no known kind.
TEST_F(RequesterGetTest, ATransportTheRequesterCannotOpenFailsItsItems) {
  const std::vector<std::string> shard_ids = ids_of_shard_one("kind", 2);
  const std::string& packed = shard_ids[0];
  const std::string& kindless = shard_ids[1];
  auto body = [](const std::string& id) { return absl::StrCat("the body of ", id); };
  homes_.route(1, "daemon-b");
  const std::vector<v2::TargetTensorOffset> offsets = {
      offset_of(packed, 0, body(packed).size()), offset_of(kindless, 1024, body(kindless).size())};
  homes_.get_home_ = [&](const std::string&, const v2::HomeBatchGetRequest& r,
                         v2::HomeBatchGetResponse* response) {
    *response->add_batch_transports() = pack_of({{packed, body(packed)}}, 1);
    v2::BatchPayloadTransport no_kind = pack_of({{kindless, body(kindless)}}, 2);
    // The manifest and the id stay, but there is now nothing to open it by. Having a broker does
    // not help such an item, so it fails in both cases.
    no_kind.clear_grpc_chunk_ref();
    *response->add_batch_transports() = no_kind;
    for (const std::string& id : r.artifact_ids()) {
      v2::HomeBatchGetItem* item = response->add_items();
      item->set_artifact_id(id);
      item->set_status(v2::BATCH_ITEM_STATUS_OK);
      auto* slice = item->mutable_batch_payload_slice();
      slice->set_transport_id(id == packed ? "batch-transport-1" : "batch-transport-2");
      slice->set_length(body(id).size());
    }
    return grpc::Status::OK;
  };
  struct Case {
    const char* name;
    bool with_broker;
    const char* packed_error;  // empty: written
  };
  const Case cases[] = {
      // Untouched first: the region is shared by the cases.
      {"without_broker", false, "batch transport is unavailable"},
      {"with_broker", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::BatchGetIntoRegionRequest request;
    for (const std::string& id : shard_ids) request.add_selections()->set_artifact_id(id);
    *request.mutable_target_layout() = layout_of(offsets);
    request.set_pid(getpid());
    ByteArtifactRequester requester = make_get(nullptr, c.with_broker);
    // The request and the home are the same in both cases; only the broker differs, so the change
    // in the first item's result comes from it.
    RpcContext rpc("BatchGetIntoRegion", nullptr, false);
    v2::BatchGetIntoRegionResponse response;
    grpc::Status status = requester.batch_get_into_region(rpc, kCaller, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.outcomes_size(), 2);
    if (*c.packed_error == '\0') {
      EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK)
          << response.outcomes(0).message();
      EXPECT_EQ(region_bytes(0, body(packed).size()), body(packed));
    } else {
      EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
      EXPECT_EQ(response.outcomes(0).message(), c.packed_error);
      EXPECT_EQ(region_bytes(0, body(packed).size()), std::string(body(packed).size(), '\0'));
    }
    EXPECT_EQ(response.outcomes(1).status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
    EXPECT_EQ(response.outcomes(1).message(), "batch transport has no supported transport kind");
    EXPECT_EQ(region_bytes(1024, body(kindless).size()), std::string(body(kindless).size(), '\0'));
  }
}

// What each shard's home call came to: a failed call, an unreachable home, a redirect followed
// once (the retry's answer is the one applied), a redirect the epoch check refuses, and a retry
// that is redirected again (not followed: its FAILED_PRECONDITION items stand); then the same
// failed call on the standalone road, where the other shards are still served.
TEST_F(RequesterGetTest, HomeCallsThatFailRedirectOrCannotBeReached) {
  inline_homes();
  homes_.route(1, "daemon-b");
  homes_.failures_["daemon-b"] = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "peer too slow");
  homes_.route(2, "daemon-c");
  homes_.redirects_["daemon-c"] = "daemon-e";
  homes_.route(3, "daemon-d");
  homes_.redirects_["daemon-d"] = "daemon-refused";
  homes_.route(4, "daemon-f");
  homes_.redirects_["daemon-f"] = "daemon-g";
  // daemon-h needs no script, because the redirect that leads to it is the second of its shard and
  // must not be followed.
  homes_.redirects_["daemon-g"] = "daemon-h";
  homes_.route(5, "daemon-x");
  homes_.unresolvable_ = {"daemon-x"};
  homes_.unroutable(6, "shard lease lost");
  homes_.route(7, kOwn);

  struct Want {
    uint64_t shard;
    v2::BatchItemStatus status;
    std::string message;
  };
  // The order here is also the order of the selections, so row n has its range at n * 256. Shard 4
  // keeps the home's own FAILED_PRECONDITION after a second redirect; for the same event the
  // exists, touch and put tests expect UNAVAILABLE.
  const std::vector<Want> want = {
      {1, v2::BATCH_ITEM_STATUS_UNAVAILABLE, "peer too slow"},
      {2, v2::BATCH_ITEM_STATUS_OK, ""},
      {3, v2::BATCH_ITEM_STATUS_UNAVAILABLE, "home routing_epoch mismatch"},
      {4, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, "stale shard lease fence"},
      {5, v2::BATCH_ITEM_STATUS_UNAVAILABLE, "home daemon address unavailable"},
      {6, v2::BATCH_ITEM_STATUS_UNAVAILABLE, "shard lease lost"},
      {7, v2::BATCH_ITEM_STATUS_OK, ""},
  };
  std::vector<uint64_t> shards;
  for (const Want& w : want) shards.push_back(w.shard);
  const v2::BatchGetIntoRegionRequest request = get_of_shards(shards, "op-get");
  ByteArtifactRequester requester = make_get();
  common::memory::testing::LogCapture log(1);
  RpcContext rpc("BatchGetIntoRegion", nullptr, false);
  v2::BatchGetIntoRegionResponse response;
  ASSERT_TRUE(requester.batch_get_into_region(rpc, kCaller, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), static_cast<int>(want.size()));
  for (size_t n = 0; n < want.size(); ++n) {
    SCOPED_TRACE(want[n].shard);
    const v2::BatchItemOutcome& outcome = response.outcomes(static_cast<int>(n));
    EXPECT_EQ(outcome.status(), want[n].status);
    EXPECT_EQ(outcome.message(), want[n].message);
    const std::string id = id_of(ids_, want[n].shard);
    EXPECT_EQ(region_bytes(n * 256, inline_body(id).size()),
              outcome.status() == v2::BATCH_ITEM_STATUS_OK
                  ? inline_body(id)
                  : std::string(inline_body(id).size(), '\0'));
  }
  // The retries went to the holders the redirects named, one redirect per shard; the second
  // redirect (to daemon-h) was not followed.
  std::map<std::string, std::vector<uint64_t>> generations;
  for (const auto& call : homes_.calls()) generations[call.holder].push_back(call.lease_generation);
  EXPECT_EQ(generations["daemon-e"], std::vector<uint64_t>{8});
  EXPECT_EQ(generations["daemon-g"], std::vector<uint64_t>{8});
  EXPECT_FALSE(generations.contains("daemon-h"));
  EXPECT_FALSE(generations.contains("daemon-refused"));
  EXPECT_FALSE(generations.contains("daemon-x"));
  ASSERT_EQ(homes_.warmed().size(), 2u);  // the routing pass's, then the retry pass's
  EXPECT_THAT(homes_.warmed()[1], ::testing::UnorderedElementsAre("daemon-e", "daemon-g"));
  // A line per home call result (five in the first pass, two retries), one per stored answer.
  EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_home_rpc_result "), 8);
  // The eight result lines counted above are those of b, c, d, f and the unreachable x, that of
  // this daemon's own home, and the retries at e and g, which are the two with attempt=1.
  EXPECT_EQ(log.count(" attempt=1 "), 2);
  // The answers that are kept come from this daemon, from daemon-e and from daemon-g. The first
  // answers of the redirected homes are not among them, nor is there one from the failed call.
  EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_home_response "), 3);
  // 4 is gRPC's DEADLINE_EXCEEDED. The log keeps the real code of the call, while the item says
  // UNAVAILABLE.
  EXPECT_EQ(log.count(" status_ok=false status_code=4 status_message=peer too slow"), 1);
  EXPECT_EQ(
      log.count(" status_ok=false status_code=14 status_message=home daemon address unavailable"),
      1);
  // Channel lookups: b, c, d, f, x on the first pass, e and g on the retry pass.
  EXPECT_EQ(log.count(" remote_channel_resolve_count=7 "), 1);

  // Standalone: this daemon serves every shard itself, one after the other; a shard whose call
  // fails answers UNAVAILABLE with the home's message, the others are written.
  homes_.routed_ = false;
  const std::string failing = id_of(ids_, 1), served = id_of(ids_, 2);
  // Takes the place of the inline homes for the standalone call. With no route to take a fence
  // from, this daemon names itself with generation 1.
  homes_.get_home_ = [&](const std::string&, const v2::HomeBatchGetRequest& r,
                         v2::HomeBatchGetResponse* answer) {
    EXPECT_EQ(r.fence().lease_generation(), 1u);
    EXPECT_EQ(r.fence().holder_daemon_id(), kOwn);
    // Each request covers one shard, and each shard has one id here, so the first id is enough to
    // tell which call this is.
    if (r.artifact_ids(0) == failing) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "home side is draining");
    }
    v2::HomeBatchGetItem* item = answer->add_items();
    item->set_artifact_id(r.artifact_ids(0));
    item->set_status(v2::BATCH_ITEM_STATUS_OK);
    item->set_inline_payload(inline_body(r.artifact_ids(0)));
    return grpc::Status::OK;
  };
  v2::BatchGetIntoRegionRequest standalone;
  // These ranges start at 8192. The ranges of the first call end below 7 * 256 = 1792, so bytes it
  // left in the region cannot be taken for the result of this one.
  standalone.add_selections()->set_artifact_id(failing);
  standalone.add_selections()->set_artifact_id(served);
  *standalone.mutable_target_layout() =
      layout_of({offset_of(failing, 8192, inline_body(failing).size()),
                 offset_of(served, 8448, inline_body(served).size())});
  standalone.set_pid(getpid());
  v2::BatchGetIntoRegionResponse alone;
  // The same requester as before serves this call; the switch to standalone comes from routed()
  // alone.
  ASSERT_TRUE(requester.batch_get_into_region(rpc, kCaller, standalone, &alone).ok());
  ASSERT_EQ(alone.outcomes_size(), 2);
  EXPECT_EQ(alone.outcomes(0).status(), v2::BATCH_ITEM_STATUS_UNAVAILABLE);
  EXPECT_EQ(alone.outcomes(0).message(), "home side is draining");
  EXPECT_EQ(alone.outcomes(1).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(region_bytes(8448, inline_body(served).size()), inline_body(served));
}

// Redirects whose new holder is this daemon, the first holder again, or a holder another shard's
// redirect also names: each shard is asked once more, of the holder and generation the route
// check gives; only the remote holders are warmed, once per retry; and this daemon's retry is
// made in process, counted as a local home's.
TEST_F(RequesterGetTest, RetriesGoToTheHolderTheirCheckNamesHereOrRemote) {
  // Four shards with a redirect each: back to this daemon, to the same holder again, and two to
  // one common holder. A requester that kept its retries by holder and not by shard would lose one
  // of the last two.
  inline_homes();
  homes_.route(1, "daemon-b");
  homes_.redirects_["daemon-b"] = kOwn;
  homes_.route(2, "daemon-c");
  homes_.redirects_["daemon-c"] = "daemon-c";  // and again on the retry, which is not followed
  homes_.route(3, "daemon-d");
  homes_.redirects_["daemon-d"] = "daemon-e";
  homes_.route(4, "daemon-f");
  homes_.redirects_["daemon-f"] = "daemon-e";
  const std::vector<std::pair<uint64_t, v2::BatchItemStatus>> want = {
      {1, v2::BATCH_ITEM_STATUS_OK},
      {2, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION},
      {3, v2::BATCH_ITEM_STATUS_OK},
      {4, v2::BATCH_ITEM_STATUS_OK},
  };
  std::vector<uint64_t> shards;
  for (const auto& [shard, status] : want) shards.push_back(shard);
  const v2::BatchGetIntoRegionRequest request = get_of_shards(shards, "op-retry");
  ByteArtifactRequester requester = make_get();
  common::memory::testing::LogCapture log(2);
  RpcContext rpc("BatchGetIntoRegion", nullptr, false);
  v2::BatchGetIntoRegionResponse response;
  ASSERT_TRUE(requester.batch_get_into_region(rpc, kCaller, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), static_cast<int>(want.size()));
  for (size_t n = 0; n < want.size(); ++n) {
    SCOPED_TRACE(want[n].first);
    EXPECT_EQ(response.outcomes(static_cast<int>(n)).status(), want[n].second);
    const std::string id = id_of(ids_, want[n].first);
    if (want[n].second == v2::BATCH_ITEM_STATUS_OK) {
      EXPECT_EQ(region_bytes(n * 256, inline_body(id).size()), inline_body(id));
    }
  }
  std::map<std::string, std::vector<uint64_t>> generations;
  for (const auto& call : homes_.calls()) generations[call.holder].push_back(call.lease_generation);
  EXPECT_EQ(generations[kOwn], std::vector<uint64_t>{8});
  // The same holder is asked at 7 and then at 8. It redirects the retry as well, and the absence
  // of a third value shows that the chain ends there.
  EXPECT_EQ(generations["daemon-c"], (std::vector<uint64_t>{7, 8}));
  // Twice at 8, once for each of the shards 3 and 4: a home call carries one shard, even when two
  // retries go to the same holder.
  EXPECT_EQ(generations["daemon-e"], (std::vector<uint64_t>{8, 8}));
  // A retry to this daemon is made in process and needs no connection.
  EXPECT_EQ(homes_.connects(kOwn), 0);
  ASSERT_EQ(homes_.warmed().size(), 2u);  // the routing pass's, then the retry pass's
  EXPECT_THAT(homes_.warmed()[1],
              ::testing::UnorderedElementsAre("daemon-c", "daemon-e", "daemon-e"));
  EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_home_rpc_result operation_id=op-retry"
                      " shard_id=1 remote_home=false holder_daemon_id=daemon-a"
                      " requested_artifacts=1 attempt=1 "),
            1);
  EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_home_response operation_id=op-retry"
                      " holder_daemon_id=daemon-a remote_home=false shard_id=1 "),
            1);
  // No shard was routed here, so every local home time is the retry's.
  const std::string summary = "byte_artifact.batch_get_into_region_summary ";
  const size_t at = log.text().find(summary);
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.text().substr(at, log.text().find('\n', at) - at);
  // The batch counts describe the routing pass, four remote and none local, although one of the
  // retries was served here.
  EXPECT_THAT(line, ::testing::HasSubstr(" local_home_batches=0 remote_home_batches=4 "));
  // Stays 0 when the key is not found in the line, so the last check fails for a missing key as
  // well as for a zero time.
  double local_task_max = 0;
  for (absl::string_view token : absl::StrSplit(line, ' ')) {
    if (absl::ConsumePrefix(&token, "local_home_task_max_ms=")) {
      ASSERT_TRUE(absl::SimpleAtod(token, &local_task_max));
    }
  }
  EXPECT_GT(local_task_max, 0);
}

// A local home's result is what home_batch_get returned and filled (a MISS item; a refusal that
// fails its group), with its queue, call and task times all set and the call's inside the task's.
// The refusal's message is written escaped: a newline in it never starts a line of its own.
TEST_F(RequesterGetTest, ALocalHomeResultCarriesItsStatusResponseAndDurations) {
  const std::string busy = "home busy\nbyte_artifact.forged line=1";
  const std::string missing = id_of(ids_, 1);
  const std::string refused = id_of(ids_, 2);
  // Both shards belong to this daemon, so each makes a local home task and one result line.
  homes_.route(1, kOwn);
  homes_.route(2, kOwn);
  homes_.get_home_ = [&](const std::string&, const v2::HomeBatchGetRequest& request,
                         v2::HomeBatchGetResponse* response) {
    if (request.artifact_ids(0) == refused) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, busy);
    }
    v2::HomeBatchGetItem* item = response->add_items();
    item->set_artifact_id(missing);
    item->set_status(v2::BATCH_ITEM_STATUS_MISS);
    return grpc::Status::OK;
  };
  v2::BatchGetIntoRegionRequest request;
  request.add_selections()->set_artifact_id(missing);
  request.add_selections()->set_artifact_id(refused);
  *request.mutable_target_layout() = layout_of({offset_of(missing, 0, 8), offset_of(refused, 8, 8)});
  request.set_pid(getpid());
  ByteArtifactRequester requester = make_get();
  common::memory::testing::LogCapture log(1);
  RpcContext rpc("BatchGetIntoRegion", nullptr, false);
  v2::BatchGetIntoRegionResponse response;
  ASSERT_TRUE(requester.batch_get_into_region(rpc, kCaller, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 2);
  EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(response.outcomes(1).status(), v2::BATCH_ITEM_STATUS_UNAVAILABLE);
  // The item keeps the message as the home wrote it, with its newline; RESOURCE_EXHAUSTED itself
  // becomes UNAVAILABLE. Only the log line shows the escaped form, which the next two checks look
  // at.
  EXPECT_EQ(response.outcomes(1).message(), busy);
  EXPECT_EQ(log.count("\nbyte_artifact.forged"), 0) << log.text();
  EXPECT_EQ(log.count("status_message=home busy\\nbyte_artifact.forged line=1"), 1) << log.text();
  int lines = 0;
  for (absl::string_view line : absl::StrSplit(log.text(), '\n')) {
    if (!absl::StrContains(line, "byte_artifact.batch_get_into_region_home_rpc_result ")) continue;
    SCOPED_TRACE(line);
    ++lines;
    EXPECT_TRUE(absl::StrContains(line, " remote_home=false "));
    absl::flat_hash_map<std::string, double> value;
    // Values that are not numbers, such as ids and flags, fail SimpleAtod and are left out. A key
    // missing from the line then reads as 0 through operator[], and the greater-than checks turn
    // that into a failure.
    for (absl::string_view token : absl::StrSplit(line, ' ')) {
      const size_t eq = token.find('=');
      double v = 0;
      if (eq != absl::string_view::npos && absl::SimpleAtod(token.substr(eq + 1), &v)) {
        value[std::string(token.substr(0, eq))] = v;
      }
    }
    EXPECT_GT(value["queue_ms"], 0);
    EXPECT_GT(value["rpc_ms"], 0);
    // Printed to six digits each: a hair of slack for the rounding.
    EXPECT_GE(value["task_wall_ms"] * 1.0001, value["queue_ms"] + value["rpc_ms"]);
  }
  EXPECT_EQ(lines, 2);
}

// The profile lines of a get name their keys in a fixed order: the call's summary one set on the
// routed road and another on the standalone road, and a line per transport a unit used.
TEST_F(RequesterGetTest, SummaryLinesNameTheirKeysInOrder) {
  const std::string id = id_of(ids_, 1);
  const std::string body = "a body sliced from a pack";
  homes_.route(1, "daemon-b");
  // Answers with one pack that holds one body, so the transport line below has fixed counts. The
  // pack is issued again at each call, because the loop further down sends the request several
  // times.
  homes_.get_home_ = [&](const std::string&, const v2::HomeBatchGetRequest&,
                         v2::HomeBatchGetResponse* response) {
    *response->add_batch_transports() = pack_of({{id, body}}, 1);
    v2::HomeBatchGetItem* item = response->add_items();
    item->set_artifact_id(id);
    item->set_status(v2::BATCH_ITEM_STATUS_OK);
    item->mutable_batch_payload_slice()->set_transport_id("batch-transport-1");
    item->mutable_batch_payload_slice()->set_length(body.size());
    return grpc::Status::OK;
  };
  v2::BatchGetIntoRegionRequest request;
  request.add_selections()->set_artifact_id(id);
  *request.mutable_target_layout() = layout_of({offset_of(id, 0, body.size())});
  request.set_pid(getpid());
  request.set_operation_id("op-keys");
  ByteArtifactRequester requester = make_get();
  const std::vector<std::string> head = {
      "operation_id",       "first_artifact_id",   "selections",       "shard_count",
      "local_home_batches", "remote_home_batches", "local_home_items", "remote_home_items"};
  const std::vector<std::string> transport_counts = {
      "local_batch_transport_items",
      "remote_batch_transport_items",
      "local_batch_transport_per_item_materialize_calls",
      "remote_batch_transport_per_item_materialize_calls",
      "local_batch_transport_composite_materialize_calls",
      "remote_batch_transport_composite_materialize_calls"};
  const std::vector<std::string> tail = {"local_source_apply_ms", "remote_source_apply_ms",
                                         "apply_wall_ms", "total_wall_ms"};
  // Glues groups of keys together in the given order. The two summaries share the head, the
  // transport counts and the tail but place them differently, so only the order of the groups is
  // written out twice.
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<std::string> home_rpc = {"local_home_rpc_ms", "remote_home_rpc_ms",
                                             "local_home_rpc_max_ms", "remote_home_rpc_max_ms"};
  const std::vector<std::string> routed = join(
      {head,
       transport_counts,
       {"local_source_items", "remote_source_items", "local_source_bytes", "remote_source_bytes",
        "ensure_local_peer_ms", "selection_build_ms", "validate_target_layout_ms",
        "route_resolve_ms", "worker_directory_warm_ms", "remote_channel_resolve_ms",
        "remote_channel_resolve_max_ms", "remote_channel_resolve_count", "home_dispatch_ms",
        "home_process_ms", "build_apply_work_ms", "local_home_queue_ms", "remote_home_queue_ms",
        "local_home_queue_max_ms", "remote_home_queue_max_ms"},
       home_rpc,
       {"local_home_task_ms", "remote_home_task_ms", "local_home_task_max_ms",
        "remote_home_task_max_ms"},
       tail});
  // The standalone line counts its remote transports and ref items where the routed line prints
  // the times of its preparation, its queues and its tasks.
  const std::vector<std::string> standalone =
      join({head,
            {"local_source_items", "remote_source_items"},
            transport_counts,
            {"remote_batch_transports", "remote_batch_transport_communicator",
             "remote_batch_transport_grpc", "remote_payload_ref_items", "local_source_bytes",
             "remote_source_bytes", "remote_batch_transport_bytes"},
            home_rpc,
            tail});
  const std::vector<std::string> transport = {"operation_id",
                                              "shard_id",
                                              "transport_id",
                                              "kind",
                                              "read_mode",
                                              "materialize_mode",
                                              "batched_direct_write",
                                              "remote",
                                              "manifest_items",
                                              "manifest_bytes",
                                              "payload_bytes",
                                              "staged_bytes",
                                              "gpu_write_bytes",
                                              "source_count",
                                              "mapping_segments",
                                              "items_applied",
                                              "materialize_calls",
                                              "per_item_materialize_calls",
                                              "composite_materialize_calls",
                                              "resolve_ms",
                                              "mirror_ms",
                                              "source_to_pinned_ms",
                                              "pinned_to_gpu_ms",
                                              "lowering_ms",
                                              "apply_ms"};
  // One request in both modes. Routed, it goes to daemon-b; standalone, the same script answers as
  // this daemon's own home, which is why the transport line may be the same in both rounds.
  for (const bool is_routed : {true, false}) {
    SCOPED_TRACE(is_routed);
    homes_.routed_ = is_routed;
    common::memory::testing::LogCapture log(2);
    RpcContext rpc("BatchGetIntoRegion", nullptr, false);
    v2::BatchGetIntoRegionResponse response;
    ASSERT_TRUE(requester.batch_get_into_region(rpc, kCaller, request, &response).ok());
    ASSERT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK)
        << response.outcomes(0).message();
    const std::string text = log.text();
    EXPECT_EQ(keys_of(text, "byte_artifact.batch_get_into_region_summary"),
              is_routed ? routed : standalone);
    EXPECT_EQ(keys_of(text, "byte_artifact.batch_get_into_region_transport_apply_summary"),
              transport);
    // The pack was this daemon's own (local), read whole once and written once.
    EXPECT_EQ(
        log.count(" kind=grpc_chunk_ref read_mode=grpc_chunk_full_pack_local"
                  " materialize_mode=per_item batched_direct_write=0 remote=0"
                  " manifest_items=1 manifest_bytes=" +
                  std::to_string(body.size()) + " payload_bytes=" + std::to_string(body.size()) +
                  " staged_bytes=" + std::to_string(body.size()) +
                  " gpu_write_bytes=0 source_count=1 mapping_segments=0 items_applied=1"
                  " materialize_calls=1 per_item_materialize_calls=1"
                  " composite_materialize_calls=0 "),
        1);
  }
  // Without verbosity: the call's plan and breakdown lines at INFO, once each; at verbosity 1
  // the home call's line prints its flags as 1 or 0.
  homes_.routed_ = true;
  for (const int verbosity : {0, 1}) {
    SCOPED_TRACE(verbosity);
    common::memory::testing::LogCapture log(verbosity);
    RpcContext rpc("BatchGetIntoRegion", nullptr, false);
    v2::BatchGetIntoRegionResponse response;
    ASSERT_TRUE(requester.batch_get_into_region(rpc, kCaller, request, &response).ok());
    EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_apply_plan operation_id=op-keys "
                        "work_units=1 batch_work_units=1 residual_work_units=0 "
                        "apply_executor_threads=1 parallel_enabled=1 parallel_active=0"),
              1);
    EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_apply_breakdown operation_id=op-keys "
                        "local_batch_transport_items=1 "),
              1);
    // The expected count is the verbosity itself: no home call line at 0 and one line at 1.
    EXPECT_EQ(log.count(" remote_home=true holder_daemon_id=daemon-b "), verbosity);
    EXPECT_EQ(log.count(" status_ok=true status_code=0 "), verbosity);
    // A named operation's profile is INFO too.
    EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_summary operation_id=op-keys "), 1);
  }
  // Without an operation id the profile is verbose; the breakdown and the plan stay at INFO.
  v2::BatchGetIntoRegionRequest unnamed = request;
  unnamed.clear_operation_id();
  common::memory::testing::LogCapture log;
  RpcContext rpc("BatchGetIntoRegion", nullptr, false);
  v2::BatchGetIntoRegionResponse response;
  ASSERT_TRUE(requester.batch_get_into_region(rpc, kCaller, unnamed, &response).ok());
  EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_summary "), 0) << log.text();
  EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_apply_breakdown operation_id= "), 1);
  EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_apply_plan operation_id= "), 1);
  // Those are the call's INFO lines: no line of outcomes besides them.
  EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_result "), 0);
}

// `t` opened from another daemon over `source`, its claims those of its manifest.
OpenedBatchTransport remote_opened(const v2::BatchPayloadTransport& t,
                                   std::shared_ptr<store::loader::SeekableSource> source) {
  // The digest among the claims is computed from the manifest that was sent, so the two agree as
  // they do for an honest token. A test overwrites that digest to get a transport whose manifest
  // its token does not cover.
  OpenedBatchTransport opened;
  opened.claims.payload_size = t.manifest().total_size();
  opened.claims.manifest_digest_hex = *wire::batch_manifest_digest_hex(t.manifest());
  opened.source = std::move(source);
  opened.remote = true;
  return opened;
}

// The units of one remote communicator-source transport: a source that writes batches directly
// is applied in one composite write, any other source (and a unit the composite cannot take) item
// by item; both write the same bytes. The composite's bytes land unchecked, so a strict body is
// hashed in the region afterwards and its range zeroed on a mismatch.
TEST_F(RequesterGetTest, CompositeAndPerItemApplyWriteTheSameBytes) {
  using requester::get::ApplyWorkContext;
  using requester::get::ApplyWorkUnitResult;
  std::vector<std::string> ids;
  for (int i = 0; ids.size() < 3; ++i) {
    std::string id = absl::StrCat("cgid:byte_artifact~ns~eng~composite", i, "~layout~key");
    if (shard_of(id) == 3) ids.push_back(id);
  }
  // The third body is the long one, and it is placed last in its case: it starts 1024 bytes in,
  // and its 3005 bytes end at 4029, inside the 4096 bytes that each case has to itself.
  const std::vector<std::string> bodies = {std::string(100, 'a') + "first", "second body",
                                           std::string(3000, 'c') + "third"};
  // `want` is read by item index. The two call counts are not alike: a composite write counts even
  // when it fails, whereas an item refused before its own write, by digest or by manifest, is
  // missing from per_item_calls.
  struct Case {
    std::string name;
    bool batched;
    int flip_item = -1;          // a byte of this item's range is flipped in the source
    int off_manifest_item = -1;  // this item's slice matches no manifest entry
    absl::Status open_error;
    std::vector<v2::BatchItemStatus> want;
    uint64_t composite_calls, per_item_calls;
    std::string read_mode, materialize_mode;
    absl::Status write_error = absl::OkStatus();  // the source refuses the batched write
    bool foreign_manifest = false;  // the token vouches for another manifest than the one sent
  };
  const auto OK = v2::BATCH_ITEM_STATUS_OK;
  const auto INTERNAL_ERROR = v2::BATCH_ITEM_STATUS_INTERNAL_ERROR;
  const std::vector<Case> cases = {
      {"composite",
       true,
       -1,
       -1,
       absl::OkStatus(),
       {OK, OK, OK},
       1,
       0,
       "batched_direct_write",
       "single_source_composite"},
      {"per item",
       false,
       -1,
       -1,
       absl::OkStatus(),
       {OK, OK, OK},
       0,
       3,
       "full_pack_mirror",
       "per_item"},
      {"composite, a flipped strict body",
       true,
       1,
       -1,
       absl::OkStatus(),
       {OK, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, OK},
       1,
       0,
       "batched_direct_write",
       "single_source_composite"},
      {"per item, a flipped strict body",
       false,
       1,
       -1,
       absl::OkStatus(),
       {OK, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, OK},
       0,
       2,
       "full_pack_mirror",
       "per_item"},
      {"no exact manifest entry falls back",
       true,
       -1,
       1,
       absl::OkStatus(),
       {OK, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, OK},
       0,
       2,
       "full_pack_mirror",
       "per_item"},
      {"composite write fails",
       true,
       -1,
       -1,
       absl::OkStatus(),
       {INTERNAL_ERROR, INTERNAL_ERROR, INTERNAL_ERROR},
       1,
       0,
       "batched_direct_write",
       "single_source_composite",
       absl::UnavailableError("peer lane reset")},
      {"open fails",
       true,
       -1,
       -1,
       absl::NotFoundError("batch transport export not found"),
       {v2::BATCH_ITEM_STATUS_MISS, v2::BATCH_ITEM_STATUS_MISS, v2::BATCH_ITEM_STATUS_MISS},
       0,
       0,
       "",
       ""},
      // The manifest travels unsigned beside its token: one the token does not vouch for would
      // place other items' bytes in these items' ranges.
      {"a manifest its token does not vouch for",
       true,
       -1,
       -1,
       absl::OkStatus(),
       {INTERNAL_ERROR, INTERNAL_ERROR, INTERNAL_ERROR},
       0,
       0,
       "",
       "",
       absl::OkStatus(),
       true},
  };
  // The region's bytes after the first case, kept so that the second can be compared with them.
  std::string golden;
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.name);
    // Each case writes its own part of the region.
    const uint64_t base = c * 4096;
    std::vector<v2::TargetTensorOffset> offsets;
    std::vector<wire::PackedBody> packed;
    std::string pack;
    // Builds the layout, the manifest entries and the packed bytes in one pass, in the same order,
    // so the offsets in the manifest are those of the bodies in `pack`.
    for (size_t n = 0; n < ids.size(); ++n) {
      offsets.push_back(offset_of(ids[n], base + n * 512, bodies[n].size()));
      packed.push_back({ids[n], bodies[n].size(), "sha256", sha256_hex(bodies[n])});
      pack += bodies[n];
    }
    absl::StatusOr<v2::BatchPayloadManifest> manifest = wire::build_batch_payload_manifest(packed);
    ASSERT_TRUE(manifest.ok()) << manifest.status();
    // Flips bits of the third byte of that item's part, after the manifest with its digest was
    // built. Only this item's digest check can fail by it; its neighbours keep their bytes.
    if (k.flip_item >= 0) pack[manifest->entries(k.flip_item).offset() + 2] ^= 0x5a;
    v2::HomeBatchGetResponse answer;
    v2::BatchPayloadTransport* transport = answer.add_batch_transports();
    transport->set_transport_id("batch-transport-1");
    *transport->mutable_manifest() = *manifest;
    transport->mutable_communicator_source()->set_producer_daemon_id("daemon-b");
    requester::ShardItemGroup group;
    for (size_t n = 0; n < ids.size(); ++n) {
      v2::HomeBatchGetItem* item = answer.add_items();
      item->set_artifact_id(ids[n]);
      item->set_status(OK);
      auto* slice = item->mutable_batch_payload_slice();
      slice->set_transport_id("batch-transport-1");
      // The comparison is 1 for the chosen item and 0 for the others, so one slice is shifted by a
      // byte and fits no manifest entry while the rest stay exact. The composite cannot take such
      // a unit, and the item by item apply then refuses that slice alone.
      slice->set_offset(manifest->entries(n).offset() +
                        (static_cast<int>(n) == k.off_manifest_item));
      slice->set_length(bodies[n].size());
      group.artifact_ids.push_back(ids[n]);
      group.item_indices.push_back(static_cast<int32_t>(n));
    }
    std::vector<requester::get::ApplyWorkUnit> units =
        requester::get::build_apply_work_units(3, group, answer);
    // The three slices name one transport, so they make a single unit and leave no residual one.
    ASSERT_EQ(units.size(), 1u);

    mts::RequestedByteArtifacts requested;
    for (const std::string& id : ids) requested.try_emplace(id, 0);
    absl::StatusOr<mts::ByteArtifactRegionLayout> target = mts::build_byte_artifact_region_layout(
        registry_, layout_of(offsets), getpid(), "", requested);
    ASSERT_TRUE(target.ok()) << target.status();
    ByteArtifactRequester::Deps deps;
    deps.broker = broker_.get();
    deps.store_engine = engine_.get();
    ByteArtifactRequester::Options options;
    // The context is filled by hand, since apply_work_unit runs here without a requester around
    // it. It holds plain pointers to the locals of this pass, which outlive the call below.
    ApplyWorkContext ctx;
    ctx.deps = &deps;
    ctx.options = &options;
    ctx.now = absl::Now();
    ctx.own_id = kOwn;
    ctx.target = &*target;
    ctx.device = store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""};
    int opens = 0;
    auto source = std::make_shared<store::loader::testing::BytesSource>(pack);
    // Both switches are set together: a source with them on is written in one batched write, and
    // one without them is read item by item. Nothing else distinguishes the first two cases.
    source->direct = k.batched;
    source->batched = k.batched;
    source->batched_error = k.write_error;
    // Stands in for opening a peer's export. It counts the opens, can fail, and can return claims
    // that belong to another manifest.
    ctx.open_communicator_source =
        [&](const v2::BatchPayloadTransport& t) -> absl::StatusOr<OpenedBatchTransport> {
      ++opens;
      if (!k.open_error.ok()) return k.open_error;
      OpenedBatchTransport opened = remote_opened(t, source);
      if (k.foreign_manifest) opened.claims.manifest_digest_hex = sha256_hex("another manifest");
      return opened;
    };

    common::memory::testing::LogCapture log(2);
    ApplyWorkUnitResult result = requester::get::apply_work_unit(ctx, units[0]);
    // A pack read whole is announced once, as the copy later slices are read from.
    EXPECT_EQ(log.count("byte_artifact.batch_get_into_region_transport_mirror operation_id= "
                        "shard_id=3 transport_id=batch-transport-1 kind=communicator_source "
                        "remote=true read_mode=full_pack_mirror"),
              k.read_mode == "full_pack_mirror" ? 1 : 0);
    // The composite is one batched direct write of the source into the region; the per-item
    // apply reads the pack once (its mirror).
    EXPECT_EQ(source->batch_sizes().size(), k.composite_calls);
    EXPECT_EQ(source->reads.load(), k.per_item_calls > 0 ? 1 : 0);
    // Also holds for the case that gives up its composite attempt: the per-item apply takes over
    // the transport that is already open instead of opening it a second time.
    EXPECT_EQ(opens, 1);
    ASSERT_EQ(result.outcomes.size(), ids.size());
    std::string written_all;
    for (const auto& [index, outcome] : result.outcomes) {
      ASSERT_LT(index, ids.size());
      EXPECT_EQ(outcome.artifact_id(), ids[index]);
      EXPECT_EQ(outcome.status(), k.want[index]) << outcome.message();
      const std::string written = region_bytes(base + index * 512, bodies[index].size());
      if (outcome.status() == OK) {
        EXPECT_EQ(written, bodies[index]);
      } else {
        EXPECT_EQ(written, std::string(bodies[index].size(), '\0'));
        // Looks at the message only where a byte was flipped. The texts of failed opens and failed
        // writes are checked further down, next to their counters.
        if (k.open_error.ok() && k.flip_item >= 0) {
          EXPECT_EQ(outcome.message(), "batch transport slice digest mismatch");
        }
      }
      // Nothing past the item's range.
      EXPECT_EQ(region_bytes(base + index * 512 + bodies[index].size(), 16), std::string(16, '\0'));
    }
    for (size_t n = 0; n < ids.size(); ++n) {
      written_all += region_bytes(base + n * 512, bodies[n].size());
    }
    // The two cases write to different parts of the region, so the contents are compared as
    // strings.
    if (c == 0) golden = written_all;
    if (c == 1) {
      EXPECT_EQ(written_all, golden);  // composite and per item, byte for byte
    }

    const auto& counters = result.counters;
    const uint64_t ok = std::count(k.want.begin(), k.want.end(), OK);
    EXPECT_EQ(counters.remote_batch_transport_composite_materialize_calls, k.composite_calls);
    EXPECT_EQ(counters.remote_batch_transport_per_item_materialize_calls, k.per_item_calls);
    EXPECT_EQ(counters.local_batch_transport_composite_materialize_calls, 0u);
    EXPECT_EQ(counters.remote_source_items, ok);
    // A manifest its token does not vouch for fails the transport as a failed open does.
    const bool opened = k.open_error.ok() && !k.foreign_manifest;
    EXPECT_EQ(counters.remote_batch_transports, opened ? 1u : 0u);
    EXPECT_EQ(counters.remote_batch_transport_communicator, opened ? 1u : 0u);
    if (!opened) {
      // A transport that did not open, or whose manifest was turned down, has no summary at all,
      // not one filled with zeros.
      EXPECT_TRUE(result.summaries.empty());
      for (const auto& entry : result.outcomes) {
        EXPECT_EQ(entry.second.message(), k.foreign_manifest
                                              ? "batch transport manifest digest mismatch"
                                              : "batch transport export not found");
      }
      continue;
    }
    ASSERT_EQ(result.summaries.size(), 1u);
    const auto& summary = result.summaries[0];
    EXPECT_EQ(summary.read_mode, k.read_mode);
    if (k.composite_calls == 0) {
      // Opened by the composite attempt that was given up: the per-item apply took it open, so
      // its open time reaches no summary.
      EXPECT_EQ(summary.resolve, absl::ZeroDuration());
    }
    EXPECT_EQ(summary.materialize_mode, k.materialize_mode);
    EXPECT_EQ(summary.items_applied, ok);
    EXPECT_EQ(summary.composite_materialize_calls, k.composite_calls);
    EXPECT_EQ(summary.per_item_materialize_calls, k.per_item_calls);
    // The composite maps a segment for each item, three here; the per-item road maps none.
    EXPECT_EQ(summary.mapping_segments, k.composite_calls == 1 ? ids.size() : 0u);
    EXPECT_EQ(summary.manifest_items, ids.size());
    if (k.composite_calls == 1) {
      // The one write is the transport's lowering and apply time, and the remote items' apply
      // time only when it succeeded.
      EXPECT_EQ(summary.lowering, summary.apply);
      EXPECT_EQ(counters.remote_source_apply,
                k.write_error.ok() ? summary.apply : absl::ZeroDuration());
      if (!k.write_error.ok()) {
        for (const auto& entry : result.outcomes) {
          EXPECT_EQ(entry.second.message(),
                    "materialize_mapped_sources_into_target pump failed: peer lane reset");
        }
      }
    }
  }
}

// A write's pump counters reach its transport's summary on both targets: GPU bytes and both
// timings whatever the target, the payload as staged bytes only for a host write whose pump
// counted none.
TEST(RequesterApplyPlanTest, AWritesPumpCountersReachItsTransportSummary) {
  using store::runtime::ingestion::PumpStats;
  struct Case {
    std::string name;
    bool host_target;
    std::optional<PumpStats> pump;
    uint64_t staged, gpu_bytes;
    int64_t read_us, write_us;
  };
  const PumpStats counted{/*chunks=*/2, /*bytes=*/96, /*read_at_us=*/30, /*write_us=*/40,
                          /*written_bytes=*/96};
  // Timings without bytes, the case in which the host write has to take its staged bytes from the
  // payload and a GPU write must not.
  const PumpStats no_bytes{/*chunks=*/0, /*bytes=*/0, /*read_at_us=*/5, /*write_us=*/7,
                           /*written_bytes=*/0};
  const std::vector<Case> cases = {
      {"host, counted", true, counted, 96, 96, 30, 40},
      {"host, no staged bytes", true, no_bytes, 100, 0, 5, 7},
      {"host, no counters", true, std::nullopt, 100, 0, 0, 0},
      {"gpu, counted", false, counted, 96, 96, 30, 40},
      {"gpu, no staged bytes", false, no_bytes, 0, 0, 5, 7},
      {"gpu, no counters", false, std::nullopt, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    requester::get::TransportApplySummary summary;
    store::runtime::ingestion::TargetMaterializationResult written;
    written.pump_stats = c.pump;
    // The payload of 100 differs from the counted 96 on purpose of the comparison: 96 in the
    // staged column shows that counted bytes win, and 100 that the payload was used in their
    // place.
    requester::get::add_write_stats(summary, written, /*payload=*/100, c.host_target);
    EXPECT_EQ(summary.staged_bytes, c.staged);
    EXPECT_EQ(summary.gpu_write_bytes, c.gpu_bytes);
    EXPECT_EQ(summary.source_to_pinned, absl::Microseconds(c.read_us));
    EXPECT_EQ(summary.pinned_to_gpu, absl::Microseconds(c.write_us));
  }
}

// A transport whose open fails is not kept as failed: the unit's next item of it opens it again,
// and that open, which succeeds, is kept for the item after it. On a GPU target the unit is
// applied item by item, so the second and third items get their bytes.
TEST_F(RequesterGetTest, AnOpenThatFailsIsTriedAgainForTheNextItem) {
  store::replica::GpuUuidRegistry gpus;
  gpus.register_device(0, "GPU-0");
  testing::DeviceBuffer gpu(3 * 4096, 0, 0);
  std::vector<uint8_t> zeros(gpu.bytes.size(), 0);
  // Zeroed beforehand, so the range of the item that fails can be shown to be untouched.
  ASSERT_TRUE(cuda::memcpy(gpu.ptr, zeros.data(), zeros.size(), cuda::cudaMemcpyHostToDevice).ok());
  const std::vector<std::string> ids = ids_of_shard_one("reopen", 3);
  const std::vector<std::string> bodies = {"the first body", "the second body", "the third"};
  std::vector<wire::PackedBody> packed;
  std::string pack;
  for (size_t n = 0; n < ids.size(); ++n) {
    packed.push_back({ids[n], bodies[n].size(), "sha256", sha256_hex(bodies[n])});
    pack += bodies[n];
  }
  absl::StatusOr<v2::BatchPayloadManifest> manifest = wire::build_batch_payload_manifest(packed);
  ASSERT_TRUE(manifest.ok()) << manifest.status();
  v2::HomeBatchGetResponse answer;
  v2::BatchPayloadTransport* transport = answer.add_batch_transports();
  transport->set_transport_id("batch-transport-1");
  *transport->mutable_manifest() = *manifest;
  transport->mutable_communicator_source()->set_producer_daemon_id("daemon-b");
  requester::ShardItemGroup group;
  std::vector<v2::TargetTensorOffset> offsets;
  mts::RequestedByteArtifacts requested;
  for (size_t n = 0; n < ids.size(); ++n) {
    v2::HomeBatchGetItem* item = answer.add_items();
    item->set_artifact_id(ids[n]);
    item->set_status(v2::BATCH_ITEM_STATUS_OK);
    auto* slice = item->mutable_batch_payload_slice();
    slice->set_transport_id("batch-transport-1");
    slice->set_offset(manifest->entries(n).offset());
    slice->set_length(bodies[n].size());
    group.artifact_ids.push_back(ids[n]);
    group.item_indices.push_back(static_cast<int32_t>(n));
    offsets.push_back(offset_of(ids[n], n * 4096, bodies[n].size()));
    requested.try_emplace(ids[n], 0);
  }
  std::vector<requester::get::ApplyWorkUnit> units =
      requester::get::build_apply_work_units(1, group, answer);
  ASSERT_EQ(units.size(), 1u);
  absl::StatusOr<mts::ByteArtifactRegionLayout> target = mts::build_byte_artifact_region_layout(
      registry_, device_layout_of(gpu, offsets), getpid(), "GPU-0", requested, gpus);
  ASSERT_TRUE(target.ok()) << target.status();

  ByteArtifactRequester::Deps deps;
  deps.broker = broker_.get();
  deps.store_engine = engine_.get();
  ByteArtifactRequester::Options options;
  requester::get::ApplyWorkContext ctx;
  // Together with the kGpu device key below, this marks the target as device memory. In the
  // composite test it stays at its default, as the target there is a host region.
  ctx.host_target = false;
  ctx.deps = &deps;
  ctx.options = &options;
  ctx.now = absl::Now();
  ctx.own_id = kOwn;
  ctx.target = &*target;
  ctx.device = store::DeviceKey{store::DeviceKey::Kind::kGpu, 0, "GPU-0"};
  int opens = 0;
  auto source = std::make_shared<store::loader::testing::BytesSource>(pack);
  ctx.open_communicator_source =
      [&](const v2::BatchPayloadTransport& t) -> absl::StatusOr<OpenedBatchTransport> {
    // Only the first open fails. A third one would succeed too, so it is the count of 2, and not
    // the bytes, that shows the second open being kept.
    if (++opens == 1) return absl::UnavailableError("producer is restarting");
    return remote_opened(t, source);
  };
  requester::get::ApplyWorkUnitResult result = requester::get::apply_work_unit(ctx, units[0]);
  // The first item's failed open, then the second item's, kept for the third.
  EXPECT_EQ(opens, 2) << "a transport opened for one item was opened again for the next";
  ASSERT_EQ(result.outcomes.size(), 3u);
  std::vector<uint8_t> back(gpu.bytes.size());
  ASSERT_TRUE(cuda::memcpy(back.data(), gpu.ptr, back.size(), cuda::cudaMemcpyDeviceToHost).ok());
  for (const auto& [index, outcome] : result.outcomes) {
    SCOPED_TRACE(index);
    ASSERT_LT(index, ids.size());
    const std::string written(back.begin() + index * 4096,
                              back.begin() + index * 4096 + bodies[index].size());
    if (index == 0) {
      EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_UNAVAILABLE);
      EXPECT_EQ(outcome.message(), "producer is restarting");
      EXPECT_EQ(written, std::string(bodies[0].size(), '\0'));
    } else {
      EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
      EXPECT_EQ(written, bodies[index]);
    }
  }
  EXPECT_EQ(result.counters.remote_batch_transports, 1u);  // the open that succeeded
}

// The overlap check decides whether units may run in parallel; a shard's answer is cut into a
// unit per batch transport its OK slices name and one residual unit for everything else.
TEST(RequesterApplyPlanTest, OverlappingTargetsAndWorkUnits) {
  // Ranges run from begin up to but not including end: 0-100 and 100-200 touch without sharing a
  // byte, while 0-100 and 99-200 share byte 99.
  struct Range {
    std::string storage;
    uint64_t begin, end;
  };
  struct OverlapCase {
    std::string name;
    std::vector<Range> ranges;
    bool parallel;
  };
  const std::vector<OverlapCase> overlap_cases = {
      {"one entry", {{"a", 0, 100}}, true},
      {"adjacent ranges", {{"a", 0, 100}, {"a", 100, 200}}, true},
      {"one byte shared", {{"a", 0, 100}, {"a", 99, 200}}, false},
      {"out of order", {{"a", 100, 200}, {"a", 0, 150}}, false},
      {"equal ranges, two storages", {{"a", 0, 100}, {"b", 0, 100}}, true},
      {"a storage id that prefixes another", {{"a", 0, 100}, {"ab", 50, 60}}, true},
      {"inside another", {{"a", 0, 1000}, {"a", 10, 20}, {"b", 0, 5}}, false},
      {"equal ranges, one storage", {{"b", 8, 16}, {"b", 8, 16}}, false},
  };
  for (const OverlapCase& c : overlap_cases) {
    SCOPED_TRACE(c.name);
    v2::TargetLayout layout;
    for (size_t n = 0; n < c.ranges.size(); ++n) {
      auto* o = layout.add_offsets();
      o->set_name(absl::StrCat("id-", n));
      o->set_storage_id(c.ranges[n].storage);
      o->set_storage_offset(c.ranges[n].begin);
      o->set_logical_length(c.ranges[n].end - c.ranges[n].begin);
    }
    // The function answers true when nothing overlaps, despite its name, so it is compared with
    // `parallel` directly.
    EXPECT_EQ(requester::get::check_target_overlap(layout, "op"), c.parallel);
  }

  // One shard: inline, slices of two transports, a slice of a transport the answer lacks, a MISS
  // that names a slice, an id the home left out.
  v2::HomeBatchGetResponse answer;
  for (const char* t : {"batch-transport-1", "batch-transport-2"}) {
    answer.add_batch_transports()->set_transport_id(t);
  }
  struct Item {
    std::string id;
    std::string transport;  // empty: inline; "-": no item
    v2::BatchItemStatus status;
  };
  const std::vector<Item> items = {
      {"inline", "", v2::BATCH_ITEM_STATUS_OK},
      {"t1-a", "batch-transport-1", v2::BATCH_ITEM_STATUS_OK},
      {"t2-a", "batch-transport-2", v2::BATCH_ITEM_STATUS_OK},
      {"t1-b", "batch-transport-1", v2::BATCH_ITEM_STATUS_OK},
      {"absent transport", "batch-transport-9", v2::BATCH_ITEM_STATUS_OK},
      {"miss with slice", "batch-transport-1", v2::BATCH_ITEM_STATUS_MISS},
      {"left out", "-", v2::BATCH_ITEM_STATUS_OK},
  };
  requester::ShardItemGroup group;
  for (size_t n = 0; n < items.size(); ++n) {
    group.artifact_ids.push_back(items[n].id);
    // The indices start at 10, so an index cannot be confused with a position in the group.
    // Further down, index - 10 leads back to the row in `items`.
    group.item_indices.push_back(static_cast<int32_t>(10 + n));
    // The id stays in the group and gets no item in the answer, so its unit entry must exist with
    // a null home_item.
    if (items[n].transport == "-") continue;
    v2::HomeBatchGetItem* item = answer.add_items();
    item->set_artifact_id(items[n].id);
    item->set_status(items[n].status);
    if (items[n].transport.empty()) {
      item->set_inline_payload("x");
    } else {
      item->mutable_batch_payload_slice()->set_transport_id(items[n].transport);
    }
  }
  std::vector<requester::get::ApplyWorkUnit> units =
      requester::get::build_apply_work_units(5, group, answer);
  struct WantUnit {
    std::string transport_id;
    std::vector<std::string> ids;
  };
  // The residual unit comes first, then one unit for each transport in the order of the answer. A
  // MISS goes to the residual unit even when it names a slice, because there is nothing to read
  // for it, and so does a slice whose transport the answer lacks.
  const std::vector<WantUnit> want = {
      {"", {"inline", "absent transport", "miss with slice", "left out"}},
      {"batch-transport-1", {"t1-a", "t1-b"}},
      {"batch-transport-2", {"t2-a"}},
  };
  ASSERT_EQ(units.size(), want.size());
  for (size_t u = 0; u < want.size(); ++u) {
    SCOPED_TRACE(u);
    EXPECT_EQ(units[u].shard_id, 5u);
    EXPECT_EQ(units[u].transport_id, want[u].transport_id);
    EXPECT_EQ(units[u].transport == nullptr, want[u].transport_id.empty());
    if (units[u].transport != nullptr) {
      EXPECT_EQ(units[u].transport->transport_id(), want[u].transport_id);
    }
    std::vector<std::string> got;
    for (const auto& item : units[u].items) {
      got.push_back(item.artifact_id);
      const size_t n = item.index - 10;
      ASSERT_LT(n, items.size());
      EXPECT_EQ(items[n].id, item.artifact_id);
      EXPECT_EQ(item.home_item == nullptr, items[n].transport == "-");
    }
    EXPECT_EQ(got, want[u].ids);
  }
  // Another shard with inline items only: one residual unit of its own.
  v2::HomeBatchGetResponse other;
  v2::HomeBatchGetItem* only = other.add_items();
  only->set_artifact_id("elsewhere");
  only->set_status(v2::BATCH_ITEM_STATUS_OK);
  only->set_inline_payload("y");
  requester::ShardItemGroup other_group{{"elsewhere"}, {0}};
  std::vector<requester::get::ApplyWorkUnit> other_units =
      requester::get::build_apply_work_units(6, other_group, other);
  ASSERT_EQ(other_units.size(), 1u);
  EXPECT_EQ(other_units[0].shard_id, 6u);
  EXPECT_EQ(other_units[0].transport, nullptr);
}

// The apply plan on a pool: a unit whose task throws (a standard exception or anything else) or
// is dropped unrun fails its own items with the failure's text; the other units are merged in
// order. Without a pool every unit is applied on the calling thread.
TEST(RequesterApplyPlanTest, AFailedUnitTaskFailsOnlyItsOwnItems) {
  // Unit u owns the items 2u and 2u + 1. Units 1 and 2 throw, so the outcomes 2 to 5 are failures
  // and the merged indices are 0, 1, 6 and 7.
  std::vector<requester::get::ApplyWorkUnit> units(4);
  for (uint32_t u = 0; u < units.size(); ++u) {
    units[u].shard_id = u;
    for (uint32_t i = 0; i < 2; ++i)
      units[u].items.push_back({2 * u + i, absl::StrCat("id-", u, i)});
  }
  auto apply = [](const requester::get::ApplyWorkUnit& unit) {
    if (unit.shard_id == 1) throw std::runtime_error("unit exploded");
    if (unit.shard_id == 2) throw 42;
    requester::get::ApplyWorkUnitResult result;
    for (const auto& item : unit.items) {
      v2::BatchItemOutcome ok;
      ok.set_artifact_id(item.artifact_id);
      ok.set_status(v2::BATCH_ITEM_STATUS_OK);
      result.outcomes.emplace_back(item.index, ok);
    }
    return result;
  };
  common::CpuThreadPoolExecutor pool(2, std::make_shared<common::NamedThreadFactory>("plan"));
  google::protobuf::RepeatedPtrField<v2::BatchItemOutcome> outcomes;
  // The outcomes have to exist before the plan runs, since a failure is written into them at the
  // item's index.
  for (int i = 0; i < 8; ++i) outcomes.Add();
  std::vector<uint64_t> merged;
  requester::get::run_apply_plan(
      units, &pool, apply,
      [&](requester::get::ApplyWorkUnitResult result) {
        for (auto& [index, outcome] : result.outcomes) {
          merged.push_back(index);
          *outcomes.Mutable(static_cast<int>(index)) = outcome;
        }
      },
      outcomes);
  // Merging follows the order of the units and leaves out those that threw; their outcomes are
  // written without the merge callback.
  EXPECT_EQ(merged, (std::vector<uint64_t>{0, 1, 6, 7}));
  const std::vector<std::pair<v2::BatchItemStatus, std::string>> want = {
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "unit exploded"},
      {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "unit exploded"},
      {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "BatchGetIntoRegion apply task failed"},
      {v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "BatchGetIntoRegion apply task failed"},
      {v2::BATCH_ITEM_STATUS_OK, ""},
      {v2::BATCH_ITEM_STATUS_OK, ""},
  };
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes.Get(i).status(), want[i].first);
    EXPECT_EQ(outcomes.Get(i).message(), want[i].second);
  }

  // A pool that takes no more work drops every task: each item names the broken promise.
  pool.stop();
  // No unit runs, so there is no result to merge and the callback fails the test if it is reached.
  // Items 0 and 1 were OK after the plan above, which shows that the failures found in them now
  // were written by this one.
  requester::get::run_apply_plan(
      {units[0]}, &pool, apply, [](requester::get::ApplyWorkUnitResult) { FAIL(); }, outcomes);
  EXPECT_EQ(outcomes.Get(0).message(), "Broken promise for type name `ApplyWorkUnitResult`");
  EXPECT_EQ(outcomes.Get(1).status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
  // A dropped home call names its own result type, which the fan-out writes into its items.
  EXPECT_EQ(std::move(requester::schedule<requester::get::HomeBatchGetRpcResult>(
                          &pool, "", [] { return requester::get::HomeBatchGetRpcResult{}; }))
                .get()
                .status()
                .message(),
            "Broken promise for type name `HomeBatchGetRpcResult`");

  // Without a pool: on this thread, in unit order.
  merged.clear();
  // Given as 3 and then 0, the units are applied and merged in that order and are not sorted by
  // shard.
  requester::get::run_apply_plan(
      {units[3], units[0]}, nullptr, apply,
      [&](requester::get::ApplyWorkUnitResult result) {
        for (auto& [index, outcome] : result.outcomes) merged.push_back(index);
      },
      outcomes);
  EXPECT_EQ(merged, (std::vector<uint64_t>{6, 7, 0, 1}));
}

// A unit's transport is let go as its task ends, before its result is merged: a plan of many
// transports never holds them all until the last merge. On a pool and on the calling thread.
TEST(RequesterApplyPlanTest, EachUnitIsReleasedBeforeItsResultIsMerged) {
  common::CpuThreadPoolExecutor pool(2, std::make_shared<common::NamedThreadFactory>("release"));
  // Both executors must let go at the same point. The casts give the two entries one type, which
  // the braced list needs.
  for (common::Executor* executor :
       {static_cast<common::Executor*>(&pool), static_cast<common::Executor*>(nullptr)}) {
    SCOPED_TRACE(executor == nullptr ? "calling thread" : "pool");
    // Weak pointers watch the owners without keeping them alive. The local `owner` ends with each
    // pass of the loop below, so from then on the unit's `indexed` is the last strong reference.
    std::vector<std::weak_ptr<const int>> held;
    std::vector<requester::get::ApplyWorkUnit> units(3);
    for (uint32_t u = 0; u < units.size(); ++u) {
      auto owner = std::make_shared<const int>(static_cast<int>(u));
      held.push_back(owner);
      // Shares ownership of `owner`, as a unit's indexed transport shares its manifest.
      units[u].indexed = std::shared_ptr<const wire::IndexedBatchTransport>(owner, nullptr);
      units[u].items.push_back({u, absl::StrCat("id-", u)});
    }
    google::protobuf::RepeatedPtrField<v2::BatchItemOutcome> outcomes;
    for (size_t i = 0; i < units.size(); ++i) outcomes.Add();
    std::vector<uint32_t> merged;
    // The units are moved in. A copy kept here would hold each transport until the end, and
    // expired() could not become true at any merge.
    requester::get::run_apply_plan(
        std::move(units), executor,
        [](const requester::get::ApplyWorkUnit& unit) {
          requester::get::ApplyWorkUnitResult result;
          result.outcomes.emplace_back(unit.items[0].index, v2::BatchItemOutcome{});
          return result;
        },
        [&](requester::get::ApplyWorkUnitResult result) {
          const uint32_t u = result.outcomes[0].first;
          merged.push_back(u);
          EXPECT_TRUE(held[u].expired()) << "unit " << u << " still held at its merge";
        },
        outcomes);
    EXPECT_EQ(merged, (std::vector<uint32_t>{0, 1, 2}));
  }
}

// What is wrong with the target as a whole ends the call with an error status, without outcomes
// and before any home is asked: a peer that is not local, a pid that is missing or not the
// caller's, a layout that gives a requested id no range. A selection or a home that fails ends
// only its own items instead.
TEST_F(RequesterGetTest, TargetPreparationDecidesTheCall) {
  const std::string id = id_of(ids_, 2);
  struct Case {
    std::string name;
    std::string peer;
    int32_t pid;
    bool cover;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"remote peer", "ipv4:10.0.0.9:1", getpid(), true, grpc::StatusCode::PERMISSION_DENIED,
       "BatchGetIntoRegion is local-only (loopback/UDS)"},
      {"no pid", kCaller, 0, true, grpc::StatusCode::INVALID_ARGUMENT, "pid is required"},
      // A pid that is not the caller's is refused before any region is looked at.
      {"another process's region", kCaller, getpid() + 1, true, grpc::StatusCode::PERMISSION_DENIED,
       absl::StrCat("pid=", getpid() + 1, " is not the calling process")},
      {"another process", kCaller, getppid(), true, grpc::StatusCode::PERMISSION_DENIED,
       absl::StrCat("pid=", getppid(), " is not the calling process")},
      {"a unix socket caller, unverifiable", "unix:", getpid(), true,
       grpc::StatusCode::PERMISSION_DENIED,
       absl::StrCat("pid=", getpid(), " is not the calling process")},
      {"uncovered", kCaller, getpid(), false, grpc::StatusCode::INVALID_ARGUMENT, ""},
  };
  ByteArtifactRequester requester = make_get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::BatchGetIntoRegionRequest request;
    request.add_selections()->set_artifact_id(id);
    request.add_selections()->set_artifact_id(id_of(ids_, 3));
    // Without `cover`, the second selection has no entry in the layout. For that case the message
    // is left open and only the code is checked.
    std::vector<v2::TargetTensorOffset> offsets = {offset_of(id, 0, 16)};
    if (c.cover) offsets.push_back(offset_of(id_of(ids_, 3), 16, 16));
    *request.mutable_target_layout() = layout_of(offsets);
    request.set_pid(c.pid);
    RpcContext rpc("BatchGetIntoRegion", nullptr, false);
    v2::BatchGetIntoRegionResponse response;
    grpc::Status status = requester.batch_get_into_region(rpc, c.peer, request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_TRUE(response.outcomes().empty());
  }
  EXPECT_TRUE(homes_.calls().empty());
}

// A selection the byte-artifact profile refuses is answered INVALID_ARGUMENT with the profile's
// message at its own index and goes to no home; the call and the other items go on.
TEST_F(RequesterGetTest, RefusedSelectionsAreAnsweredAloneAndAskNoHome) {
  const std::string good = id_of(ids_, 1);
  const std::string body = "inline body";
  homes_.route(1, "daemon-b");
  std::vector<std::string> asked;
  homes_.get_home_ = [&](const std::string&, const v2::HomeBatchGetRequest& request,
                         v2::HomeBatchGetResponse* response) {
    for (const std::string& id : request.artifact_ids()) {
      asked.push_back(id);
      v2::HomeBatchGetItem* item = response->add_items();
      item->set_artifact_id(id);
      item->set_status(v2::BATCH_ITEM_STATUS_OK);
      item->set_inline_payload(body);
    }
    return grpc::Status::OK;
  };
  // Each `spoil` changes one thing in a selection that would be valid otherwise, so the message
  // can be traced to that field.
  struct Case {
    std::string name;
    std::function<void(common::v1::ArtifactSelection*)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"view id", [](auto* s) { s->set_view_id("v"); },
       "byte artifact selection does not support view transforms"},
      {"view subset hash", [](auto* s) { s->set_view_subset_hash("h"); },
       "byte artifact selection does not support view_subset_hash"},
      {"tensor names", [](auto* s) { s->add_tensor_names("w"); },
       "byte artifact selection supports full selection only"},
      {"not a byte artifact id", [](auto* s) { s->set_artifact_id("mi2:not-a-byte-artifact"); },
       "selection.artifact_id must be a byte artifact CGID"},
  };
  v2::BatchGetIntoRegionRequest request;
  for (size_t n = 0; n < cases.size(); ++n) {
    common::v1::ArtifactSelection* refused = request.add_selections();
    // The ids come from shards 2 to 5, and only shard 1 is routed. A refused selection that
    // slipped through would end as UNAVAILABLE instead of with the profile's message.
    refused->set_artifact_id(id_of(ids_, 2 + n));
    cases[n].spoil(refused);
  }
  // The one valid selection stands last, so its outcome has index 4. The layout covers only this
  // id; the refused selections must be set aside before the layout is required to have a range for
  // each id, or the whole call would fail.
  request.add_selections()->set_artifact_id(good);
  *request.mutable_target_layout() = layout_of({offset_of(good, 0, body.size())});
  request.set_pid(getpid());
  ByteArtifactRequester requester = make_get();
  RpcContext rpc("BatchGetIntoRegion", nullptr, false);
  v2::BatchGetIntoRegionResponse response;
  ASSERT_TRUE(requester.batch_get_into_region(rpc, kCaller, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), request.selections_size());
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].name);
    const v2::BatchItemOutcome& outcome = response.outcomes(static_cast<int>(n));
    EXPECT_EQ(outcome.artifact_id(), request.selections(static_cast<int>(n)).artifact_id());
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(outcome.message(), cases[n].message);
  }
  EXPECT_EQ(response.outcomes(4).status(), v2::BATCH_ITEM_STATUS_OK)
      << response.outcomes(4).message();
  EXPECT_EQ(region_bytes(0, body.size()), body);
  EXPECT_EQ(asked, std::vector<std::string>{good});
  ASSERT_EQ(homes_.calls().size(), 1u);
  EXPECT_EQ(homes_.calls()[0].holder, "daemon-b");
}

// A put from the caller's region, then a get of the same bodies into another range, local-only
// (this daemon is every shard's home, its home read in process).
TEST_F(RequesterGetTest, LocalOnlyPutFromTheRegionThenGetBack) {
  homes_.routed_ = false;
  std::vector<std::string> chosen = {id_of(ids_, 1), id_of(ids_, 2), id_of(ids_, 5)};
  mts::RequestedByteArtifacts requested;
  for (const auto& id : chosen) requested[id] = 0;
  std::vector<v2::TargetTensorOffset> source_offsets, target_offsets;
  for (size_t n = 0; n < chosen.size(); ++n) {
    // The sources lie at 0, 4096 and 8192, the targets from 32768 on. Reading the target ranges
    // can therefore not find bytes that the test itself put there for the put.
    source_offsets.push_back(offset_of(chosen[n], n * 4096, 3000));
    target_offsets.push_back(offset_of(chosen[n], 32768 + n * 4096, 3000));
  }
  // Maps the region so that the test can write the bodies into it as the owning process would;
  // this has to happen before the put reads them.
  absl::StatusOr<mts::ByteArtifactRegionLayout> mapped = mts::build_byte_artifact_region_layout(
      registry_, layout_of(source_offsets), getpid(), "", requested);
  ASSERT_TRUE(mapped.ok()) << mapped.status();
  std::vector<std::string> bodies;
  for (size_t n = 0; n < chosen.size(); ++n) {
    std::string b(3000, static_cast<char>('a' + n));
    // Puts the value n inside the run of equal letters. For the first body that is a zero byte, so
    // a road that treated the bytes as a C string would cut it short.
    b[17] = static_cast<char>(n);
    std::memcpy(static_cast<char*>(mapped->storages[0].data) + n * 4096, b.data(), b.size());
    bodies.push_back(b);
  }
  v2::BatchPutIfAbsentFromRegionRequest put;
  for (size_t n = 0; n < chosen.size(); ++n) {
    // The item at index 1 is put by layout and size alone and the other two strictly, so both
    // kinds are read from the region.
    v2::BatchPutIfAbsentFromRegionItem item = put_item(chosen[n], bodies[n], n != 1);
    item.clear_inline_payload();
    *put.add_items() = item;
  }
  *put.mutable_source_layout() = layout_of(source_offsets);
  ByteArtifactRequester requester = make_get();
  RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
  // Named for a process that is not the caller, or by a caller that cannot be checked (a Unix
  // socket's), the region items are refused with the pid's text and nothing of the region is
  // read; an inline item of the same request is put all the same.
  const std::string inline_id = id_of(ids_, 6);
  const std::string inline_body = "inline beside the region";
  struct Refusal {
    const char* peer;
    int32_t pid;
  };
  for (const Refusal& r : {Refusal{kCaller, getppid()}, Refusal{kCaller, 1},
                           Refusal{"unix:", static_cast<int32_t>(getpid())}}) {
    SCOPED_TRACE(absl::StrCat(r.peer, " pid ", r.pid));
    // A copy for each case. `put` itself keeps neither the pid nor the inline item and is used
    // again below for the put that must succeed.
    v2::BatchPutIfAbsentFromRegionRequest named = put;
    named.set_pid(r.pid);
    *named.add_items() = put_item(inline_id, inline_body);
    v2::BatchPutIfAbsentFromRegionResponse refused;
    const grpc::Status status =
        requester.batch_put_if_absent_from_region(rpc, r.peer, named, &refused);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(refused.outcomes_size(), named.items_size());
    for (size_t n = 0; n < chosen.size(); ++n) {
      const v2::BatchItemOutcome& outcome = refused.outcomes(static_cast<int>(n));
      EXPECT_EQ(outcome.artifact_id(), chosen[n]);
      // For a put, a pid that is not the caller's fails the region items one by one. The same pid
      // in a get ends the whole call with PERMISSION_DENIED, as the get has no other place to
      // write to.
      EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
      EXPECT_EQ(outcome.message(), absl::StrCat("pid=", r.pid, " is not the calling process"));
    }
    const v2::BatchItemOutcome& inline_outcome = refused.outcomes(named.items_size() - 1);
    EXPECT_EQ(inline_outcome.artifact_id(), inline_id);
    // Only the status is looked at: the first of these cases creates the inline body, and the
    // later ones find it already stored.
    EXPECT_EQ(inline_outcome.status(), v2::BATCH_ITEM_STATUS_OK) << inline_outcome.message();
  }
  put.set_pid(getpid());
  v2::BatchPutIfAbsentFromRegionResponse put_response;
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, put, &put_response).ok());
  for (const auto& outcome : put_response.outcomes()) {
    // Created now: none of the refused puts stored a region item.
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
    EXPECT_EQ(outcome.message(), "created");
  }

  // This daemon's home read: the bodies inline, from the authority's answers.
  homes_.get_home_ = [&](const std::string& holder, const v2::HomeBatchGetRequest& r,
                         v2::HomeBatchGetResponse* response) {
    EXPECT_EQ(holder, kOwn);
    EXPECT_EQ(r.fence().lease_generation(), 1u);
    // Takes the shard from the request's fence, so the authority looks under the shard in which
    // the local put stored the body.
    HomeAuthorityContext scope{r.fence().shard_id(), 1, 1, kShards, absl::Now()};
    std::vector<std::string> asked(r.artifact_ids().begin(), r.artifact_ids().end());
    for (const HomeGetItem& got : authority_.batch_get(asked, scope)) {
      v2::HomeBatchGetItem* item = response->add_items();
      item->set_artifact_id(got.artifact_id);
      // The status is carried over by its number, which holds only as long as the authority's enum
      // and the message's enum use the same values.
      item->set_status(static_cast<v2::BatchItemStatus>(got.status));
      // An answer without a local body is sent with its status alone, as there are no bytes to
      // add.
      if (got.source.has_value() && got.source->local_body.has_value()) {
        item->set_inline_payload(got.source->local_body->body_handle.read_all().value_or(""));
      }
    }
    return grpc::Status::OK;
  };
  v2::BatchGetIntoRegionRequest get;
  for (const auto& id : chosen) get.add_selections()->set_artifact_id(id);
  *get.mutable_target_layout() = layout_of(target_offsets);
  get.set_pid(getpid());
  get.set_operation_id("op-get");
  v2::BatchGetIntoRegionResponse got;
  ASSERT_TRUE(requester.batch_get_into_region(rpc, kCaller, get, &got).ok());
  for (size_t n = 0; n < chosen.size(); ++n) {
    EXPECT_EQ(got.outcomes(n).status(), v2::BATCH_ITEM_STATUS_OK) << got.outcomes(n).message();
    EXPECT_EQ(region_bytes(32768 + n * 4096, 3000), bodies[n]);
  }
}

// Layout-and-size items in the caller's host region go to a home that takes segmented exports as
// slices of exports of the region itself, a pack per max_batch_items; every other item, and every
// candidate whose export cannot be made, is staged here and published as before, each with the
// fallback line of its reason. Whatever the road, the home reads the bytes put.
TEST_F(RequesterGetTest, RegionItemsAreExportedInSegmentsOrFallBackWithTheirReason) {
  use_directory();
  homes_.route(1, "daemon-b");
  read_back_homes();
  const std::map<uint64_t, std::vector<std::string>> three = ids_by_shard(3);
  const std::vector<std::string>& shard = three.at(1);
  const std::string &sized_a = shard[0], &sized_b = shard[1], &strict = shard[2];

  const PeerBatchCapabilities full = segmented_caps();
  PeerBatchCapabilities version_one = full;
  version_one.protocol_version = 1;
  // `caps` is what the home offers and `tweak` what this daemon's broker is able to do; an export
  // needs both. sized_reason applies to the two layout-and-size items alike, strict_reason to the
  // strict one.
  struct Case {
    std::string name;
    PeerBatchCapabilities caps;
    std::function<void(PayloadTransportBroker::Options&)> tweak;
    bool half_named_digest = false;  // sized_b names a digest algorithm but no digest
    std::string sized_reason;        // empty: both sized items travel as segmented exports
    std::string sized_message;
    std::string strict_reason;
    int segmented_transports = 0;
  };
  const std::vector<Case> cases = {
      {"exported, a pack per item", full, [](auto& o) { o.max_batch_items = 1; }, false, "", "",
       "strict_digest", 2},
      {"home on protocol 1", version_one, [](auto&) {}, false, "peer_lacks_segmented_export", "",
       "peer_lacks_segmented_export", 0},
      {"own segmented export off", full,
       [](auto& o) { o.segmented_communicator_export_enabled = false; }, false,
       "local_segmented_export_disabled", "", "local_segmented_export_disabled", 0},
      // Attached but never initialized: the export would refuse it, so no item is planned on it.
      {"own communicator not initialized", full,
       [](auto& o) {
         o.communication_manager = std::make_shared<store::components::CommunicationManager>();
       },
       false, "local_segmented_export_disabled", "", "local_segmented_export_disabled", 0},
      {"an entry over the pack limit", full, [](auto& o) { o.max_batch_payload_bytes = 2500; },
       false, "segment_budget_exceeded",
       "source-layout batch payload entry exceeds max_payload_bytes", "strict_digest", 0},
      {"a digest named by half", full, [](auto&) {}, true, "segment_budget_exceeded",
       "source-layout batch payload entry digest_alg and digest_hex must both be set",
       "strict_digest", 0},
  };
  // In the case with a limit of 2500, only the first body of 3000 is over it, and still both sized
  // items fall back. The plan of the exports holds or fails as a whole, and the half-named digest
  // spoils it for both in the same way.
  const std::vector<uint64_t> sizes = {3000, 2000, 1000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadTransportBroker::Options options;
    options.communication_manager = engine_.engine().communication_manager();
    c.tweak(options);
    communicator_broker_ =
        std::make_unique<PayloadTransportBroker>(kOwn, &keys_, &leases_, &kernel_, options);
    homes_.caps_["daemon-b"] = c.caps;
    std::vector<v2::TargetTensorOffset> offsets;
    mts::RequestedByteArtifacts requested;
    for (size_t n = 0; n < 3; ++n) {
      offsets.push_back(offset_of(shard[n], n * 4096, sizes[n]));
      requested[shard[n]] = 0;
    }
    // sized_b's slot reaches its outcome whatever the outcome's status.
    offsets[1].set_slot_index(7);
    offsets[1].set_slot_generation(3);
    // Maps the region afresh in each case and overwrites the same three ranges, so a home compares
    // with the bytes of the current case.
    absl::StatusOr<mts::ByteArtifactRegionLayout> mapped = mts::build_byte_artifact_region_layout(
        registry_, layout_of(offsets), getpid(), "", requested);
    ASSERT_TRUE(mapped.ok()) << mapped.status();
    v2::BatchPutIfAbsentFromRegionRequest put;
    for (size_t n = 0; n < 3; ++n) {
      std::string bytes(sizes[n], static_cast<char>('k' + n));
      bytes[n] = '!';
      std::memcpy(static_cast<char*>(mapped->storages[0].data) + n * 4096, bytes.data(),
                  bytes.size());
      expected_[shard[n]] = bytes;
      v2::BatchPutIfAbsentFromRegionItem item = put_item(shard[n], bytes, shard[n] == strict);
      item.clear_inline_payload();
      if (c.half_named_digest && shard[n] == sized_b) {
        item.mutable_invariant()->set_payload_digest_alg("SHA256");
      }
      *put.add_items() = item;
    }
    *put.mutable_source_layout() = layout_of(offsets);
    put.set_pid(getpid());
    put.set_operation_id("op-seg");
    int segmented = 0;
    auto read = homes_.put_home_;
    homes_.put_home_ = [&](const std::string& holder, const v2::HomeBatchPutIfAbsentRequest& r,
                           v2::HomeBatchPutIfAbsentResponse* response) {
      // The ids must count up from 1 without a gap, whatever mixture of region exports and staged
      // packs the request holds.
      for (int t = 0; t < r.batch_transports_size(); ++t) {
        EXPECT_EQ(r.batch_transports(t).transport_id(), absl::StrCat("batch-transport-", t + 1));
      }
      for (const auto& item : r.items()) {
        if (item.artifact_id() == strict || !item.has_batch_payload_slice()) continue;
        for (const auto& t : r.batch_transports()) {
          if (t.transport_id() != item.batch_payload_slice().transport_id()) continue;
          // Adds 1 for a pull transport with a single entry that has no digest. The missing digest
          // tells an export of the region from a staged pack, whose bytes were hashed on this
          // side.
          segmented += t.has_communicator_source() && t.manifest().entries_size() == 1 &&
                       t.manifest().entries(0).digest_hex().empty();
        }
      }
      return read(holder, r, response);
    };
    ByteArtifactRequester requester = make_region_put();
    common::memory::testing::LogCapture log(2);
    RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
    v2::BatchPutIfAbsentFromRegionResponse response;
    ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, put, &response).ok());
    // Put back before the next case wraps it again. Left in place, the wrappers would nest and
    // refer to the locals of a pass that is over.
    homes_.put_home_ = read;
    ASSERT_EQ(response.outcomes_size(), 3);
    for (const auto& outcome : response.outcomes()) {
      SCOPED_TRACE(outcome.artifact_id());
      EXPECT_EQ(outcome.has_slot_index(), outcome.artifact_id() == sized_b);
      EXPECT_EQ(outcome.slot_index(), outcome.artifact_id() == sized_b ? 7u : 0u);
      EXPECT_EQ(outcome.has_slot_generation(), outcome.artifact_id() == sized_b);
      EXPECT_EQ(outcome.slot_generation(), outcome.artifact_id() == sized_b ? 3u : 0u);
      if (c.half_named_digest && outcome.artifact_id() == sized_b) {
        // Staged instead, its put is refused as a put of an unnamed digest would be.
        EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(outcome.message(),
                  "invariant.payload_digest_alg and invariant.payload_digest_hex must both be set");
        continue;
      }
      EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
    }
    // Matches from the event's name to the newline, so a message where none is expected makes the
    // count 0 instead of passing unseen.
    auto fallback = [&](const std::string& id, const std::string& reason,
                        const std::string& message) {
      return log.count(
          absl::StrCat("byte_artifact.batch_put_if_absent_from_region_segmented_export_fallback "
                       "operation_id=op-seg"
                       " shard_id=1 holder_daemon_id=daemon-b artifact_id=",
                       id, " reason=", reason, " message=", message, "\n"));
    };
    EXPECT_EQ(fallback(strict, c.strict_reason, ""), 1);
    for (const std::string& id : {sized_a, sized_b}) {
      EXPECT_EQ(fallback(id, c.sized_reason, c.sized_message), c.sized_reason.empty() ? 0 : 1);
    }
    // The strict item falls back in each of the cases and gives one line; the two sized items add
    // two more when they are not exported.
    EXPECT_EQ(log.count("_segmented_export_fallback "), c.sized_reason.empty() ? 1 : 3);
    EXPECT_EQ(segmented, c.segmented_transports);
    EXPECT_EQ(log.count(" mode=segmented_region_export staged_slab=false"
                        " source_realization_mode=source_layout_host_shared host_region_class=none"
                        " pack_count=1 item_count=1 "),
              c.segmented_transports);
    // The task's summary and the call's.
    EXPECT_EQ(log.count(" remote_batch_segmented_region_export_items=" +
                        std::to_string(c.segmented_transports) + " "),
              2);
  }
}

// Region items for a home that takes segmented exports, where this daemon's endpoint or the
// caller's region keeps them from travelling straight out of the region: each names why and is
// staged (or ends with the task's refusal when there is no readable region); those that do
// travel name the class of their region.
TEST_F(RequesterGetTest, RegionItemsNameWhyTheirEndpointOrRegionKeepsThemFromExport) {
  homes_.route(1, "daemon-b");
  homes_.caps_["daemon-b"] = segmented_caps();
  read_back_homes();
  store::replica::GpuUuidRegistry gpus;
  gpus.register_device(0, "GPU-0");
  // Entered in target_deps_ ahead of the loop, because make_region_put copies those settings into
  // each requester it makes.
  target_deps_.gpu_uuid_registry = &gpus;
  testing::DeviceBuffer gpu(8192, 0, 0);
  const std::vector<std::string> shard = ids_by_shard(2).at(1);
  const std::string &sized = shard[0], &strict = shard[1];
  // kListed gives this daemon an entry with the engine's port, kPortZero an entry whose port is 0,
  // and kUnlisted leaves the requester with no directory at all.
  enum class Endpoint { kListed, kPortZero, kUnlisted };
  enum class Region { kPlain, kScratch, kAllocator, kDevice };
  struct Case {
    std::string name;
    Endpoint endpoint;
    Region region;
    int32_t pid;               // 0: the source region cannot be prepared
    std::string sized_reason;  // empty: the sized item travels as a segmented export
    std::string sized_message;
    std::string strict_reason;
    std::string exported_class;
    v2::BatchItemStatus status;  // of both items
    std::string message;
  };
  const int32_t pid = getpid();
  const std::string unreadable = "source_layout validation did not produce a readable layout";
  const std::vector<Case> cases = {
      {"own entry with port 0", Endpoint::kPortZero, Region::kPlain, pid,
       "producer_endpoint_unavailable", "", "producer_endpoint_unavailable", "",
       v2::BATCH_ITEM_STATUS_OK, "created"},
      {"no own entry", Endpoint::kUnlisted, Region::kPlain, pid, "producer_endpoint_unavailable",
       "", "producer_endpoint_unavailable", "", v2::BATCH_ITEM_STATUS_OK, "created"},
      {"no prepared region", Endpoint::kListed, Region::kPlain, 0, "source_layout_missing", "",
       "source_layout_missing", "", v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, unreadable},
      {"a device region", Endpoint::kListed, Region::kDevice, pid, "not_host_shared",
       "source layout item is not HOST_SHARED", "strict_digest", "", v2::BATCH_ITEM_STATUS_OK,
       "created"},
      {"a scratch region", Endpoint::kListed, Region::kScratch, pid, "", "", "strict_digest",
       "scratch", v2::BATCH_ITEM_STATUS_OK, "created"},
      {"an allocator region", Endpoint::kListed, Region::kAllocator, pid, "", "", "strict_digest",
       "allocator", v2::BATCH_ITEM_STATUS_OK, "created"},
  };
  const std::vector<uint64_t> sizes = {3000, 2000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // reset() drops the route as well, so it is scripted again right after. The home's
    // capabilities and its reading script stay in place.
    homes_.reset();
    homes_.route(1, "daemon-b");
    // An earlier case may have left a directory set. Null stands for a daemon without an entry of
    // its own, and use_directory() fills it again for the cases that need one.
    home_directory_ = nullptr;
    if (c.endpoint != Endpoint::kUnlisted) use_directory();
    if (c.endpoint == Endpoint::kPortZero) {
      self_.p2p_port = 0;
      directory_->seed_self(self_);
    }
    use_communicator_broker();
    std::vector<v2::TargetTensorOffset> offsets;
    for (size_t n = 0; n < 2; ++n) {
      offsets.push_back(offset_of(shard[n], n * 4096, sizes[n]));
      offsets.back().set_slot_index(n);
      offsets.back().set_slot_generation(1);
    }
    v2::BatchPutIfAbsentFromRegionRequest put;
    std::vector<std::string> bodies;
    for (size_t n = 0; n < 2; ++n) {
      bodies.emplace_back(sizes[n], static_cast<char>('p' + n));
      expected_[shard[n]] = bodies[n];
      v2::BatchPutIfAbsentFromRegionItem item = put_item(shard[n], bodies[n], shard[n] == strict);
      item.clear_inline_payload();
      *put.add_items() = item;
    }
    // The bodies are copied into the GPU buffer, and the request names the registered GPU. The
    // strict item still reports "strict_digest" and not the kind of the region, so its digest mode
    // is judged first.
    if (c.region == Region::kDevice) {
      *put.mutable_source_layout() = device_layout_of(
          gpu, {offset_of(shard[0], 0, sizes[0]), offset_of(shard[1], 4096, sizes[1])});
      for (size_t n = 0; n < 2; ++n) {
        ASSERT_TRUE(cuda::memcpy(static_cast<char*>(gpu.ptr) + n * 4096, bodies[n].data(),
                                 bodies[n].size(), cuda::cudaMemcpyHostToDevice)
                        .ok());
      }
      put.set_device_uuid("GPU-0");
    } else {
      const std::string region =
          c.region == Region::kScratch     ? host_region(v2::HOST_SHARED_REGION_CLASS_SCRATCH)
          : c.region == Region::kAllocator ? host_region(v2::HOST_SHARED_REGION_CLASS_ALLOCATOR)
                                           : region_id_;
      *put.mutable_source_layout() = layout_of(offsets, region);
      // Mapped with the real pid even in the case whose request names pid 0, since the test has to
      // write the bodies whatever the request may do.
      mts::RequestedByteArtifacts requested{{sized, 0}, {strict, 0}};
      absl::StatusOr<mts::ByteArtifactRegionLayout> mapped = mts::build_byte_artifact_region_layout(
          registry_, put.source_layout(), pid, "", requested);
      ASSERT_TRUE(mapped.ok()) << mapped.status();
      for (size_t n = 0; n < 2; ++n) {
        std::memcpy(static_cast<char*>(mapped->storages[0].data) + n * 4096, bodies[n].data(),
                    bodies[n].size());
      }
    }
    put.set_pid(c.pid);
    put.set_operation_id("op-why");
    ByteArtifactRequester requester = make_region_put();
    common::memory::testing::LogCapture log(2);
    const v2::BatchPutIfAbsentFromRegionResponse response = put_all(requester, put);
    ASSERT_EQ(response.outcomes_size(), 2);
    for (const auto& outcome : response.outcomes()) {
      SCOPED_TRACE(outcome.artifact_id());
      EXPECT_EQ(outcome.status(), c.status);
      EXPECT_EQ(outcome.message(), c.message);
    }
    auto fallback = [&](const std::string& id, const std::string& reason,
                        const std::string& message) {
      return log.count(
          absl::StrCat("byte_artifact.batch_put_if_absent_from_region_segmented_export_fallback "
                       "operation_id=op-why shard_id=1 holder_daemon_id=daemon-b artifact_id=",
                       id, " reason=", reason, " message=", message, "\n"));
    };
    EXPECT_EQ(fallback(strict, c.strict_reason, ""), 1);
    EXPECT_EQ(fallback(sized, c.sized_reason, c.sized_message), c.sized_reason.empty() ? 0 : 1);
    EXPECT_EQ(log.count("_segmented_export_fallback "), c.sized_reason.empty() ? 1 : 2);
    EXPECT_EQ(log.count(" mode=segmented_region_export "), c.exported_class.empty() ? 0 : 1);
    EXPECT_EQ(log.count(absl::StrCat(" mode=segmented_region_export staged_slab=false",
                                     " source_realization_mode=source_layout_host_shared",
                                     " host_region_class=", c.exported_class, " ")),
              c.exported_class.empty() ? 0 : 1);
  }
}

// Two region items of one id ask the source region for one entry of the later item's length. An
// earlier item whose span is then longer or shorter than its own length is staged instead of
// exported, and its body refused; a layout of the earlier item's length prepares no region.
TEST_F(RequesterGetTest, TwoRegionItemsOfOneIdAskTheRegionForTheLatersLength) {
  use_directory();
  homes_.route(1, "daemon-b");
  homes_.caps_["daemon-b"] = segmented_caps();
  read_back_homes();
  const std::string id = id_of(ids_, 1);
  const std::string kSizeRefused =
      "lower_to_artifact_plan exact source size does not match expected size";
  struct Case {
    std::string name;
    uint64_t first_length, second_length, layout_length;
    v2::BatchItemStatus first_status;
    std::string first_message;
    v2::BatchItemStatus second_status;
    bool mismatch_logged;
  };
  // In the first two cases the region is asked for 2000 bytes, the later item's length. The
  // earlier item of 1000 or 3000 then has a span of the wrong length and is refused, while the
  // later one fits and is exported. In the third case the layout offers 1000 for a request of
  // 2000, and neither item gets a region.
  const std::vector<Case> cases = {
      {"span longer than the first", 1000, 2000, 2000, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
       kSizeRefused, v2::BATCH_ITEM_STATUS_OK, true},
      {"span shorter than the first", 3000, 2000, 2000, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
       kSizeRefused, v2::BATCH_ITEM_STATUS_OK, true},
      {"layout of the first's length", 1000, 2000, 1000, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
       "source_layout validation did not produce a readable layout",
       v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_communicator_broker();
    v2::BatchPutIfAbsentFromRegionRequest put;
    *put.mutable_source_layout() = layout_of({offset_of(id, 0, c.layout_length)});
    absl::StatusOr<mts::ByteArtifactRegionLayout> mapped = mts::build_byte_artifact_region_layout(
        registry_, put.source_layout(), getpid(), "", {{id, 0}});
    ASSERT_TRUE(mapped.ok()) << mapped.status();
    // Filled to the length of the layout. This is also what the home has to read, as expected_
    // holds one entry for the id and only the later item can reach the home.
    const std::string bytes(c.layout_length, 'q');
    std::memcpy(mapped->storages[0].data, bytes.data(), bytes.size());
    expected_[id] = bytes;
    // The order matters: both items have one id, and it is the second that settles the length
    // asked of the region.
    for (uint64_t length : {c.first_length, c.second_length}) {
      v2::BatchPutIfAbsentFromRegionItem item = put_item(id, std::string(length, 'q'), false);
      item.clear_inline_payload();
      *put.add_items() = item;
    }
    put.set_pid(getpid());
    put.set_operation_id("op-twice");
    ByteArtifactRequester requester = make_region_put();
    common::memory::testing::LogCapture log(2);
    const v2::BatchPutIfAbsentFromRegionResponse response = put_all(requester, put);
    ASSERT_EQ(response.outcomes_size(), 2);
    EXPECT_EQ(response.outcomes(0).status(), c.first_status);
    EXPECT_EQ(response.outcomes(0).message(), c.first_message);
    EXPECT_EQ(response.outcomes(1).status(), c.second_status);
    EXPECT_EQ(log.count(absl::StrCat(
                  "byte_artifact.batch_put_if_absent_from_region_segmented_export_fallback "
                  "operation_id=op-twice shard_id=1 holder_daemon_id=daemon-b artifact_id=",
                  id, " reason=source_span_length_mismatch message=\n")),
              c.mismatch_logged ? 1 : 0);
    EXPECT_EQ(log.count(" mode=segmented_region_export "), c.mismatch_logged ? 1 : 0);
  }
}

// Seven region items in packs of three, the second pack's export refused by the broker: its
// three items are staged (and travel in a staged pack), and the other two packs' transports keep
// consecutive ids (the failed pack takes none).
TEST_F(RequesterGetTest, APackWhoseExportFailsIsStagedAndTakesNoTransportId) {
  use_directory();
  homes_.route(1, "daemon-b");
  read_back_homes();
  const PeerBatchCapabilities full = segmented_caps();
  homes_.caps_["daemon-b"] = full;
  PayloadTransportBroker::Options options;
  options.communication_manager = engine_.engine().communication_manager();
  // Seven items in packs of three give 0 to 2, 3 to 5, and 6 alone. The middle one is the pack
  // that must fail.
  options.max_batch_items = 3;
  // The first look at the clock once one export stands is the second export's check of its
  // lifetime; a clock at the end of time makes that lifetime already expired.
  PayloadTransportBroker* made = nullptr;
  // Lets the clock jump once only. The staged pack made later for the same items, and the export
  // of the third pack, have to see the real time again.
  bool tripped = false;
  communicator_broker_ = std::make_unique<PayloadTransportBroker>(
      kOwn, &keys_, &leases_, &kernel_, options, [&made, &tripped] {
        // `made` is null until the constructor has returned, and the clock might be read before
        // that. Afterwards the number of batches in the records tells how many exports already
        // stand.
        const size_t exported =
            made == nullptr ? 0
                            : made->records().with_tables([](auto& t) { return t.batches.size(); });
        if (tripped || exported != 1) return absl::Now();
        tripped = true;
        return absl::InfiniteFuture();
      });
  made = communicator_broker_.get();

  const std::vector<std::string> shard = ids_by_shard(7).at(1);
  std::vector<v2::TargetTensorOffset> offsets;
  mts::RequestedByteArtifacts requested;
  for (size_t n = 0; n < shard.size(); ++n) {
    offsets.push_back(offset_of(shard[n], n * 4096, 1000 + n));
    requested[shard[n]] = 0;
  }
  absl::StatusOr<mts::ByteArtifactRegionLayout> mapped = mts::build_byte_artifact_region_layout(
      registry_, layout_of(offsets), getpid(), "", requested);
  ASSERT_TRUE(mapped.ok()) << mapped.status();
  v2::BatchPutIfAbsentFromRegionRequest put;
  for (size_t n = 0; n < shard.size(); ++n) {
    std::string bytes(1000 + n, static_cast<char>('a' + n));
    std::memcpy(static_cast<char*>(mapped->storages[0].data) + n * 4096, bytes.data(),
                bytes.size());
    expected_[shard[n]] = bytes;
    v2::BatchPutIfAbsentFromRegionItem item = put_item(shard[n], bytes, false);
    item.clear_inline_payload();
    *put.add_items() = item;
  }
  *put.mutable_source_layout() = layout_of(offsets);
  put.set_pid(getpid());
  put.set_operation_id("op-fail");
  std::vector<std::string> transport_ids;
  std::map<std::string, std::vector<std::string>> items_of;  // by transport id
  // The wrapper keeps the ids of the transports and the items that name each one, then leaves the
  // reading and comparing of the bytes to this home.
  auto read = homes_.put_home_;
  homes_.put_home_ = [&](const std::string& holder, const v2::HomeBatchPutIfAbsentRequest& r,
                         v2::HomeBatchPutIfAbsentResponse* response) {
    for (const auto& t : r.batch_transports()) transport_ids.push_back(t.transport_id());
    for (const auto& item : r.items()) {
      items_of[item.batch_payload_slice().transport_id()].push_back(item.artifact_id());
    }
    return read(holder, r, response);
  };
  ByteArtifactRequester requester = make_region_put();
  common::memory::testing::LogCapture log(2);
  RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
  v2::BatchPutIfAbsentFromRegionResponse response;
  ASSERT_TRUE(requester.batch_put_if_absent_from_region(rpc, kCaller, put, &response).ok());
  homes_.put_home_ = read;
  ASSERT_EQ(response.outcomes_size(), 7);
  for (const auto& outcome : response.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
  }
  // The exports of the first and third packs, then the staged pack of the second's items.
  EXPECT_EQ(transport_ids, (std::vector<std::string>{"batch-transport-1", "batch-transport-2",
                                                     "batch-transport-3"}));
  EXPECT_THAT(items_of["batch-transport-1"],
              ::testing::UnorderedElementsAre(shard[0], shard[1], shard[2]));
  EXPECT_THAT(items_of["batch-transport-2"], ::testing::ElementsAre(shard[6]));
  EXPECT_THAT(items_of["batch-transport-3"],
              ::testing::UnorderedElementsAre(shard[3], shard[4], shard[5]));
  EXPECT_EQ(log.count(" mode=staged_slab pack_count=1 item_count=3 "), 1);
  for (size_t n = 0; n < shard.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(log.count(absl::StrCat(
                  "byte_artifact.batch_put_if_absent_from_region_segmented_export_fallback "
                  "operation_id=op-fail shard_id=1 holder_daemon_id=daemon-b artifact_id=",
                  shard[n],
                  " reason=export_registration_failed message=payload_ref capability is already "
                  "expired\n")),
              n >= 3 && n < 6 ? 1 : 0);
  }
  // Three items of the first pack and one of the third are exported, which makes 4. The line
  // appears twice, in the summary of the shard task and in that of the call.
  EXPECT_EQ(log.count(" remote_batch_segmented_region_export_items=4 "), 2);
}

// A get into a VRAM region on the simulated GPU: the same checked bytes, written by the engine's
// mapped-source write onto the GPU.
TEST_F(RequesterGetTest, AGetIntoAGpuRegionWritesTheBodies) {
  store::replica::GpuUuidRegistry gpus;
  gpus.register_device(0, "GPU-0");
  target_deps_.gpu_uuid_registry = &gpus;
  testing::DeviceBuffer gpu(8192, 0, 0);
  std::vector<uint8_t> zeros(gpu.bytes.size(), 0);
  // Zeroed so that the byte just past the first body can show at the end that the write stopped
  // where the body did.
  ASSERT_TRUE(cuda::memcpy(gpu.ptr, zeros.data(), zeros.size(), cuda::cudaMemcpyHostToDevice).ok());
  const std::string a = id_of(ids_, 1), b = id_of(ids_, 2);
  const std::string body_a(1000, 'a'), body_b = "the second body";
  // One body comes from a remote home and one from this daemon's own, and both land in the same
  // device region.
  homes_.route(1, "daemon-b");
  homes_.route(2, kOwn);
  homes_.get_home_ = [&](const std::string&, const v2::HomeBatchGetRequest& r,
                         v2::HomeBatchGetResponse* response) {
    for (const std::string& id : r.artifact_ids()) {
      v2::HomeBatchGetItem* item = response->add_items();
      item->set_artifact_id(id);
      item->set_status(v2::BATCH_ITEM_STATUS_OK);
      item->set_inline_payload(id == a ? body_a : body_b);
    }
    return grpc::Status::OK;
  };
  v2::BatchGetIntoRegionRequest request;
  request.add_selections()->set_artifact_id(a);
  request.add_selections()->set_artifact_id(b);
  *request.mutable_target_layout() =
      device_layout_of(gpu, {offset_of(a, 0, body_a.size()), offset_of(b, 4096, body_b.size())});
  request.set_pid(getpid());
  request.set_device_uuid("GPU-0");
  ByteArtifactRequester requester = make_get();
  RpcContext rpc("BatchGetIntoRegion", nullptr, false);
  v2::BatchGetIntoRegionResponse response;
  grpc::Status status = requester.batch_get_into_region(rpc, kCaller, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  for (const auto& outcome : response.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
  }
  std::vector<uint8_t> back(gpu.bytes.size());
  ASSERT_TRUE(cuda::memcpy(back.data(), gpu.ptr, back.size(), cuda::cudaMemcpyDeviceToHost).ok());
  EXPECT_EQ(std::string(back.begin(), back.begin() + body_a.size()), body_a);
  EXPECT_EQ(std::string(back.begin() + 4096, back.begin() + 4096 + body_b.size()), body_b);
  EXPECT_EQ(back[body_a.size()], 0);
}

// The real seam: the peer's daemon API over gRPC (address from the worker directory, one deadline
// per call) and this daemon's home side in process under a context of its own.
class HomeCallsServicer final : public v2::StoreDaemonService::Service {
 public:
  grpc::Status HomeBatchTouchTtl(grpc::ServerContext* context,
                                 const v2::HomeBatchTouchTtlRequest* request,
                                 v2::HomeBatchTouchTtlResponse* response) override {
    // The time left is measured on arrival, against this process's clock. The test reads this and
    // the fence after its call has returned.
    deadline_left = context->deadline() - std::chrono::system_clock::now();
    fence = request->fence();
    for (const std::string& id : request->artifact_ids()) {
      auto* o = response->add_outcomes();
      o->set_artifact_id(id);
      o->set_status(v2::BATCH_ITEM_STATUS_OK);
    }
    return grpc::Status::OK;
  }
  // Answers only once `release` is notified: past the caller's deadline.
  grpc::Status HomeBatchGet(grpc::ServerContext*, const v2::HomeBatchGetRequest* request,
                            v2::HomeBatchGetResponse* response) override {
    // The item is filled in before the wait, so there is an answer of which nothing may reach a
    // caller whose deadline has passed.
    response->add_items()->set_artifact_id(request->artifact_ids(0));
    release.WaitForNotification();
    return grpc::Status::OK;
  }
  std::chrono::system_clock::duration deadline_left{};
  v2::RouteFence fence;
  absl::Notification release;
};

TEST(DaemonByteArtifactHomesTest, PeersOverTheirDaemonApiAndThisDaemonInProcess) {
  HomeCallsServicer servicer;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port. The chosen number is written to `port` when the
  // server starts, so it can be read only after BuildAndStart().
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&servicer);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(port, 0);

  auto global_store = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  store::components::ActiveWorkerRecord peer;
  peer.worker_id = "worker-b";
  peer.node_id = "node-b";
  peer.node_address = "127.0.0.1";
  // The port of the server started above, which makes connect("daemon-b") lead to the servicer by
  // way of the directory.
  peer.grpc_port = static_cast<uint32_t>(port);
  peer.accepting_new_requests = true;
  peer.daemon_id = "daemon-b";
  global_store->set_listed_workers(std::vector<store::components::ActiveWorkerRecord>{peer});
  WorkerDirectoryCache directory(global_store);

  DaemonByteArtifactHomes::Deps deps;
  deps.daemon_id = kOwn;
  deps.routed = true;
  deps.worker_directory = &directory;
  deps.peer_call_deadline_ms = 5000;
  int local_calls = 0;
  // Only the touch call gets a home side in this process. The exists call at the end has none, and
  // the test uses that to see it refused.
  deps.local.touch_ttl = [&](RpcContext& rpc, const v2::HomeBatchTouchTtlRequest& request,
                             v2::HomeBatchTouchTtlResponse* response) {
    ++local_calls;
    EXPECT_TRUE(rpc.enabled());
    response->add_outcomes()->set_artifact_id(request.artifact_ids(0));
    return grpc::Status::OK;
  };
  DaemonByteArtifactHomes homes(deps);

  v2::HomeBatchTouchTtlRequest request;
  request.mutable_fence()->set_shard_id(3);
  request.mutable_fence()->set_holder_daemon_id("daemon-b");
  request.add_artifact_ids("cgid:byte_artifact~ns~eng~m~layout~key");
  request.set_ttl_ms(1000);
  absl::StatusOr<std::shared_ptr<HomeConnection>> connection =
      homes.connect("daemon-b", absl::Now());
  ASSERT_TRUE(connection.ok()) << connection.status();
  v2::HomeBatchTouchTtlResponse remote;
  ASSERT_TRUE(homes.home_batch_touch_ttl(connection->get(), false, request, &remote).ok());
  EXPECT_EQ(remote.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(servicer.fence.holder_daemon_id(), "daemon-b");
  // Set to 5000 ms by the caller. More than three seconds left on arrival shows that the
  // configured deadline was sent along, with two seconds allowed for a slow run.
  EXPECT_GT(servicer.deadline_left, std::chrono::seconds(3));
  // gRPC sends the timeout rounded up to its wire units and reads it against another clock, so
  // the servicer may see a few milliseconds more than the caller set.
  EXPECT_LE(servicer.deadline_left, std::chrono::seconds(5) + std::chrono::milliseconds(250));

  // A daemon the directory does not know gives an error at connect, before any call is made.
  EXPECT_FALSE(homes.connect("daemon-unknown", absl::Now()).ok());

  // A home that does not answer within the call's deadline: DEADLINE_EXCEEDED, nothing of its
  // answer.
  DaemonByteArtifactHomes::Deps hasty = deps;
  // The handler waits for a notification that comes only after the checks below, so this call can
  // end in no other way than by its deadline.
  hasty.peer_call_deadline_ms = 100;
  DaemonByteArtifactHomes hasty_homes(hasty);
  absl::StatusOr<std::shared_ptr<HomeConnection>> hasty_connection =
      hasty_homes.connect("daemon-b", absl::Now());
  ASSERT_TRUE(hasty_connection.ok()) << hasty_connection.status();
  v2::HomeBatchGetRequest get;
  *get.mutable_fence() = request.fence();
  get.add_artifact_ids(request.artifact_ids(0));
  v2::HomeBatchGetResponse unanswered;
  EXPECT_EQ(
      hasty_homes.home_batch_get(hasty_connection->get(), false, get, &unanswered).error_code(),
      grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(unanswered.items_size(), 0);
  // Frees the handler that still waits in HomeBatchGet. Shutdown() below waits for running
  // handlers and would not return without this.
  servicer.release.Notify();

  v2::HomeBatchTouchTtlResponse local;
  // The fence in this request still names daemon-b. It is the null connection, and not the holder,
  // that keeps the call in this process.
  ASSERT_TRUE(homes.home_batch_touch_ttl(nullptr, true, request, &local).ok());
  EXPECT_EQ(local_calls, 1);
  // A home call this daemon has no home side for is refused, never answered empty.
  v2::HomeBatchExistsResponse none;
  EXPECT_EQ(
      homes.home_batch_exists(nullptr, false, v2::HomeBatchExistsRequest(), &none).error_code(),
      grpc::StatusCode::UNAVAILABLE);
  server->Shutdown();
}

}  // namespace
}  // namespace marrowgate::daemon
