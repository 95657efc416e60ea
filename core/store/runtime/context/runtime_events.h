#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "core/common/memory/memory_location.h"
#include "core/store/records/device_key.h"
#include "core/store/records/memory_target.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::store::runtime {

// What happened. The numbers are stable.
enum class RuntimeEventKind : int32_t {
  kReplicaLoaded = 0,          // ReplicaEvent
  kReplicaRemoved = 1,         // ReplicaEvent
  kRemoteAccessChanged = 2,    // RemoteAccessEvent
  kIngestionStarted = 3,       // IngestionStartedEvent
  kIngestionSucceeded = 4,     // IngestionResultEvent
  kIngestionFailed = 5,        // IngestionResultEvent
  kRegistrationCommitted = 6,  // RegistrationEvent
  kRegistrationFailed = 7,     // RegistrationEvent
};

struct ReplicaEvent {
  loading::ReplicaKey key;
  uint64_t size_bytes = 0;  // 0 when the replica's size could not be determined
  // kReplicaRemoved by ReplicaRuntime::clear_mem: the replica and its bookkeeping are gone for
  // good, never to be loaded again (an unload or an eviction leaves it registered).
  bool cleared = false;
};

struct RemoteAccessEvent {
  loading::ReplicaKey key;
  common::memory::MemoryLocation location = common::memory::MemoryLocation::kNone;
  bool enabled = false;  // true after access was enabled, false after it was withdrawn
};

// The outcome of one registration commit or abort. The replica fields are filled only after a
// successful commit.
struct RegistrationEvent {
  std::string registration_id;
  std::string artifact_id;
  DeviceKey device;
  uint64_t total_size_bytes = 0;
  std::optional<std::string> view_id;
  bool existed = false;
  bool committed = false;  // kind kRegistrationCommitted with an OK status
  absl::Status status;
};

struct IngestionStartedEvent {
  std::string ingestion_id;
  std::string artifact_id;
  bool copied_from_replica = false;  // true for ingestions from peers
  loading::MemoryTarget target;
  uint8_t materialize_mode = 0;
  bool publication_suppressed = false;
  bool publish = false;
  std::string publish_context_key;
  std::optional<std::string> requested_view_id;
};

// The outcome of one ingestion, filled by the ingestion pipeline and completed by the
// materialization facade.
struct IngestionResultEvent {
  static constexpr uint8_t kSourcePeers = 1;
  static constexpr uint8_t kSourceHostMemory = 2;  // any other source kind means disk

  std::string request_id;
  uint8_t source_kind = 0;
  uint8_t materialize_mode = 0;         // MaterializeMode of the request: 2 disk, 1 peers
  bool publication_suppressed = false;  // the request's hints asked for no publication
  uint8_t flags = 0;                    // 0 unless the publisher sets it
  uint8_t export_policy = 1;  // daemon.v2 ExportPolicy: 0 unspecified, 1 NEVER, 2 AUTO, 3 FORCE
  std::string artifact_id;
  std::optional<int32_t> target_gpu;  // present for a GPU target
  std::string target_gpu_uuid;
  common::memory::MemoryLocation location = common::memory::MemoryLocation::kNone;
  uint64_t size_bytes = 0;
  double elapsed_seconds = 0;
  absl::Status status;
  std::optional<loading::ReplicaKey> replica_key;
  std::optional<std::string> view_id;
  uint8_t publish = 0;  // the publish state the caller asked for
  std::string publish_context_key;
};

struct RuntimeEvent {
  RuntimeEventKind kind = RuntimeEventKind::kReplicaLoaded;
  std::variant<std::monostate, ReplicaEvent, RegistrationEvent, IngestionStartedEvent,
               IngestionResultEvent, RemoteAccessEvent>
      payload;
};

// The store's in-process event bus. Publishing never calls subscribers: events go into a bounded
// ring of kCapacity events and one dispatcher thread delivers them, in the order the ring accepted
// them, to every subscriber in registration order. Subscribers therefore never run concurrently
// with each other, must not block for long, must not throw, and must not wait for their own bus
// to become idle. They may subscribe, unsubscribe and publish from inside their callback.
//
// A publisher on any other thread waits while the ring is full. A publish from the dispatcher
// thread itself (a subscriber publishing) never waits, since only that thread makes room: when the
// ring is full, or earlier such events are still waiting, the event goes to a side queue and is
// delivered after every ring event accepted before it, in publishing order.
//
// This object owns the dispatcher; destroying it stops the bus: events accepted so far are all
// delivered, then the thread is joined, and later publishes are dropped silently. `Publisher`
// handles and subscriptions may outlive it. Thread-safe.
class RuntimeContextEvents {
 public:
  static constexpr size_t kCapacity = 4096;

  using Callback = absl::AnyInvocable<void(const RuntimeEvent&)>;
  using IngestionResultCallback = absl::AnyInvocable<void(const IngestionResultEvent&)>;

  class DispatcherState;
  class Publisher;

  // Owned by the subscriber; destroying it unsubscribes. An event whose delivery has begun may
  // still reach a subscriber removed meanwhile.
  class Subscription {
   public:
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    uint64_t id() const { return id_; }  // 1 for the bus's first subscription, then 2, ...

   private:
    friend class Publisher;
    Subscription(std::shared_ptr<DispatcherState> state, uint64_t id);

    std::shared_ptr<DispatcherState> state_;  // keeps the state alive
    uint64_t id_ = 0;
  };

  // A copyable handle on the bus for components that publish or subscribe. A default-constructed
  // handle is null: publishing does nothing and subscribing returns null. A handle does not keep
  // the bus running.
  class Publisher {
   public:
    Publisher() = default;

    // Copies `event` into the bus; dropped when the bus has stopped.
    void publish(const RuntimeEvent& event) const;
    // Null (and nothing registered) for a null handle or an empty callback.
    std::unique_ptr<Subscription> subscribe(Callback callback) const;
    // Calls `callback` only for kIngestionSucceeded and kIngestionFailed events that carry an
    // IngestionResultEvent, with that payload.
    std::unique_ptr<Subscription> subscribe_ingestion_results(
        IngestionResultCallback callback) const;

    // Events accepted and not yet delivered; 0 for a null handle.
    int64_t pending() const;

    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class RuntimeContextEvents;
    explicit Publisher(std::shared_ptr<DispatcherState> state) : state_(std::move(state)) {}

    std::shared_ptr<DispatcherState> state_;
  };

  // Starts the dispatcher thread.
  RuntimeContextEvents();
  RuntimeContextEvents(const RuntimeContextEvents&) = delete;
  RuntimeContextEvents& operator=(const RuntimeContextEvents&) = delete;
  ~RuntimeContextEvents();

  Publisher publisher() const { return self_; }

  void publish(const RuntimeEvent& event) const { self_.publish(event); }
  std::unique_ptr<Subscription> subscribe(Callback callback) const {
    return self_.subscribe(std::move(callback));
  }
  std::unique_ptr<Subscription> subscribe_ingestion_results(
      IngestionResultCallback callback) const {
    return self_.subscribe_ingestion_results(std::move(callback));
  }

  // Blocks until every event accepted so far has been delivered to every subscriber.
  void wait_until_idle() const;
  // Events accepted (or being accepted) and not yet delivered.
  int64_t pending() const;

 private:
  Publisher self_;
};

// What the materialization facade publishes ingestions through. Without a bus (null) both
// operations do nothing. The hub's handle keeps the bus's dispatcher state alive, so a hub may
// outlive the bus (its publishes are then dropped). Thread-safe.
class IngestionEventHub {
 public:
  explicit IngestionEventHub(RuntimeContextEvents* events);

  // kIngestionStarted with the record moved in as the payload.
  void publish_record(IngestionStartedEvent record) const;
  // kIngestionSucceeded when the result's status is OK, else kIngestionFailed; the payload is a
  // copy of the result.
  void publish_ingestion_result(const IngestionResultEvent& result) const;

 private:
  RuntimeContextEvents::Publisher publisher_;  // null without a bus
};

}  // namespace marrowgate::store::runtime
