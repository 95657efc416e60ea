#pragma once

#include "core/store/components/artifact_catalog_client.h"
#include "core/store/components/assembly_view_client.h"
#include "core/store/components/cluster_runtime_client.h"
#include "core/store/components/global_store_connection.h"
#include "core/store/components/key_mapping_client.h"
#include "core/store/components/memory_tier_client.h"

namespace marrowgate::store::components {

// Everything the daemon asks of the global store and of the memory-tier service beside it, over
// one connection. Every remote operation is a blocking call bounded by its time budget and may run
// on any thread, also concurrently. Failures come back as absl::Status with the gRPC code kept (a
// transaction conflict becomes ABORTED); refusals that the store reports in a response are mapped
// per operation.
//
// The client is built and passed around as this union; a component that uses one service only
// may take that service's interface instead (each has an in-memory fake of its own in testing/).
class IGlobalStoreClient : public virtual IClusterRuntimeClient,
                           public virtual IArtifactCatalogClient,
                           public virtual IAssemblyViewClient,
                           public virtual IMemoryTierClient,
                           public virtual IKeyMappingClient {
 public:
  ~IGlobalStoreClient() override = default;
};

}  // namespace marrowgate::store::components
