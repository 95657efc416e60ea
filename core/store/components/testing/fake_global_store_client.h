#pragma once

#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/testing/fake_artifact_catalog_client.h"
#include "core/store/components/testing/fake_assembly_view_client.h"
#include "core/store/components/testing/fake_cluster_runtime_client.h"
#include "core/store/components/testing/fake_global_store_core.h"
#include "core/store/components/testing/fake_key_mapping_client.h"
#include "core/store/components/testing/fake_memory_tier_client.h"

namespace marrowgate::store::components::testing {

// An in-memory global store client for tests of its users: the fakes of the five services over
// one shared core, so that one connection, one record of calls, one pending failure, one clock
// and one id counter serve them all (see FakeGlobalStoreCore). Thread-safe.
class FakeGlobalStoreClient final : public IGlobalStoreClient,
                                    public FakeClusterRuntimeClient,
                                    public FakeArtifactCatalogClient,
                                    public FakeAssemblyViewClient,
                                    public FakeMemoryTierClient,
                                    public FakeKeyMappingClient {
 public:
  FakeGlobalStoreClient();
  ~FakeGlobalStoreClient() override;
};

}  // namespace marrowgate::store::components::testing
