#pragma once

// The generated stubs of the services GlobalStoreClient calls. Include it only where a stub is
// called: a generated gRPC header costs each translation unit that includes it seconds.

#include <memory>

#include "core/store/components/global_store_client.h"
#include "marrowgate/global_store/v1/global_store.grpc.pb.h"
#include "marrowgate/memory_tier/v1/memory_tier.grpc.pb.h"

namespace marrowgate::store::components {

struct GlobalStoreClient::Stubs {
  std::unique_ptr<global_store::v1::ClusterRuntimeService::Stub> runtime;
  std::unique_ptr<global_store::v1::ArtifactCatalogService::Stub> catalog;
  std::unique_ptr<global_store::v1::AssemblyViewService::Stub> assembly;
  std::unique_ptr<global_store::v1::WorkflowOrchestrationService::Stub> workflow;
  std::unique_ptr<global_store::v1::ClusterAdminService::Stub> admin;
  std::unique_ptr<memory_tier::v1::MemoryTierService::Stub> memory_tier;
};

}  // namespace marrowgate::store::components
