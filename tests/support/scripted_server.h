#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "google/protobuf/message.h"

namespace marrowgate::testing {

// One answer of a scripted method: the call status and, for OK, the response. A delayed answer
// waits before it is sent; a client that cancels (or whose deadline passes) during the wait ends
// the call at once, and the call is recorded as cancelled.
struct ScriptedAnswer {
  grpc::Status status;
  std::string response;       // serialised response message; empty is the empty message
  std::string response_type;  // full name of the response message, checked against the method
  absl::Duration delay = absl::ZeroDuration();

  static ScriptedAnswer ok(const google::protobuf::Message& response,
                           absl::Duration delay = absl::ZeroDuration());
  static ScriptedAnswer error(grpc::StatusCode code, std::string message = "");
};

// What one call brought to the server.
struct RecordedCall {
  std::string
      method;  // gRPC path, e.g. "/marrowgate.global_store.v1.ClusterAdminService/HealthCheck"
  std::shared_ptr<const google::protobuf::Message> request;
  std::multimap<std::string, std::string> metadata;  // client metadata as received
  absl::Time deadline = absl::InfiniteFuture();      // InfiniteFuture when the call has none
  absl::Time arrival;
  bool cancelled = false;  // the call ended by cancellation while its answer was delayed

  // The first value of a metadata key, or "" when the key is absent.
  std::string header(std::string_view key) const;
  bool has_header(std::string_view key) const { return metadata.count(std::string(key)) > 0; }

  template <typename T>
  const T& request_as() const {
    return dynamic_cast<const T&>(*request);
  }
};

// An in-process gRPC server for tests that serves, on 127.0.0.1 and a free port (or a chosen one,
// so that a store can be restarted at the address it had), the five global store services and the
// memory-tier service (start_global_store), the node agent service (start_node_agent), or a
// daemon's StoreDaemonService (start_store_daemon; its streaming methods answer UNIMPLEMENTED).
//
// Each method answers, in this order: the next answer of its script queue; its sticky answer
// (answer_always); its handler (set_handler, or the built-in stateful tables below); otherwise
// UNIMPLEMENTED. Every call is recorded before it is answered.
//
// Built-in stateful answers (Options::stateful): HealthCheck (the configured cluster token),
// GetServerInfo (STATUS_OK and the cluster id), the worker calls RegisterWorker, WorkerHeartbeat,
// UnregisterWorker and ListActiveWorkers over a worker table, RegisterReplica (a new replica id,
// the same one again for a repeated client_request_id), and the key-mapping calls over a table of
// mappings with generations and compare-and-swap, and the six shard-home lease calls over a
// table of leases (see shard_leases below).
//
// Method names are gRPC paths or, for short, "Service/Rpc" or the bare RPC name when that is
// unique among the served services; an unknown name aborts the test. Thread-safe.
class ScriptedServer {
 public:
  struct Options {
    std::string cluster_token;  // answered by HealthCheck
    std::string cluster_id = "scripted-cluster";
    bool stateful = true;
    int port = 0;  // 0: a free port
    uint64_t first_worker = 1;  // RegisterWorker hands out "worker-<n>" from this n on
    // The time shard-home leases are granted and lapse by; empty: absl::Now.
    std::function<absl::Time()> clock;
  };
  using Handler = std::function<ScriptedAnswer(const RecordedCall& call)>;

  static absl::StatusOr<std::unique_ptr<ScriptedServer>> start_global_store(Options options);
  static absl::StatusOr<std::unique_ptr<ScriptedServer>> start_global_store() {
    return start_global_store(Options{});
  }
  // Serves only marrowgate.node_agent.v1.NodeAgentService, without stateful answers.
  static absl::StatusOr<std::unique_ptr<ScriptedServer>> start_node_agent();
  // Serves only marrowgate.daemon.v2.StoreDaemonService, without stateful answers.
  static absl::StatusOr<std::unique_ptr<ScriptedServer>> start_store_daemon();

  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"

  // Appends `answer` `times` times to the method's queue.
  void script(std::string_view method, ScriptedAnswer answer, int times = 1);
  // Answers every call the queue does not cover.
  void answer_always(std::string_view method, ScriptedAnswer answer);
  void set_handler(std::string_view method, Handler handler);
  // A global store's: answers every ReconcileWorkerState NOOP (the store agrees with the daemon's
  // inventory), so that a daemon's start does not wait out its bootstrap reconcile.
  void answer_reconciles_noop();

  // Calls in arrival order; of one method, or of all with an empty name.
  std::vector<RecordedCall> calls(std::string_view method = "") const;
  // Waits until at least `count` calls of the method have arrived; false on timeout.
  bool wait_for_calls(std::string_view method, size_t count, absl::Duration timeout) const;
  // Waits until at least `count` calls of the method have ended by cancellation.
  bool wait_for_cancelled(std::string_view method, size_t count, absl::Duration timeout) const;

  // Stateful key-mapping table.
  void put_key_mapping(std::string key, std::string artifact_id, uint64_t generation);
  struct KeyMapping {
    std::string artifact_id;
    uint64_t generation = 0;
  };
  std::map<std::string, KeyMapping> key_mappings() const;

  // Stateful shard-home leases, kept as a global store keeps them. AcquireShardHomeLease grants a
  // free, lapsed or released shard, and the asker's own live lease; a new holder, or a holder
  // whose lease lapsed, takes the shard's next generation and a fresh random token, while the own
  // live lease keeps both and only renews. A lease held live by another daemon is refused
  // (acquired false) with that lease, its token left out. Keepalives renew a live lease whose
  // token matches (and, in a batch, shard and generation); others are refused (a batch outcome
  // with ok false, a single keepalive NOT_FOUND). Leases lapse after their TTL. Release drops the
  // lease its token names; GetShardHomeLease and BatchGetShardHomeLeases answer live routes (an
  // empty route for a shard without a live holder).
  struct ShardLease {
    uint64_t shard_id = 0;
    std::string holder_daemon_id;  // empty once released
    std::string lease_token;
    uint64_t lease_generation = 0;
    absl::Time expires_at;
  };
  // Every shard ever leased, lapsed and released ones included.
  std::map<uint64_t, ShardLease> shard_leases() const;
  // Refuses the next `times` keepalives naming the shard; the lease itself is left alone and
  // lapses at its time unless renewed later.
  void refuse_shard_lease_keepalives(uint64_t shard_id, int times = 1);
  // Ends the shard's lease now, as if its TTL had passed.
  void lapse_shard_lease(uint64_t shard_id);

  class Core;

 private:
  explicit ScriptedServer(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace marrowgate::testing
