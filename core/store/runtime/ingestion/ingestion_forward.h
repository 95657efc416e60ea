#pragma once

// The engine components and operation records that the store engine, the ingestion runtime and
// the materialization facade name in their interfaces, declared without their definitions: the
// headers stay light and agree on one list.

namespace marrowgate::store {
class IArtifactLoader;
struct StoreEngineOptions;
}  // namespace marrowgate::store

namespace marrowgate::store::loader {
struct ByteRangeMap;
class SeekableSource;
}  // namespace marrowgate::store::loader

namespace marrowgate::store::materialization::runtime::pipeline {
class IngestionPipeline;
}  // namespace marrowgate::store::materialization::runtime::pipeline

namespace marrowgate::store::runtime {
class ReplicaRuntime;
class RuntimeContext;
}  // namespace marrowgate::store::runtime

namespace marrowgate::store::runtime::metadata {
class MetadataGateway;
}  // namespace marrowgate::store::runtime::metadata

namespace marrowgate::store::runtime::ingestion {
struct ArtifactLoweringPlan;
struct ArtifactLoweringResult;
struct MappedReplicaIngestResult;
struct MappedReplicaTarget;
struct ResolvedMappedExecutionPlan;
struct AssemblySealCut;
struct SealAssemblyOutcome;
struct TargetMaterializationResult;
struct TargetStorageSet;
class IngestionRuntime;
class MaterializationFacade;
}  // namespace marrowgate::store::runtime::ingestion
