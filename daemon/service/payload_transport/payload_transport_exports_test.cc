/*
 * Checks how a PayloadTransportBroker exports batch payloads to other daemons and how a consumer's
 * broker opens and reads them, with real communicators talking over loopback. A Side bundles one
 * daemon's communicator, counting registrar, lease manager, kernel and broker, and the fixture
 * gives its Sides the same token keys and one clock moved by hand. The usual path is an export on
 * the producer, transport_of to build the message, open on the consumer, then read_all to pull the
 * bytes. Release, expiry or destruction of the broker then ends the record. The registrar's counts
 * and the shared_ptr use counts show whether keys were withdrawn once and bytes let go at the
 * right time.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/replica/communicator_tensor_registrar.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using Manager = store::components::CommunicationManager;
using Registration = Manager::BufferRegistration;
using Broker = PayloadTransportBroker;
constexpr PayloadRefDirection kGet = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET;
constexpr PayloadRefDirection kPut = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_PUT;
// The caller sets no deadline of its own. The broker's ref_ttl still bounds the lifetime: with a
// ref_ttl of one second, an export made with kNever is gone after one second, as the sweep test
// shows.
const absl::Time kNever = absl::InfiniteFuture();

// Port 0 leaves the choice of a free port to the system, so several managers can live in one
// process; tests read the real one from port(). A failed start is reported with EXPECT because
// ASSERT cannot be used in a function that returns a value, so the caller still gets the manager.
std::shared_ptr<Manager> loopback_manager() {
  namespace fixtures = communicator::engine::testing;
  auto manager = std::make_shared<Manager>();
  EXPECT_TRUE(manager
                  ->initialize_with_pools("127.0.0.1", 0, fixtures::loopback_config(2, 4),
                                          fixtures::loopback_pools(2, 4, 1 << 20, 2))
                  .ok());
  return manager;
}

std::string pattern(uint64_t n, uint32_t seed) {
  // Sized before it is filled: fill_pattern writes n bytes through the raw pointer, so the storage
  // must already be there.
  std::string out(n, '\0');
  communicator::engine::testing::fill_pattern(reinterpret_cast<uint8_t*>(out.data()), n, seed);
  return out;
}

// Lays the entries end to end, each offset being the sum of the lengths before it: {3, 5} gives
// offsets 0 and 3 and a total_size of 8. The total must equal the payload's size, or a staged slab
// is refused.
v2::BatchPayloadManifest manifest_of(const std::vector<uint64_t>& lengths) {
  v2::BatchPayloadManifest m;
  uint64_t offset = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    v2::BatchPayloadEntry* e = m.add_entries();
    e->set_artifact_id("body-" + std::to_string(i));
    e->set_offset(offset);
    e->set_length(lengths[i]);
    offset += lengths[i];
  }
  m.set_total_size(offset);
  return m;
}

// The communicator's registrar, counting the unregistrations of each key.
class CountingRegistrar final : public store::replica::ITensorRegistrar {
 public:
  // inner_ keeps to the communicator behind communicator_, so communicator_ is declared first: it
  // is set before inner_ is built from it and is destroyed after inner_.
  explicit CountingRegistrar(std::shared_ptr<Manager> manager)
      : communicator_(manager->communicator()), inner_(*communicator_) {}
  bool rdma_enabled() const override { return inner_.rdma_enabled(); }
  absl::Status register_tensor(const std::string& key, uint64_t address, uint64_t bytes,
                               int32_t mem_type, int32_t device,
                               const store::replica::TensorRegistrationOptions& options) override {
    return inner_.register_tensor(key, address, bytes, mem_type, device, options);
  }
  absl::Status unregister_tensor(const std::string& key) override {
    {
      // Held for the counters alone. The inner call below can wait for a lane that is still
      // sending, and count() and total() must stay usable from other threads meanwhile.
      absl::MutexLock lock(&mu_);
      ++unregistered_[key];
      ++total_;
    }
    // Runs even when a failure is to be reported, so the key really leaves the communicator and
    // only the answer given to the broker changes.
    absl::Status status = inner_.unregister_tensor(key);
    if (report_failures_) return absl::InternalError("unregister refused");
    return status;
  }
  int count(const std::string& key) {
    absl::MutexLock lock(&mu_);
    // Indexing the map adds a zero entry for a key not seen before, so a key that was not
    // unregistered reads as 0 instead of failing.
    return unregistered_[key];
  }
  int total() {
    absl::MutexLock lock(&mu_);
    return total_;
  }
  // Every unregistration still happens but answers a failure.
  void report_failures() { report_failures_ = true; }

 private:
  std::shared_ptr<Manager::Communicator> communicator_;
  store::replica::CommunicatorTensorRegistrar inner_;
  absl::Mutex mu_;
  std::map<std::string, int> unregistered_ ABSL_GUARDED_BY(mu_);
  int total_ ABSL_GUARDED_BY(mu_) = 0;
  // Atomic because unregister_tensor reads it after mu_ has been given back.
  std::atomic<bool> report_failures_{false};
};

// One daemon's side: its communicator, lease manager, lifecycle kernel and broker.
struct Side {
  // Passing `own` lets a test prepare a manager before the broker sees it, as the stable backing
  // test does; otherwise the Side starts a loopback manager of its own. `id` is copied into
  // daemon_id, the kernel and the endpoint lambda first, and moved into the broker last.
  Side(std::string id, const capability_token::CapabilityTokenKeys* keys, Broker::Options options,
       std::function<absl::Time()> clock, std::shared_ptr<Manager> own = nullptr)
      : daemon_id(id), manager(own != nullptr ? std::move(own) : loopback_manager()), kernel(id) {
    registrar = std::make_shared<CountingRegistrar>(manager);
    // These three settings replace whatever the test put in its options, so that the broker works
    // on this Side's communicator and its unregistrations pass through the counter.
    options.communication_manager = manager;
    options.tensor_registrar = registrar;
    // Captures `id` by value, since the parameter is moved away two statements later. For
    // "daemon-a" it answers "node-daemon-a/dev/cpu/0".
    options.local_endpoint_id = [id] { return "node-" + id + "/dev/cpu/0"; };
    broker = std::make_unique<Broker>(std::move(id), keys, &leases, &kernel, std::move(options),
                                      std::move(clock));
  }
  std::string daemon_id;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<CountingRegistrar> registrar;
  // The broker is given plain pointers to leases and kernel, so both are declared above it and
  // outlive it.
  SessionLifecycleManager leases{nullptr, nullptr, nullptr, nullptr};
  LifecycleKernel kernel;
  std::unique_ptr<Broker> broker;  // destroyed first
};

// Time stands still unless a test calls advance(), which makes lifetimes exact: an export asked
// for now() plus 250 ms has just that left when the broker checks it. The Sides' clocks call back
// into the fixture, so a Side must not outlive it; the tests keep theirs as locals.
class CommunicatorExportTest : public ::testing::Test {
 protected:
  // Every Side gets a pointer to the same keys_, so a token issued by one daemon can be verified
  // by another.
  std::unique_ptr<Side> side(const std::string& id, Broker::Options options = {},
                             std::shared_ptr<Manager> manager = nullptr) {
    return std::make_unique<Side>(id, &keys_, std::move(options), [this] { return now(); },
                                  std::move(manager));
  }
  absl::Time now() {
    // Locked because a broker may read the clock from another thread, for instance when a test
    // runs a release through std::async.
    absl::MutexLock lock(&mu_);
    return now_;
  }
  void advance(absl::Duration d) {
    absl::MutexLock lock(&mu_);
    now_ += d;
  }
  // The transport a producer hands its consumer.
  static v2::BatchPayloadTransport transport_of(const Side& producer,
                                                const Broker::CommunicatorExport& exported,
                                                const v2::BatchPayloadManifest& manifest) {
    // The host handed to communicator_source_of is the loopback address the managers were started
    // on. The port is filled in by the broker itself, and the pull test compares it with
    // manager->port().
    v2::BatchPayloadTransport transport;
    transport.set_transport_id(exported.claims.transport_id);
    *transport.mutable_manifest() = manifest;
    *transport.mutable_communicator_source() =
        producer.broker->communicator_source_of(exported, "127.0.0.1");
    return transport;
  }
  // Opens with the fixed operation "op-1", so an export meant to be opened through this helper has
  // to be made with "op-1" too; another name is refused as a mismatch. The directory may stay null
  // when the transport already carries the producer's host, port and endpoint id.
  absl::StatusOr<Broker::OpenedBatchTransport> open(Side& consumer,
                                                    const v2::BatchPayloadTransport& transport,
                                                    PayloadRefDirection direction = kGet,
                                                    WorkerDirectoryCache* directory = nullptr) {
    Broker::OpenBatchTransportRequest request;
    request.own_daemon_id = consumer.daemon_id;
    request.expected_direction = direction;
    request.operation_id = "op-1";
    return consumer.broker->open_batch_communicator_source(directory, now(), transport, request);
  }
  static absl::StatusOr<std::string> read_all(store::loader::SeekableSource& source) {
    return read_source_fully(source, 1 << 20);
  }

  absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_) = absl::Now();
  capability_token::CapabilityTokenKeys keys_{{1, "export-secret"}, {}};
};

// Each case switches one option on a fresh Side whose other options keep their defaults, so a
// refusal can come from that switch alone.
TEST_F(CommunicatorExportTest, AnExportIsRefusedWhereTheCommunicatorFormIsOff) {
  struct Case {
    const char* name;
    std::function<void(Broker::Options&)> set;
    // Whether the staged slab form is refused as well. The two segmented forms are refused in all
    // four cases, which is why only this one needs a flag.
    bool staged_refused;
  };
  const Case cases[] = {
      {"version_1", [](Broker::Options& o) { o.batch_transport_protocol_version = 1; }, true},
      {"communicator_source_off", [](Broker::Options& o) { o.communicator_source_enabled = false; },
       true},
      {"host_export_off", [](Broker::Options& o) { o.host_memory_export_enabled = false; }, true},
      {"segmented_off",
       [](Broker::Options& o) { o.segmented_communicator_export_enabled = false; }, false},
  };
  auto payload = std::make_shared<const std::string>(pattern(64, 1));
  const v2::BatchPayloadManifest manifest = manifest_of({64});
  // A complete segment without stable backing: address, length and keep-alive are all valid, so
  // the refusal below has to come from the option and not from the segment's own checks.
  const Broker::SegmentedRegionSource segment{reinterpret_cast<uint64_t>(payload->data()),
                                              64, {}, false, nullptr, payload};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broker::Options options;
    c.set(options);
    std::unique_ptr<Side> a = side("daemon-a", options);
    absl::StatusOr<Broker::CommunicatorExport> staged =
        a->broker->export_staged_slab_for_pull(manifest, payload, kGet, "op-1", kNever, "");
    if (c.staged_refused) {
      EXPECT_EQ(staged.status(),
                absl::FailedPreconditionError("batch communicator transport is disabled"));
    } else {
      EXPECT_TRUE(staged.ok()) << staged.status();
    }
    EXPECT_EQ(a->broker->export_segmented_region_source_for_pull(manifest, &segment, 1, kPut,
                                                                 "op-1", kNever, "")
                  .status(),
              absl::FailedPreconditionError("segmented batch communicator transport is disabled"));
    // The source array is null although the count is 1. The option must be checked before the
    // sources are looked at, or this call would read through a null pointer.
    EXPECT_EQ(a->broker->export_segmented_source_for_pull(manifest, nullptr, 1, kGet, "op-1",
                                                          kNever, "")
                  .status(),
              absl::FailedPreconditionError("segmented batch communicator transport is disabled"));
    // A refused export issued nothing: only an accepted staged slab holds a record.
    EXPECT_EQ(a->broker->records().with_tables(
                  [](PayloadTransportRecords::Tables& t) { return t.batches.size(); }),
              c.staged_refused ? 0u : 1u);
  }
  // No communication manager at all.
  PayloadTransportBroker bare("daemon-a", &keys_, nullptr, nullptr, {});
  // This broker has no lease manager or kernel either, so the refusal has to come before a record
  // is issued.
  EXPECT_EQ(bare.export_staged_slab_for_pull(manifest, payload, kGet, "", kNever, "").status(),
            absl::FailedPreconditionError("batch communicator transport is disabled"));
}

// Covers both sides of the minimum as well as the order of the checks. Refusals for a bad payload
// or manifest are asked for with kNever on the ordinary Side, where the lifetime itself would be
// accepted.
TEST_F(CommunicatorExportTest, TheLifetimeMustReachTheMinimum) {
  auto payload = std::make_shared<const std::string>(pattern(64, 2));
  const v2::BatchPayloadManifest manifest = manifest_of({64});
  std::unique_ptr<Side> a = side("daemon-a");
  const absl::Status below =
      absl::FailedPreconditionError("batch communicator transport ttl below minimum");
  EXPECT_EQ(a->broker
                ->export_staged_slab_for_pull(manifest, payload, kGet, "",
                                              now() + absl::Milliseconds(100), "")
                .status(),
            below);
  // The clock has not moved, so exactly 250 ms remain. Together with the refusal at 100 ms this
  // places the default minimum above 100 ms and no higher than 250 ms.
  EXPECT_TRUE(a->broker
                  ->export_staged_slab_for_pull(manifest, payload, kGet, "",
                                                now() + absl::Milliseconds(250), "")
                  .ok());
  // A minimum above ref_ttl refuses every export, whatever the caller asks.
  Broker::Options options;
  options.ref_ttl = absl::Seconds(1);
  // Even kNever is cut to the ref_ttl of one second, which is below these two seconds, so no
  // deadline a caller could pass would be enough.
  options.minimum_batch_transport_ttl = absl::Seconds(2);
  std::unique_ptr<Side> strict = side("daemon-s", options);
  EXPECT_EQ(strict->broker->export_staged_slab_for_pull(manifest, payload, kGet, "", kNever, "")
                .status(),
            below);
  // The payload and the manifest come before the lifetime.
  EXPECT_EQ(a->broker->export_staged_slab_for_pull(manifest, nullptr, kGet, "", kNever, "")
                .status(),
            absl::InvalidArgumentError("payload is required for batch communicator transport"));
  // One byte short: the entries add up to 63 while the payload holds 64.
  EXPECT_EQ(a->broker->export_staged_slab_for_pull(manifest_of({63}), payload, kGet, "", kNever,
                                                   "")
                .status(),
            absl::FailedPreconditionError(
                "batch payload manifest total_size does not match payload size"));
}

TEST_F(CommunicatorExportTest, AStagedSlabIsPulledByTheConsumerAndReadByItsProducer) {
  std::unique_ptr<Side> a = side("daemon-a");
  std::unique_ptr<Side> b = side("daemon-b");
  // Three MiB and 17 bytes, so the length is no round multiple of a MiB. The manifest splits it
  // unevenly into entries of 1 MiB and 2 MiB plus 17 bytes.
  auto payload = std::make_shared<const std::string>(pattern((3u << 20) + 17, 3));
  const v2::BatchPayloadManifest manifest = manifest_of({1u << 20, (2u << 20) + 17});
  absl::StatusOr<Broker::CommunicatorExport> exported = a->broker->export_staged_slab_for_pull(
      manifest, payload, kGet, "op-1", kNever, "daemon-b");
  ASSERT_TRUE(exported.ok()) << exported.status();
  // A staged slab is registered as one buffer at the payload's own address, however many entries
  // the manifest has: two entries here, one key.
  EXPECT_EQ(exported->registration.keys.size(), 1u);
  EXPECT_EQ(exported->registration.addresses[0], reinterpret_cast<uint64_t>(payload->data()));
  EXPECT_TRUE(exported->registration_ownership.empty());
  EXPECT_FALSE(exported->broker_owned_register);
  const v2::BatchPayloadTransport transport = transport_of(*a, *exported, manifest);
  EXPECT_EQ(transport.communicator_source().producer_port(), a->manager->port());

  absl::StatusOr<Broker::OpenedBatchTransport> pulled = open(*b, transport);
  ASSERT_TRUE(pulled.ok()) << pulled.status();
  // True means the bytes come over the communicator from another daemon. When the producer opens a
  // record of its own further down, the flag is false.
  EXPECT_TRUE(pulled->remote);
  absl::StatusOr<std::string> bytes = read_all(*pulled->source);
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  EXPECT_TRUE(*bytes == *payload);

  // The producer reads its own record (it is also the named consumer here only by its token's
  // issuer: a consumer bound to daemon-b is refused to anyone else).
  EXPECT_EQ(open(*a, transport).status(),
            absl::PermissionDeniedError("batch_payload_ref consumer_daemon_id mismatch"));
  // A second record over the same payload, this time without a named consumer, so the producer may
  // open it. Each export has its own token and its own lifetime.
  absl::StatusOr<Broker::CommunicatorExport> unbound =
      a->broker->export_staged_slab_for_pull(manifest, payload, kGet, "op-1", kNever, "");
  ASSERT_TRUE(unbound.ok());
  absl::StatusOr<Broker::OpenedBatchTransport> own =
      open(*a, transport_of(*a, *unbound, manifest));
  ASSERT_TRUE(own.ok()) << own.status();
  EXPECT_FALSE(own->remote);
  EXPECT_TRUE(*read_all(*own->source) == *payload);

  // Released early: its key is unregistered once and a new pull fails.
  const std::string key = exported->registration.keys[0];
  ASSERT_TRUE(a->broker->release_batch_payload_ref(exported->batch_payload_ref).ok());
  EXPECT_EQ(a->registrar->count(key), 1);
  absl::StatusOr<Broker::OpenedBatchTransport> again = open(*b, transport);
  // Opening still succeeds after the release, because the consumer checks the token and the
  // transport but does not find out here that the key has gone. The loss shows at the first read.
  ASSERT_TRUE(again.ok()) << again.status();
  std::string out(1024, '\0');
  EXPECT_FALSE(again->source->read_at(0, out.data(), out.size()).ok());
  // Destroying the broker ends the records it still has. The one released above must not be among
  // them, so its key keeps a count of one.
  a->broker.reset();
  EXPECT_EQ(a->registrar->count(key), 1);
}

// A record whose key could not be unregistered may still be read by a lane: its bytes are kept
// for good rather than freed under that key. A withdrawn key lets them go.
TEST_F(CommunicatorExportTest, AnExportWhoseKeyStaysRegisteredKeepsItsBytes) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "unregistration refused" : "unregistered");
    std::unique_ptr<Side> a = side("daemon-a");
    // The key does leave the communicator; only the answer is a failure. The broker has nothing
    // but that answer to go by, so it must treat the key as still registered.
    if (refused) a->registrar->report_failures();
    auto payload = std::make_shared<const std::string>(pattern(4096, 9));
    // Watches the bytes without owning them. The only strong pointer is moved into the export, so
    // whether `watched` expires depends on what the broker keeps.
    std::weak_ptr<const std::string> watched = payload;
    absl::StatusOr<Broker::CommunicatorExport> exported = a->broker->export_staged_slab_for_pull(
        manifest_of({4096}), std::move(payload), kGet, "op-1", kNever, "daemon-b");
    ASSERT_TRUE(exported.ok()) << exported.status();
    // Started just before the release, so the count below covers what is logged from here on and
    // not what the export logged.
    common::memory::testing::LogCapture log;
    ASSERT_TRUE(a->broker->release_batch_payload_ref(exported->batch_payload_ref).ok());
    EXPECT_EQ(a->registrar->count(exported->registration.keys[0]), 1);
    // Replaces the export value with an error, so that nothing held through it could keep the
    // bytes alive and blur the result.
    exported = absl::CancelledError("dropped");
    EXPECT_EQ(log.count("batch_payload_ref.export_memory_kept"), refused ? 1 : 0);
    // With the key withdrawn the last owner is gone and the pointer has expired; with the refusal
    // the bytes must still be there.
    EXPECT_EQ(watched.expired(), !refused);
  }
}

TEST_F(CommunicatorExportTest, SegmentedSourcesAreCombinedAndNeverUnregisteredByTheBroker) {
  std::unique_ptr<Side> a = side("daemon-a");
  std::unique_ptr<Side> b = side("daemon-b");
  // Two bodies its owners registered earlier, in two and one buffers.
  auto first = std::make_shared<const std::string>(pattern(5000, 4));
  auto second = std::make_shared<const std::string>(pattern(3000, 5));
  // Registers a body as consecutive slices, one buffer per cut. For the first body, {2000, 3000}
  // gives buffers at data+0 and data+2000, which together cover its 5000 bytes.
  auto registered = [&](const std::string& body, std::vector<uint64_t> cuts) {
    std::vector<uint64_t> addresses;
    uint64_t at = 0;
    for (uint64_t cut : cuts) {
      addresses.push_back(reinterpret_cast<uint64_t>(body.data()) + at);
      at += cut;
    }
    absl::StatusOr<Registration> r = a->manager->register_buffers(addresses, cuts, -1);
    EXPECT_TRUE(r.ok()) << r.status();
    // On failure an empty registration is returned, so the expectation above reports the cause
    // instead of the test reading a missing value.
    Registration out = r.ok() ? *r : Registration();
    // Set by hand to the same value for both bodies; the combined registration is checked below
    // for carrying it over.
    out.location_kind = 3;
    return out;
  };
  std::vector<Broker::SegmentedCommunicatorSource> sources = {
      {3, registered(*first, {2000, 3000}), first},
      {3, registered(*second, {3000}), second},
  };
  // The owners withdraw their registrations before their bodies go, as a body's export does: the
  // withdrawal waits for a lane of A still sending from them (the consumer may have all the bytes
  // before that send has returned).
  absl::Cleanup withdrawn = [&] {
    // Goes straight to the communicator and past the counting registrar, so the owners'
    // withdrawals do not show up as the broker's. The cleanup is declared after `sources` and the
    // Sides, and therefore runs while they still exist.
    for (const Broker::SegmentedCommunicatorSource& source : sources) {
      for (const std::string& key : source.export_registration->keys) {
        EXPECT_TRUE(a->manager->communicator()->unregister_tensor(key).ok());
      }
    }
  };
  // One entry per body and not per buffer: two entries stand for three registered buffers. The
  // source count is compared with the entries, and each source's bytes with its own entry's
  // length.
  const v2::BatchPayloadManifest manifest = manifest_of({5000, 3000});
  absl::StatusOr<Broker::CommunicatorExport> exported = a->broker->export_segmented_source_for_pull(
      manifest, sources.data(), sources.size(), kGet, "op-1", kNever, "");
  ASSERT_TRUE(exported.ok()) << exported.status();
  // The buffers of all sources are joined in order: two keys from the first body and one from the
  // second, with 5000 + 3000 = 8000 bytes in total.
  EXPECT_EQ(exported->registration.keys.size(), 3u);
  EXPECT_EQ(exported->registration.total_bytes, 8000u);
  EXPECT_EQ(exported->registration.location_kind, 3);
  const v2::BatchPayloadTransport transport = transport_of(*a, *exported, manifest);

  absl::StatusOr<Broker::OpenedBatchTransport> pulled = open(*b, transport);
  ASSERT_TRUE(pulled.ok()) << pulled.status();
  EXPECT_TRUE(*read_all(*pulled->source) == *first + *second);
  absl::StatusOr<Broker::OpenedBatchTransport> own = open(*a, transport);
  ASSERT_TRUE(own.ok()) << own.status();
  EXPECT_TRUE(*read_all(*own->source) == *first + *second);
  // Dropped before the use counts are compared, so that an open source cannot hold a share of the
  // bodies across the comparison.
  own->source.reset();

  // The record going away drops its keep-alives and unregisters nothing.
  const long held = first.use_count();
  ASSERT_TRUE(a->broker->release_batch_payload_ref(exported->batch_payload_ref).ok());
  // Exactly one share goes, the record's keep-alive. The test's own pointer and the copy in
  // `sources` remain.
  EXPECT_EQ(first.use_count(), held - 1);
  // These keys belong to whoever registered the bodies. If the broker withdrew them, the owners'
  // other exports of the same bodies would stop working and the cleanup above would find its keys
  // gone.
  for (const std::string& key : exported->registration.keys) EXPECT_EQ(a->registrar->count(key), 0);

  // The refusals, in order of the checks.
  Registration empty_keys = sources[0].export_registration.value();
  // The bad registrations are copies of good ones with one thing changed. This one keeps its sizes
  // and addresses but has no keys to match them.
  empty_keys.keys.clear();
  Registration zero = sources[1].export_registration.value();
  // The key and the address stay in place, so the registration is complete in form but adds up to
  // no bytes.
  zero.sizes = {0};
  Registration gpu = sources[1].export_registration.value();
  // Only the registration's flag changes; the source's own leading value stays 3. It therefore
  // passes the check for CPU exports, which the gpu_body case fails with a 2, and is refused for
  // mixing device types with the first source.
  gpu.is_gpu = true;
  Registration overflowing = sources[0].export_registration.value();
  // The largest uint64 plus 2 wraps round to 1, so a sum without an overflow check would look like
  // a small, ordinary size.
  overflowing.sizes = {~uint64_t{0}, 2};
  struct Case {
    const char* name;
    std::vector<Broker::SegmentedCommunicatorSource> sources;
    absl::Status status;
  };
  const Case cases[] = {
      {"count", {sources[0]},
       absl::InvalidArgumentError("segmented batch communicator source count mismatch")},
      {"no_registration", {{3, std::nullopt, first}, sources[1]},
       absl::FailedPreconditionError(
           "segmented batch communicator source requires communicator export")},
      {"no_keep_alive", {{3, sources[0].export_registration, nullptr}, sources[1]},
       absl::FailedPreconditionError("segmented batch communicator source requires keepalive")},
      {"gpu_body", {{2, sources[0].export_registration, first}, sources[1]},
       absl::FailedPreconditionError(
           "segmented batch communicator source currently requires CPU exports")},
      {"incomplete", {{3, empty_keys, first}, sources[1]},
       absl::InvalidArgumentError("communicator export registration is incomplete")},
      {"overflowing", {{3, overflowing, first}, sources[1]},
       absl::OutOfRangeError("communicator export registration exceeds uint64 range")},
      {"empty", {sources[0], {3, zero, second}},
       absl::InvalidArgumentError("communicator export registration is empty")},
      {"swapped", {sources[1], sources[0]},
       absl::FailedPreconditionError("segmented batch communicator source length mismatch")},
      {"device_types", {sources[0], {3, gpu, second}},
       absl::FailedPreconditionError(
           "segmented batch communicator source requires one communicator device type")},
  };
  // In the swapped case both sources are valid, but the 3000-byte body meets the 5000-byte entry.
  // The order of the sources must follow the order of the manifest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a->broker
                  ->export_segmented_source_for_pull(manifest, c.sources.data(), c.sources.size(),
                                                     kGet, "op-1", kNever, "")
                  .status(),
              c.status);
  }
}

// A release while a lane of the producer still sends the exported bytes waits for that send: the
// record's key is unregistered and its bytes let go only once the send has ended, and the
// consumer gets every byte.
// The record ended before the export could attach its registration: the keys the broker made are
// withdrawn and the export answers NotFound. Only the region form names a key that would not go.
TEST_F(CommunicatorExportTest, AnExportWhoseRecordEndedFirstWithdrawsItsOwnKeys) {
  std::unique_ptr<Side> a = side("daemon-a");
  // Makes each withdrawal answer an error, which is what brings out the difference in logging
  // between the two forms.
  a->registrar->report_failures();
  // The hook runs once the record exists but before its registration is attached; the lookup with
  // at() relies on the record being there. Releasing the lease at this point ends the record under
  // the export's feet.
  a->broker->set_before_export_attach_for_testing([&](const std::string& transport_id) {
    const uint64_t lease = a->broker->records().with_tables(
        [&](PayloadTransportRecords::Tables& t) { return t.batches.at(transport_id).lease_id; });
    // Done after with_tables has returned, as ending the lease removes the record from those same
    // tables.
    a->leases.release_lease(lease);
  });
  auto payload = std::make_shared<const std::string>(pattern(8192, 8));
  const v2::BatchPayloadManifest manifest = manifest_of({4096, 4096});
  Broker::SegmentedRegionSource segments[2];
  for (int i = 0; i < 2; ++i) {
    Broker::SegmentedRegionSource& s = segments[i];
    // The two segments are the halves of one payload, at offsets 0 and 4096, and both keep it
    // alive.
    s.data_address = reinterpret_cast<uint64_t>(payload->data()) + 4096 * i;
    s.length = 4096;
    s.keep_alive = payload;
  }
  struct Case {
    const char* name;
    // Kept as a callable so that each export runs inside the loop, under its own log capture and
    // between its own two readings of the total.
    std::function<absl::StatusOr<Broker::CommunicatorExport>()> make;
    absl::Status status;
    bool logged;
  };
  const Case cases[] = {
      {"staged_slab",
       [&] {
         return a->broker->export_staged_slab_for_pull(manifest, payload, kGet, "op-1", kNever,
                                                       "daemon-b");
       },
       absl::NotFoundError("batch communicator transport record is missing"), false},
      {"segmented_region_source",
       [&] {
         return a->broker->export_segmented_region_source_for_pull(manifest, segments, 2, kGet,
                                                                   "op-1", kNever, "daemon-b");
       },
       absl::NotFoundError("segmented region source transport record is missing"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::memory::testing::LogCapture log;
    // A failed export hands back no keys to ask about, so the test compares the overall number of
    // unregistrations before and after.
    const int before = a->registrar->total();
    EXPECT_EQ(c.make().status(), c.status);
    const int withdrawn = a->registrar->total() - before;
    // At least one, because how many buffers a form registers is not what is tested here. For the
    // region form the number of log lines must match the number of withdrawals.
    EXPECT_GE(withdrawn, 1);
    EXPECT_EQ(log.count("batch_payload_ref.segmented_region_source_unregister_failed"),
              c.logged ? withdrawn : 0);
    // The failed export must leave no record behind, or the next case would not start from empty
    // tables.
    a->broker->records().with_tables(
        [](PayloadTransportRecords::Tables& t) { EXPECT_TRUE(t.batches.empty()); });
  }
}

// Stops a lane in the middle of a send, starts a release beside it and looks at the state in
// between. The steps depend on each other: the send must be held before the release starts, and
// the release must have begun to retire the key before the checks say anything.
TEST_F(CommunicatorExportTest, AReleaseWaitsForALaneStillSendingTheExport) {
  std::unique_ptr<Side> a = side("daemon-a");
  Broker::Options patient;
  patient.fetch_deadline = absl::InfiniteDuration();  // the held send is no time-out
  std::unique_ptr<Side> b = side("daemon-b", patient);
  auto payload = std::make_shared<const std::string>(pattern(64 << 10, 8));
  // A copy to compare with later, since the payload's only strong pointer is moved into the
  // export.
  const std::string expected = *payload;
  std::weak_ptr<const std::string> watched = payload;
  const v2::BatchPayloadManifest manifest = manifest_of({64 << 10});
  absl::StatusOr<Broker::CommunicatorExport> exported = a->broker->export_staged_slab_for_pull(
      manifest, std::move(payload), kGet, "op-1", kNever, "daemon-b");
  ASSERT_TRUE(exported.ok()) << exported.status();
  const std::string key = exported->registration.keys[0];
  absl::StatusOr<Broker::OpenedBatchTransport> pulled =
      open(*b, transport_of(*a, *exported, manifest));
  ASSERT_TRUE(pulled.ok()) << pulled.status();

  // The first chunk a lane sends is held before its bytes go out.
  using communicator::transport::MTcpTransportChunk;
  using communicator::transport::MTcpTransportTask;
  absl::Notification sending, resume;
  std::atomic<bool> held{false};
  MTcpTransportTask::set_send_hook_for_testing([&](const MTcpTransportChunk&) {
    // exchange returns false to the first caller only, so one chunk is held and later ones pass
    // straight through.
    if (held.exchange(true)) return;
    sending.Notify();
    resume.WaitForNotification();
  });
  // The hook refers to locals of this test, so it has to be taken out before they go. An
  // absl::Notification may be notified once only, hence the test before Notify().
  absl::Cleanup unhook = [&] {
    if (!resume.HasBeenNotified()) resume.Notify();
    MTcpTransportTask::set_send_hook_for_testing(nullptr);
  };
  std::future<absl::StatusOr<std::string>> read =
      std::async(std::launch::async, [&] { return read_all(*pulled->source); });
  // From here on a lane of the producer is inside its send and counts as a reader of the key.
  ASSERT_TRUE(sending.WaitForNotificationWithTimeout(absl::Seconds(60)));

  // On a thread of its own because the release blocks until the held send has ended, and this
  // thread is the one that lets it go on.
  std::future<absl::Status> released = std::async(std::launch::async, [&] {
    return a->broker->release_batch_payload_ref(exported->batch_payload_ref);
  });
  const std::shared_ptr<Manager::Communicator> producer = a->manager->communicator();
  // Waits until the release has reached the key. Without this, the checks below could pass simply
  // because the other thread had not started yet.
  ASSERT_TRUE(common::testing::eventually(
      [&] { return producer->read_gates().retiring(key); }, absl::Seconds(60)));
  EXPECT_EQ(producer->read_gates().inflight(key), 1);  // the held send's read
  EXPECT_FALSE(watched.expired());
  // A wait of zero seconds only polls: timeout means that the release has not returned while the
  // send is held.
  EXPECT_EQ(released.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  resume.Notify();
  absl::StatusOr<std::string> bytes = read.get();
  // The bytes arrive whole although the release began during the read: a read that is already
  // under way is completed.
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  EXPECT_TRUE(*bytes == expected);
  EXPECT_TRUE(released.get().ok());
  EXPECT_FALSE(producer->has_tensor(key));
  // The export value is still in scope, so the bytes go with the record alone and do not wait for
  // the caller to drop its result.
  EXPECT_TRUE(watched.expired());
}

TEST_F(CommunicatorExportTest, RegionSegmentsAreRegisteredByTheBrokerWithOrWithoutStableBacking) {
  std::unique_ptr<Side> a = side("daemon-a");
  std::unique_ptr<Side> b = side("daemon-b");
  auto first = std::make_shared<const std::string>(pattern(4096, 6));
  auto second = std::make_shared<const std::string>(pattern(12288, 7));
  const v2::BatchPayloadManifest manifest = manifest_of({4096, 12288});
  // Describes each body as a backing of its own, with base and size taken from the string and
  // slots of 4096 bytes. `stable` sets the flag and the holder together. No such backing is
  // activated on the manager in this test.
  auto segment = [](const std::shared_ptr<const std::string>& bytes, bool stable) {
    Broker::SegmentedRegionSource s;
    s.data_address = reinterpret_cast<uint64_t>(bytes->data());
    s.length = bytes->size();
    s.host_region.region_kind = Manager::StableLocalBackingDescriptor::kHostShared;
    s.host_region.backing_id = "region-1";
    s.host_region.backing_base_addr = s.data_address;
    s.host_region.backing_bytes = s.length;
    s.host_region.slot_bytes = 4096;
    s.has_stable_backing = stable;
    s.stable_backing_holder = stable ? bytes : nullptr;
    s.keep_alive = bytes;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<Broker::SegmentedRegionSource> segments;
  };
  // Stable-backed views need RDMA; over TCP lanes the registration falls back to plain buffers.
  const Case cases[] = {
      {"plain", {segment(first, false), segment(second, true)}},
      {"stable_backed_falls_back", {segment(first, true), segment(second, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Broker::CommunicatorExport> exported =
        a->broker->export_segmented_region_source_for_pull(
            manifest, c.segments.data(), c.segments.size(), kPut, "op-1", kNever, "daemon-b");
    ASSERT_TRUE(exported.ok()) << exported.status();
    // Both cases end alike: the broker registers the segments itself, one key for each, and so has
    // to unregister them too.
    EXPECT_EQ(exported->registration_ownership, "broker_owned");
    EXPECT_EQ(exported->mr_ownership, "broker_owned");
    EXPECT_TRUE(exported->broker_owned_register);
    EXPECT_EQ(exported->registration.keys.size(), 2u);
    const v2::BatchPayloadTransport transport = transport_of(*a, *exported, manifest);
    // Opened with kPut because the export was made with kPut; the token carries the direction and
    // the other one is refused.
    absl::StatusOr<Broker::OpenedBatchTransport> pulled = open(*b, transport, kPut);
    ASSERT_TRUE(pulled.ok()) << pulled.status();
    EXPECT_TRUE(*read_all(*pulled->source) == *first + *second);
    ASSERT_TRUE(a->broker->release_batch_payload_ref(exported->batch_payload_ref).ok());
    for (const std::string& key : exported->registration.keys) {
      // Once per key and export, in contrast to the segmented sources above, whose keys the broker
      // leaves alone.
      EXPECT_EQ(a->registrar->count(key), 1);
    }
  }

  Broker::SegmentedRegionSource no_address = segment(first, false);
  // Each of these copies breaks one field of a segment that is otherwise valid, and it is put
  // first in its list with a good second segment.
  no_address.data_address = 0;
  Broker::SegmentedRegionSource empty = segment(first, false);
  empty.length = 0;
  Broker::SegmentedRegionSource no_keep_alive = segment(first, false);
  no_keep_alive.keep_alive = nullptr;
  struct Refusal {
    const char* name;
    std::vector<Broker::SegmentedRegionSource> segments;
    absl::Status status;
  };
  const Refusal refusals[] = {
      {"count", {segment(first, false)},
       absl::InvalidArgumentError("segmented region source count mismatch")},
      {"no_address", {no_address, segment(second, false)},
       absl::FailedPreconditionError("segmented region source requires data pointer")},
      {"empty", {empty, segment(second, false)},
       absl::FailedPreconditionError("segmented region source requires non-empty segment")},
      {"no_keep_alive", {no_keep_alive, segment(second, false)},
       absl::FailedPreconditionError("segmented region source requires keepalive")},
      {"swapped", {segment(second, false), segment(first, false)},
       absl::FailedPreconditionError("segmented region source length mismatch")},
  };
  // In the swapped case the 12288-byte segment meets the 4096-byte entry, so it is the length and
  // not a missing field that is refused.
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a->broker
                  ->export_segmented_region_source_for_pull(manifest, c.segments.data(),
                                                            c.segments.size(), kPut, "op-1",
                                                            kNever, "")
                  .status(),
              c.status);
  }
}

TEST_F(CommunicatorExportTest, SegmentsInAStableBackingExportViewsOfIt) {
  // Stable-backed views need RDMA: a communicator over simulated adapters.
  communicator::misc::testing::FakeVerbs::PortSpec port;
  port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // Installed before rdma_manager() runs below, so that the manager finds the simulated adapter
  // when it initialises.
  communicator::misc::testing::FakeVerbs::install().set_devices({{"mlx5_0", {port}}});
  auto config = communicator::engine::testing::loopback_config(2, 4);
  config.set_enable_rdma(true);
  config.mutable_rdma()->set_qp_count(1);
  config.mutable_rdma()->set_outstanding_wr(64);
  auto rdma_manager = [&config] {
    auto m = std::make_shared<Manager>();
    EXPECT_TRUE(m->initialize_with_pools("127.0.0.1", 0, config,
                                         communicator::engine::testing::loopback_pools(
                                             2, 4, 1 << 20, 2))
                    .ok());
    return m;
  };
  std::shared_ptr<Manager> manager = rdma_manager();
  // One host-shared region of 64 KiB slots, holding both bodies.
  constexpr uint64_t kRegion = 1 << 20;
  // 1 MiB in 64 KiB slots makes 16 slots. The region is one allocation shared by both segments,
  // unlike the separate bodies of the test above.
  auto region = std::make_shared<std::string>(pattern(kRegion, 10));
  const uint64_t base = reinterpret_cast<uint64_t>(region->data());
  Manager::StableLocalBackingDescriptor backing;
  backing.region_kind = Manager::StableLocalBackingDescriptor::kHostShared;
  backing.backing_id = "region-1";
  backing.backing_base_addr = base;
  backing.backing_bytes = kRegion;
  backing.slot_bytes = 64 << 10;
  // The backing is activated on the manager before the Side is built on it, so it is there when
  // the export asks for views. The region's shared_ptr is handed over along with the descriptor.
  ASSERT_TRUE(manager->activate_stable_local_backing(backing, region).ok());
  std::unique_ptr<Side> a = side("daemon-a", {}, manager);

  const v2::BatchPayloadManifest manifest = manifest_of({4096, 12288});
  // A separate object that stands for the hold on the backing. Its use count can be followed apart
  // from the region's, which the keep-alives also share.
  auto holder = std::make_shared<const int>(1);
  // The segments used here start at offsets 0 and 65536, the beginnings of slots 0 and 1, and with
  // 4096 and 12288 bytes each stays inside its slot.
  auto segment = [&](uint64_t offset, uint64_t length) {
    Broker::SegmentedRegionSource s;
    s.data_address = base + offset;
    s.length = length;
    s.host_region = backing;
    s.has_stable_backing = true;
    s.stable_backing_holder = holder;
    s.keep_alive = region;
    return s;
  };
  const std::vector<Broker::SegmentedRegionSource> segments = {segment(0, 4096),
                                                               segment(65536, 12288)};
  absl::StatusOr<Broker::CommunicatorExport> exported =
      a->broker->export_segmented_region_source_for_pull(manifest, segments.data(),
                                                         segments.size(), kGet, "op-1", kNever,
                                                         "");
  ASSERT_TRUE(exported.ok()) << exported.status();
  // With an active backing the export names views of memory that is already registered, so nothing
  // is marked as registered by the broker. The other region test gets "broker_owned" from similar
  // segments over TCP.
  EXPECT_EQ(exported->registration_ownership, "stable_backing_view");
  EXPECT_EQ(exported->mr_ownership, "stable_backing");
  EXPECT_FALSE(exported->broker_owned_register);
  ASSERT_EQ(exported->registration.keys.size(), 2u);
  // rfind with position 0 can match only at the start, so this asks whether the key begins with
  // the prefix.
  EXPECT_EQ(exported->registration.keys[0].rfind("stable_backing_view_", 0), 0u);
  EXPECT_EQ(exported->registration.location_kind, 3);

  // The producer reads its record's views in place.
  const std::string expected = region->substr(0, 4096) + region->substr(65536, 12288);
  const v2::BatchPayloadTransport transport = transport_of(*a, *exported, manifest);
  absl::StatusOr<Broker::OpenedBatchTransport> own = open(*a, transport);
  ASSERT_TRUE(own.ok()) << own.status();
  EXPECT_TRUE(*read_all(*own->source) == expected);
  // Released before the holder's use count is taken, so that the drop measured below comes from
  // the record.
  own->source.reset();
  const long held = holder.use_count();
  ASSERT_TRUE(a->broker->release_batch_payload_ref(exported->batch_payload_ref).ok());
  for (const std::string& key : exported->registration.keys) {
    // The view keys are still withdrawn by the broker, once each, although the memory under them
    // belongs to the backing.
    EXPECT_EQ(a->registrar->count(key), 1);
  }
  // Only a drop is required, since the number of shares the record takes is not fixed here. The
  // test's own `holder` and the copies in `segments` remain.
  EXPECT_LT(holder.use_count(), held);
  // The Side and its broker go before the backing is deactivated, so no record can still refer to
  // it. The test's own pointer keeps the manager alive for that last call.
  a.reset();
  EXPECT_TRUE(manager->deactivate_stable_local_backing("region-1").ok());
}

TEST_F(CommunicatorExportTest, TheSweepUnregistersAnExpiredExportOnce) {
  Broker::Options options;
  options.ref_ttl = absl::Seconds(1);
  std::unique_ptr<Side> a = side("daemon-a", options);
  std::unique_ptr<Side> b = side("daemon-b");
  auto payload = std::make_shared<const std::string>(pattern(70000, 8));
  const v2::BatchPayloadManifest manifest = manifest_of({70000});
  absl::StatusOr<Broker::CommunicatorExport> exported =
      a->broker->export_staged_slab_for_pull(manifest, payload, kGet, "op-1", kNever, "");
  ASSERT_TRUE(exported.ok()) << exported.status();
  const v2::BatchPayloadTransport transport = transport_of(*a, *exported, manifest);
  // The consumer's source is a temporary and is gone after this line, so it has no part in the use
  // count taken next.
  ASSERT_TRUE(open(*b, transport).ok());
  const long held = payload.use_count();

  // Moves the clock by exactly the ref_ttl. An export is expired at the very moment its lifetime
  // ends, not only after it.
  advance(absl::Seconds(1));
  a->broker->sweep_expired(now());
  const std::string& key = exported->registration.keys[0];
  EXPECT_EQ(a->registrar->count(key), 1);
  EXPECT_EQ(payload.use_count(), held - 1);
  // The record has already gone, so a second sweep finds nothing, a release of its token still
  // answers OK, and destroying the broker adds nothing. The count stays at one through all three.
  a->broker->sweep_expired(now());
  EXPECT_EQ(a->broker->release_batch_payload_ref(exported->batch_payload_ref), absl::OkStatus());
  a->broker.reset();
  EXPECT_EQ(a->registrar->count(key), 1);
}

TEST_F(CommunicatorExportTest, TheConsumerChecksTheTransportBeforeItReadsAnything) {
  std::unique_ptr<Side> a = side("daemon-a");
  std::unique_ptr<Side> b = side("daemon-b");
  auto payload = std::make_shared<const std::string>(pattern(8, 9));
  // Eight bytes in two entries, 3 and 5, small enough to follow the size checks below by hand.
  const v2::BatchPayloadManifest manifest = manifest_of({3, 5});
  absl::StatusOr<Broker::CommunicatorExport> exported =
      a->broker->export_staged_slab_for_pull(manifest, payload, kGet, "op-1", kNever, "");
  ASSERT_TRUE(exported.ok()) << exported.status();
  const v2::BatchPayloadTransport good = transport_of(*a, *exported, manifest);
  absl::StatusOr<Broker::CommunicatorExport> for_c =
      a->broker->export_staged_slab_for_pull(manifest, payload, kGet, "op-1", kNever, "daemon-c");
  ASSERT_TRUE(for_c.ok());

  // Each bad transport starts as a copy of `good` and differs in what `change` does to it, which
  // keeps the cases independent of each other.
  auto with = [&](std::function<void(v2::BatchPayloadTransport&)> change) {
    v2::BatchPayloadTransport t = good;
    change(t);
    return t;
  };
  // A directory that lists daemon-a without a peer port.
  auto global_store = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  store::components::ActiveWorkerRecord worker;
  worker.daemon_id = "daemon-a";
  worker.worker_id = "w-a";
  worker.node_address = "127.0.0.1";
  worker.grpc_port = 1;
  worker.accepting_new_requests = true;
  global_store->set_listed_workers(std::vector<store::components::ActiveWorkerRecord>{worker});
  WorkerDirectoryCache directory(global_store);

  struct Case {
    const char* name;
    v2::BatchPayloadTransport transport;
    PayloadRefDirection direction;
    absl::Status status;
  };
  const Case cases[] = {
      {"chunk_ref_form", with([](v2::BatchPayloadTransport& t) {
         t.mutable_grpc_chunk_ref()->set_batch_payload_ref("x");
       }),
       kGet, absl::InvalidArgumentError("batch transport communicator_source is required")},
      {"direction", good, kPut,
       absl::FailedPreconditionError("batch_payload_ref direction mismatch")},
      {"another_consumer",
       with([&](v2::BatchPayloadTransport& t) {
         t.mutable_communicator_source()->set_batch_payload_ref(for_c->batch_payload_ref);
         // Cleared so that only the consumer bound inside the token can cause the refusal.
         t.mutable_communicator_source()->clear_consumer_daemon_id();
       }),
       kGet, absl::PermissionDeniedError("batch_payload_ref consumer_daemon_id mismatch")},
      {"digest", with([](v2::BatchPayloadTransport& t) {
         // The lengths stay as they were; only a name differs. The digest in the token thus covers
         // the entries' ids as well as their sizes.
         t.mutable_manifest()->mutable_entries(0)->set_artifact_id("other");
       }),
       kGet, absl::DataLossError("batch transport manifest digest mismatch")},
      {"no_port", with([](v2::BatchPayloadTransport& t) {
         // Port 0 counts as missing, and the directory passed to these cases has no port to offer
         // either, so the open is refused.
         t.mutable_communicator_source()->set_producer_port(0);
       }),
       kGet, absl::InvalidArgumentError("communicator_source producer_port is required")},
      {"total_differs", with([](v2::BatchPayloadTransport& t) {
         // The manifest adds up to 8 while the source now claims 9.
         t.mutable_communicator_source()->set_total_payload_bytes(9);
       }),
       kGet, absl::FailedPreconditionError("communicator_source total_payload_bytes mismatch")},
      {"sizes_do_not_add_up", with([](v2::BatchPayloadTransport& t) {
         // One buffer of 9 bytes against a total that still says 8.
         t.mutable_communicator_source()->clear_buffer_sizes();
         t.mutable_communicator_source()->add_buffer_sizes(9);
       }),
       kGet,
       absl::FailedPreconditionError(
           "communicator_source buffer_sizes do not match total_payload_bytes")},
      // Not cut to its low 16 bits (0, then taken from the directory): refused.
      {"port_above_16_bits", with([](v2::BatchPayloadTransport& t) {
         t.mutable_communicator_source()->set_producer_port(65536);
       }),
       kGet,
       absl::InvalidArgumentError("communicator_source producer_port must be at most 65535")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open(*b, c.transport, c.direction, &directory).status(), c.status);
  }
  // The operation the token names must be the caller's.
  Broker::OpenBatchTransportRequest request;
  // Built by hand because open() fills in "op-1" every time, and these calls need the operation
  // missing and then wrong.
  request.own_daemon_id = "daemon-b";
  EXPECT_EQ(b->broker->open_batch_communicator_source(&directory, now(), good, request).status(),
            absl::InvalidArgumentError("operation_id is required for batch_payload_ref"));
  request.operation_id = "op-2";
  EXPECT_EQ(b->broker->open_batch_communicator_source(&directory, now(), good, request).status(),
            absl::FailedPreconditionError("batch_payload_ref operation_id mismatch"));

  // Sizes 3 and 5 with a total of 8 open; the host and the endpoint missing from the transport
  // come from the directory.
  worker.p2p_port = a->manager->port();
  // The producer is now listed with its real port and a node id. A new cache is built from this
  // listing, so the earlier one without a port cannot be answered from it.
  worker.node_id = "node-daemon-a";
  global_store->set_listed_workers(std::vector<store::components::ActiveWorkerRecord>{worker});
  WorkerDirectoryCache listed(global_store);
  v2::BatchPayloadTransport split = with([](v2::BatchPayloadTransport& t) {
    t.mutable_communicator_source()->clear_producer_host();
    t.mutable_communicator_source()->clear_remote_endpoint_id();
  });
  absl::StatusOr<Broker::OpenedBatchTransport> opened = open(*b, split, kGet, &listed);
  ASSERT_TRUE(opened.ok()) << opened.status();
  EXPECT_TRUE(*read_all(*opened->source) == *payload);

  // What the directory gives is taken only where the transport is silent: a producer listed
  // without an address is no entry at all, so a transport without a host cannot open; one listed
  // without a node id leaves the remote endpoint id empty, and the source still opens on the
  // transport's host and port.
  auto listing = [&](const char* node_address, const char* node_id) {
    store::components::ActiveWorkerRecord w = worker;
    w.node_address = node_address;
    w.node_id = node_id;
    auto store = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
    store->set_listed_workers(std::vector<store::components::ActiveWorkerRecord>{w});
    return std::make_unique<WorkerDirectoryCache>(store);
  };
  std::unique_ptr<WorkerDirectoryCache> unaddressed = listing("", "node-daemon-a");
  // `split` carries no host, so it depends on the directory for one.
  EXPECT_EQ(open(*b, split, kGet, unaddressed.get()).status(),
            absl::NotFoundError("daemon endpoint not found"));
  std::unique_ptr<WorkerDirectoryCache> nodeless = listing("127.0.0.1", "");
  const v2::BatchPayloadTransport no_endpoint = with([](v2::BatchPayloadTransport& t) {
    t.mutable_communicator_source()->clear_remote_endpoint_id();
  });
  absl::StatusOr<Broker::OpenedBatchTransport> endpointless =
      open(*b, no_endpoint, kGet, nodeless.get());
  ASSERT_TRUE(endpointless.ok()) << endpointless.status();
  EXPECT_TRUE(*read_all(*endpointless->source) == *payload);

  // On the producer: a record with neither bytes nor export, and an unmapped exported buffer.
  absl::StatusOr<Broker::IssuedBatchPayloadRef> bare =
      a->broker->issue_batch_payload_ref_record(manifest, nullptr, kGet, "op-1", kNever, "");
  ASSERT_TRUE(bare.ok());
  v2::BatchPayloadTransport bare_transport = with([&](v2::BatchPayloadTransport& t) {
    t.mutable_communicator_source()->set_batch_payload_ref(bare->token);
  });
  EXPECT_EQ(open(*a, bare_transport).status(),
            absl::FailedPreconditionError(
                "batch_payload_ref payload is unavailable for local communicator source"));
  Registration unmapped;
  unmapped.keys = {"k1", "k2"};
  // 3 + 5 still makes 8, so the totals agree and only the null address of the second buffer is
  // left to refuse.
  unmapped.sizes = {3, 5};
  unmapped.addresses = {reinterpret_cast<uint64_t>(payload->data()), 0};
  a->broker->records().with_tables([&](PayloadTransportRecords::Tables& t) {
    // Written straight into the record, since an export that goes through the broker's own checks
    // would not produce such a registration.
    t.batches[bare->claims.transport_id].export_registration = unmapped;
  });
  EXPECT_EQ(open(*a, bare_transport).status(),
            absl::FailedPreconditionError(
                "local communicator export buffer address is unavailable"));
  // Now both addresses are usable and the sizes still add up to 8, so a check of the total would
  // pass; the empty second buffer has to be found by looking at each size.
  unmapped.addresses[1] = unmapped.addresses[0] + 3;
  unmapped.sizes = {8, 0};
  a->broker->records().with_tables([&](PayloadTransportRecords::Tables& t) {
    t.batches[bare->claims.transport_id].export_registration = unmapped;
  });
  EXPECT_EQ(open(*a, bare_transport).status(),
            absl::FailedPreconditionError("local communicator export buffer size must be > 0"));
  // No communicator on the consumer.
  PayloadTransportBroker bare_consumer("daemon-b", &keys_, nullptr, nullptr, {},
                                       [this] { return now(); });
  // Back to the operation the token names, so that the token's checks pass and the missing
  // communicator is what stops the open.
  request.operation_id = "op-1";
  EXPECT_EQ(bare_consumer.open_batch_communicator_source(&listed, now(), good, request).status(),
            absl::FailedPreconditionError("communicator is unavailable for batch transport"));
}

}  // namespace
}  // namespace marrowgate::daemon
