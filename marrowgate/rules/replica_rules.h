#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "marrowgate/common/v1/common.pb.h"

// Rules of replica records as workers report them and receivers read them.
namespace marrowgate::rules {

// The transport description a worker reports for one replica: keys and sizes only for an
// exportable or draining replica whose lists have equal length, no zero size, and (when
// `memory_size` is known) sizes that add up to it without overflow; anything else is reported as
// presence only with empty lists. The generation and verification document are kept.
common::v1::ReplicaTransportMetadata reportable_transport(
    const common::v1::ReplicaTransportMetadata& metadata, std::optional<uint64_t> memory_size);

// Where a received replica record lives on its holder, when it names a local replica at all.
struct LocalReplicaLocation {
  bool on_gpu = false;
  uint32_t device_id = 0;  // meaningful on_gpu only
  std::string view_id;     // empty for the canonical layout
};

// Host memory and GPU records name a local replica (the view from a VIEW byte space, else the
// canonical layout); every other memory type names none.
std::optional<LocalReplicaLocation> local_replica_location(const common::v1::MemoryInfo& info);

}  // namespace marrowgate::rules
