#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/loaders/p2p_loader.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/sources/remote_tensor_reader.h"
#include "core/store/records/device_key.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

// The byte-prefix mode of a MaterializeIntoTarget write: the target is filled front to back, one
// global-store assignment at a time, each assignment's byte range read from the assigned peer's
// exported memory over the communicator and written into the caller's storages.
namespace marrowgate::daemon::progressive_target {

// What the byte-prefix write needs of the store engine. Thread-safe.
class IProgressiveSourceWrites {
 public:
  virtual ~IProgressiveSourceWrites() = default;
  // `sources` read through `map` into `storages` on `device`. Failures after bytes may have
  // reached the storages are DataLoss.
  virtual absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult>
  materialize_mapped_sources_into_target(
      const store::DeviceKey& device, const store::runtime::ingestion::TargetStorageSet& storages,
      std::vector<std::shared_ptr<store::loader::SeekableSource>> sources,
      const store::loader::ByteRangeMap& map, const store::loading::MaterializeHints& hints,
      uint8_t source_kind) = 0;
  // The running communicator's reader; null while none runs.
  virtual std::shared_ptr<store::loader::IRemoteTensorReader> communicator() = 0;
};

// The facts of a call the progressive mode reads beyond its write: eligibility and identities.
struct ProgressiveFacts {
  std::string selection_hash;       // the resolved selection's
  std::string logical_layout_hash;  // the resolved selection's
  uint32_t index_kind = 0;          // TargetLayout.index_kind
  bool names_tensors = false;
  bool has_view_id = false;
  bool needs_view_transform = false;
  std::string group_version_set_id;  // both set: the call joined a group realization
  std::string group_part_id;
  uint64_t budget_ms = 0;  // the call's time budget; 0: none
  std::string daemon_id;
  std::string worker_id;
  std::string node_label;  // the worker identity's node id, else the daemon id
  std::string daemon_session_id;
  std::function<bool()> cancelled;  // empty: never
};

// One call's write as the progressive mode reads it.
struct ProgressiveWrite : ProgressiveFacts {
  std::string artifact_id;
  store::DeviceKey device;
  store::runtime::ingestion::TargetStorageSet storages;
  store::loading::MaterializeHints hints;
};

struct ProgressiveDeps {
  store::components::IGlobalStoreClient* client = nullptr;  // null: the mode never applies
  IProgressiveSourceWrites* writes = nullptr;                // null: the mode never applies
  bool enabled = false;                                      // the progressive switch
  std::function<absl::Time()> now;                           // empty: absl::Now
};

// True when the call's target receives the artifact's canonical bytes in canonical order, the
// artifact is content addressed ("mi2:<multihash>:..."), the selection carries both hashes, the
// switch is on, the client is connected, the engine offers the writes and the call's identities
// are all known.
bool progressive_write_applies(const ProgressiveDeps& deps, const ProgressiveWrite& write);

// The byte-prefix write of an eligible call. nullopt: no progressive source was offered before a
// byte was written, and the caller makes the ordinary write. Every failure after a byte may have
// reached the target is DataLoss.
absl::StatusOr<std::optional<store::runtime::ingestion::TargetMaterializationResult>>
run_progressive_target_write(const ProgressiveDeps& deps, const ProgressiveWrite& write);

// The storage bindings clipped to [start, end) of the target byte sequence, each advanced to its
// clip start, and the segment length end - start as the set's total.
absl::StatusOr<store::runtime::ingestion::TargetStorageSet> build_progressive_target_segments(
    const store::runtime::ingestion::TargetStorageSet& span, uint64_t start, uint64_t end);

// The peer loader's options of one assignment (its source memory, both scoped keys, the budget).
absl::StatusOr<store::P2PLoader::Options> build_progressive_source_options(
    const global_store::v1::ProgressiveSourceAssignment& assignment,
    const store::DeviceKey& target_device, std::string_view node_label, uint64_t budget_ms,
    std::string_view artifact_id, IProgressiveSourceWrites& writes);

// The request fingerprint of one FindProgressiveSource: SHA-256 over the identity's fields, the
// attempt id, the cursor and the attempt counter, each string length-prefixed.
std::string progressive_request_fingerprint(const global_store::v1::ProgressiveCoverageIdentity& id,
                                            std::string_view attempt_id, uint64_t cursor,
                                            uint32_t attempts);

// The 32 raw bytes of the SHA-256 digest of `bytes`.
std::string digest_bytes(std::string_view bytes);
// `value` as 4 bytes, most significant first.
void append_be_u32(std::string& out, uint32_t value);
// Now plus `timeout_ms` in Unix nanoseconds; 0 for a timeout of 0 or less.
uint64_t deadline_after_ms(int64_t timeout_ms, absl::Time now);

}  // namespace marrowgate::daemon::progressive_target
