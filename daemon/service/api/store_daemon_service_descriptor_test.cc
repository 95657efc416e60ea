// The declaration of the daemon API as its descriptor carries it: the file, the 86 methods in
// their fixed order with their messages and streaming kinds, and the wire details of the messages
// that a plain reading of the schema would get wrong (oneofs, reserved numbers and names).
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::v2 {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Any message of the schema leads to its file. Starting from the generated BindingValue class also
// ties the test to the linked code, with no lookup by file name that could come back empty.
const FileDescriptor* daemon_file() { return BindingValue::descriptor()->file(); }

// FindServiceByName gives null for an unknown name, so a renamed service shows up as a null
// pointer; the method test asserts on it before use.
const ServiceDescriptor* daemon_service() {
  return daemon_file()->FindServiceByName("StoreDaemonService");
}

// The method table, in declaration order.
constexpr const char* kMethods[] = {
    "ExecutePlan",
    "MaterializeReplica",
    "MaterializeIntoTarget",
    "MaterializeIntoMappedTarget",
    "CreateBinding",
    "CreateOwnedBinding",
    "PrefetchServingBinding",
    "AcquireBindingValue",
    "RegisterGroupVersionSet",
    "CommitBindingArtifact",
    "BeginBindingUpdate",
    "FreezeBindingCurrentValue",
    "SealBinding",
    "PromoteBindingCurrentValue",
    "StartPromoteBindingCurrentValue",
    "GetBindingPromotionStatus",
    "RefillOwnedBinding",
    "CloseOwnedBinding",
    "ConfirmReplica",
    "UnloadReplica",
    "ClearMem",
    "GetServerConfig",
    "GetWorkerStatus",
    "ListDirectoryWorkers",
    "ListDirectoryInstances",
    "ResolveInstanceExecution",
    "WaitReplicaVerification",
    "GetDetailedStatus",
    "GetLoadedReplicas",
    "LockTransportChunks",
    "UnlockTransportChunks",
    "BeginReplicaFetch",
    "EndReplicaFetch",
    "BeginRegisterArtifact",
    "FeedRegisterArtifactStream",
    "KeepAliveRegisterArtifact",
    "CommitRegisteredArtifact",
    "AbortRegisteredArtifact",
    "RevokeRegisteredArtifact",
    "RegisterRegion",
    "UnregisterRegion",
    "ActivateStableLocalBacking",
    "DeregisterArtifact",
    "StartPublishTargetReplica",
    "PublishTargetReplica",
    "RetirePublishedReplica",
    "BatchExists",
    "BatchGetIntoRegion",
    "BatchPutIfAbsentFromRegion",
    "BatchTouchTtl",
    "HomeBatchExists",
    "HomeBatchGet",
    "HomeBatchPutIfAbsent",
    "HomeBatchTouchTtl",
    "FetchPayloadRefChunk",
    "FetchBatchPayloadRefChunk",
    "RouteAuthorityStage",
    "ImportArtifactFromPath",
    "ImportArtifactFromPathStream",
    "ResolvePublicDiskSource",
    "PromoteMountedSourceArtifact",
    "QueryReplicaStatus",
    "WaitReplicaStatus",
    "ReleaseReplica",
    "CreatePlacementLease",
    "RenewPlacementLease",
    "ReleasePlacementLease",
    "AcquireRetentionHandle",
    "RenewRetentionHandle",
    "ReleaseRetentionHandle",
    "PublishReplicaKey",
    "ResolveKeyMapping",
    "SwapKeyMapping",
    "GetArtifactIndexById",
    "ListArtifactLayouts",
    "EnsureCanonicalLayout",
    "StartAssemblyAttempt",
    "SealAssemblyAttempt",
    "SubmitBindingContribution",
    "SealAssembly",
    "StartSealAssembly",
    "GetOperation",
    "WaitOperation",
    "StartPersistence",
    "QueryPersistenceStatus",
    "WaitPersistenceStatus",
};

// Pins the outline of the schema file. Any top-level message or enum added or removed must be
// followed by a change to the numbers here.
TEST(StoreDaemonDescriptorTest, FileHeaderAndTopLevelCounts) {
  const FileDescriptor* file = daemon_file();
  EXPECT_EQ(file->name(), "marrowgate/daemon/v2/store_daemon.proto");
  EXPECT_EQ(file->package(), "marrowgate.daemon.v2");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // The order counts: dependency(i) is compared with imports[i], and the descriptor lists imports
  // as the schema declares them.
  const std::vector<std::string> imports = {
      "google/protobuf/timestamp.proto",   "marrowgate/common/v1/common.proto",
      "marrowgate/layout/v1/layout.proto", "marrowgate/operation/v1/operation.proto",
      "marrowgate/plan/v1/plan.proto",     "marrowgate/publication/v1/publication.proto"};
  // ASSERT and not EXPECT, because the loop below indexes the vector by the descriptor's count and
  // would run past its end if the schema had gained an import.
  ASSERT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  for (int i = 0; i < file->dependency_count(); ++i) {
    EXPECT_EQ(file->dependency(i)->name(), imports[i]);
  }
  EXPECT_EQ(file->public_dependency_count(), 0);
  EXPECT_EQ(file->weak_dependency_count(), 0);
  FileDescriptorProto proto;
  // A descriptor's options() hands back a default object when none were declared, so absence
  // cannot be read from it. The copied proto keeps presence, and has_options() tells the two cases
  // apart.
  file->CopyTo(&proto);
  EXPECT_FALSE(proto.has_options());

  // These count top-level declarations only; nested messages and enums belong to their parent and
  // do not change them.
  EXPECT_EQ(file->message_type_count(), 270);
  EXPECT_EQ(file->enum_type_count(), 60);
  ASSERT_EQ(file->service_count(), 1);
  // The first and last names fix both ends of the declaration order. Together with the counts they
  // catch a message appended after the last one, even if another was removed to keep the total.
  EXPECT_EQ(file->message_type(0)->name(), "ExecutePlanRequest");
  EXPECT_EQ(file->message_type(file->message_type_count() - 1)->name(),
            "WaitPersistenceStatusResponse");
  EXPECT_EQ(file->enum_type(0)->name(), "PlanExecutionClass");
  EXPECT_EQ(file->enum_type(file->enum_type_count() - 1)->name(), "AssemblyCloseoutKind");
  // PlacementPolicy is declared once although two halves of the schema describe it.
  int placement_policies = 0;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    // The comparison adds 1 for a match and 0 otherwise, so the sum is the number of declarations
    // with that name.
    placement_policies += file->enum_type(i)->name() == "PlacementPolicy";
  }
  EXPECT_EQ(placement_policies, 1);
}

// Walks the service by index and checks name, message types, streaming kind and options of each
// method against kMethods and the naming rule "method name + Request/Response".
TEST(StoreDaemonDescriptorTest, MethodsFollowTheTableInOrder) {
  const ServiceDescriptor* service = daemon_service();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "marrowgate.daemon.v2.StoreDaemonService");
  // kMethods has 86 entries as well. Stopping here on another count keeps the loop from reading
  // beyond the table.
  ASSERT_EQ(service->method_count(), 86);

  // The four methods whose messages break the naming rule.
  struct Irregular {
    const char* method;
    const char* request;
    const char* response;
  };
  // MaterializeIntoMappedTarget shares a response, StartPublishTargetReplica and
  // ImportArtifactFromPathStream share a request, and GetOperation takes both messages from the
  // operation package. A new method that departs from the rule needs a row here.
  const Irregular irregular[] = {
      {"MaterializeIntoMappedTarget", "marrowgate.daemon.v2.MaterializeIntoMappedTargetRequest",
       "marrowgate.daemon.v2.MaterializeIntoTargetResponse"},
      {"StartPublishTargetReplica", "marrowgate.daemon.v2.PublishTargetReplicaRequest",
       "marrowgate.daemon.v2.StartPublishTargetReplicaResponse"},
      {"ImportArtifactFromPathStream", "marrowgate.daemon.v2.ImportArtifactFromPathRequest",
       "marrowgate.daemon.v2.ImportArtifactFromPathStreamEvent"},
      {"GetOperation", "marrowgate.operation.v1.GetOperationRequest",
       "marrowgate.operation.v1.GetOperationResponse"},
  };
  FileDescriptorProto file_proto;
  daemon_file()->CopyTo(&file_proto);
  ASSERT_EQ(file_proto.service_size(), 1);
  EXPECT_FALSE(file_proto.service(0).has_options());

  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* method = service->method(i);
    SCOPED_TRACE(absl::StrCat("index ", i, " ", method->name()));
    // Ends the test at the first mismatch: one inserted method shifts all later ones, and going on
    // would report each of them.
    ASSERT_EQ(method->name(), kMethods[i]);
    std::string request = absl::StrCat("marrowgate.daemon.v2.", method->name(), "Request");
    std::string response = absl::StrCat("marrowgate.daemon.v2.", method->name(), "Response");
    // The names built by the rule are the default; a matching row replaces both, even where only
    // one of them is irregular.
    for (const Irregular& r : irregular) {
      if (method->name() == r.method) {
        request = r.request;
        response = r.response;
      }
    }
    EXPECT_EQ(method->input_type()->full_name(), request);
    EXPECT_EQ(method->output_type()->full_name(), response);
    // Index 34 is FeedRegisterArtifactStream and index 58 on the next line is
    // ImportArtifactFromPathStream. Each streams in one direction only, and all other methods are
    // unary. A method inserted ahead of them moves these numbers.
    EXPECT_EQ(method->client_streaming(), i == 34);
    EXPECT_EQ(method->server_streaming(), i == 58);
    // Every method is declared with an empty options body.
    EXPECT_TRUE(file_proto.service(0).method(i).has_options());
    // Present but zero bytes long: the options body exists and sets nothing. An option added to a
    // method makes the size non-zero and fails here.
    EXPECT_EQ(file_proto.service(0).method(i).options().ByteSizeLong(), 0u);
  }
}

// A field moved into or out of a oneof keeps its number but changes how setting one member clears
// the others, so membership is pinned by field number.
TEST(StoreDaemonDescriptorTest, OneofsGroupTheirFields) {
  struct Case {
    const char* message;
    const char* oneof;
    // Numbers in the order the oneof declares its fields; the comparison is of whole vectors, so
    // order matters as well as content.
    std::vector<int> fields;
  };
  const Case cases[] = {
      {"PrefetchServingBindingRequest", "target", {2, 3}},
      {"BeginRegisterArtifactRequest", "index", {4, 5}},
      {"BeginRegisterArtifactRequest", "plan", {10, 12, 13}},
      {"BeginRegisterArtifactResponse", "handshake", {10, 12, 13}},
      {"FeedRegisterArtifactStreamRequest", "feed", {11, 12, 13}},
      {"StorageEntry", "storage_source", {4, 5, 7}},
      {"RegisterRegionRequest", "region_source", {8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.message, ".", c.oneof));
    const Descriptor* message = daemon_file()->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    const google::protobuf::OneofDescriptor* oneof = message->FindOneofByName(c.oneof);
    ASSERT_NE(oneof, nullptr);
    std::vector<int> fields;
    for (int i = 0; i < oneof->field_count(); ++i) fields.push_back(oneof->field(i)->number());
    EXPECT_EQ(fields, c.fields);
  }
}

// The sealed artifact's descriptor keeps the JSON name `descriptor` under its C++-safe name.
TEST(StoreDaemonDescriptorTest, TheSealedDescriptorKeepsItsJsonName) {
  // The field is found by its number, 2, because its C++ name and its JSON name differ and the
  // number is what the wire uses.
  const Descriptor* message = daemon_file()->FindMessageTypeByName("SealAssemblyResponse");
  ASSERT_NE(message, nullptr);
  const google::protobuf::FieldDescriptor* field = message->FindFieldByNumber(2);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->message_type()->full_name(), "marrowgate.common.v1.ArtifactDescriptor");
  EXPECT_EQ(field->json_name(), "descriptor");
}

// A reserved number or name makes protoc reject its reuse, which would otherwise let old messages
// be read with a new meaning. Both lists must match exactly, so a further reservation in one of
// these messages needs its row updated.
TEST(StoreDaemonDescriptorTest, RetiredNumbersAndNamesStayReserved) {
  struct Case {
    const char* message;
    std::vector<int> numbers;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"CreateBindingRequest", {9}, {"target_publication_token"}},
      {"CreateOwnedBindingRequest", {6}, {"preference"}},
      {"CommitBindingArtifactRequest", {4}, {"target_publication_token"}},
      {"RefillOwnedBindingRequest", {3}, {"preference"}},
      {"CommitRegisteredArtifactResponse", {1005}, {"allow_partial"}},
      {"PublishReplicaKeyRequest", {4}, {"disk_path"}},
      {"ResolveKeyMappingResponse", {2}, {"used_disk_path"}},
      {"StartPersistenceRequest", {3}, {"placement_policy", "persist_to_shared_disk"}},
      // A gap in the numbers that is not reserved.
      {"LoadedReplicaInfo", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Descriptor* message = daemon_file()->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    std::vector<int> numbers;
    for (int i = 0; i < message->reserved_range_count(); ++i) {
      const Descriptor::ReservedRange* range = message->reserved_range(i);
      // For messages the end of a reserved range is exclusive: reserving 9 is stored as start 9
      // and end 10, and the loop adds just 9. A range such as 4 to 6 would add 4, 5 and 6.
      for (int n = range->start; n < range->end; ++n) numbers.push_back(n);
    }
    EXPECT_EQ(numbers, c.numbers);
    std::vector<std::string> names;
    for (int i = 0; i < message->reserved_name_count(); ++i) {
      names.push_back(message->reserved_name(i));
    }
    EXPECT_EQ(names, c.names);
  }
  // Number 7 has no field while 8 does, and the empty row above shows that 7 is not reserved
  // either. The hole is part of the pinned schema.
  EXPECT_EQ(LoadedReplicaInfo::descriptor()->FindFieldByNumber(7), nullptr);
  EXPECT_NE(LoadedReplicaInfo::descriptor()->FindFieldByNumber(8), nullptr);
}

}  // namespace
}  // namespace marrowgate::daemon::v2
