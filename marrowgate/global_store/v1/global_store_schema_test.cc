// Wire and shape facts of the global store and memory-tier schemas that the global store itself
// relies on: exact bytes of presence, packing and high field numbers, open enumerations, unknown
// fields, and the services with their method paths.

#include <functional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/memory_tier/v1/memory_tier.pb.h"
#include "marrowgate/node_agent/v1/node_agent.pb.h"
#include "marrowgate/rules/deterministic.h"

namespace marrowgate::global_store {
namespace {

namespace v1 = ::marrowgate::global_store::v1;
namespace mt = ::marrowgate::memory_tier::v1;
namespace na = ::marrowgate::node_agent::v1;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Compares the full encoding of small messages with fixed hex, so a changed field number, type or
// presence rule shows up as a byte difference. Most cases set just the fields under test, since
// proto3 leaves unset ones out.
TEST(GlobalStoreWireTest, MessagesSerialiseToTheGoldenBytes) {
  struct Case {
    const char* name;
    std::function<std::string()> serialise;
    const char* hex;
  };
  // To read the hex, split each tag into field number times 8 plus wire type: 0 is a varint, 1 is
  // eight fixed bytes, 2 is length-delimited, 5 is four fixed bytes. For example 0x32 is 50 = 6 *
  // 8 + 2, a length-delimited field 6.
  const Case cases[] = {
      {"shard_id_zero_is_empty", [] { return v1::GetShardHomeLeaseRequest().SerializeAsString(); },
       ""},
      {"shard_ids_packed",
       [] {
         // One record holds both numbers: tag 0a, length 3, then 01 and ac02. 300 needs two varint
         // bytes: its low seven bits are 0x2c, sent as ac with the continuation bit, and the rest
         // is 2.
         v1::BatchGetShardHomeLeasesRequest r;
         r.add_shard_ids(1);
         r.add_shard_ids(300);
         return r.SerializeAsString();
       },
       "0a0301ac02"},
      {"no_shard_ids", [] { return v1::BatchGetShardHomeLeasesRequest().SerializeAsString(); }, ""},
      {"lease_shard_only",
       [] {
         v1::ShardHomeLease r;
         r.set_shard_id(5);
         return r.SerializeAsString();
       },
       "0805"},
      {"heartbeat_optional_zero_flags_and_empty_daemon_id",
       [] {
         // Fields 9 and 10 track presence, so an empty id and zero flags are still written as 4a00
         // and 5000. A reader can tell "set to nothing" from "not sent".
         v1::WorkerHeartbeatRequest r;
         r.set_daemon_id("");
         r.set_capability_flags(0);
         return r.SerializeAsString();
       },
       "4a005000"},
      {"heartbeat_negative_sync_is_ten_byte_varint",
       [] {
         // A negative varint is sign-extended to 64 bits. At seven bits a byte that takes ten
         // bytes: nine ff and a final 01 for the top bit.
         v1::WorkerHeartbeatRequest r;
         r.set_last_successful_sync(-1);
         return r.SerializeAsString();
       },
       "38ffffffffffffffffff01"},
      {"heartbeat_ids_one_record_each",
       [] {
         // Strings cannot be packed, so each id repeats the tag 32 with its own length.
         v1::WorkerHeartbeatRequest r;
         r.add_registered_artifact_ids("a");
         r.add_registered_artifact_ids("b");
         return r.SerializeAsString();
       },
       "320161320162"},
      {"register_worker_false_and_empty_not_written",
       [] {
         // These two fields have no presence: false and "" equal the defaults and vanish from the
         // wire, so a reader cannot tell whether they were set.
         v1::RegisterWorkerRequest r;
         r.set_is_recovery_registration(false);
         r.set_previous_worker_id("");
         return r.SerializeAsString();
       },
       ""},
      {"instance_optional_empty_worker_id",
       [] {
         v1::RegisterInstanceRequest r;
         r.set_worker_id("");
         return r.SerializeAsString();
       },
       "2200"},
      {"labels_sorted_when_deterministic",
       [] {
         // The keys go in as b, then a, and must come out as a, then b. Plain serialisation
         // promises no order for map entries, hence the deterministic helper. Each entry is a
         // small message with the key in field 1 and the value in field 2.
         v1::RegisterInstanceRequest r;
         (*r.mutable_labels())["b"] = "2";
         (*r.mutable_labels())["a"] = "1";
         return *rules::serialize_deterministically(r);
       },
       "32060a0161120131"
       "32060a0162120132"},
      {"include_replicas_wrapper_present_false",
       [] {
         // The wrapper is a message, so its presence is recorded even though the false inside it
         // is a default and takes no bytes. What remains is tag 12 with length 0, distinct from an
         // absent wrapper.
         v1::GetArtifactInfoByIdRequest r;
         r.mutable_include_replicas()->set_value(false);
         return r.SerializeAsString();
       },
       "1200"},
      {"view_upsert_present_empty",
       [] {
         // Calling the mutable accessor is enough to make a message field present; nothing inside
         // it has to be set.
         v1::UpdateArtifactViewStateRequest r;
         r.mutable_view();
         return r.SerializeAsString();
       },
       "1200"},
      {"leaf_idxs_packed_field_6",
       [] {
         v1::GetArtifactInfoByIdRequest r;
         r.add_leaf_idxs(1);
         r.add_leaf_idxs(2);
         return r.SerializeAsString();
       },
       "32020102"},
      {"empty_ranges_keep_their_count",
       [] {
         // Each empty element still writes its tag and a zero length, so two elements give 1200
         // twice and the reader gets a count of two.
         v1::PartialCoverageDetail r;
         r.add_missing_ranges();
         r.add_missing_ranges();
         return r.SerializeAsString();
       },
       "12001200"},
      {"slot_occupancy_three_fields_in_order",
       [] {
         // The setters run in the reverse of field order, yet the output follows the field
         // numbers: 1, 2, then 13 (0x6a = 13 * 8 + 2).
         v1::AssemblySlotOccupancy r;
         r.set_state("s");
         r.set_slot_id("b");
         r.set_attempt_id("a");
         return r.SerializeAsString();
       },
       "0a0161120162"
       "6a0173"},
      {"attempt_key_set_empty",
       [] {
         // The two keys share a oneof, so setting the second clears the first: "x" is absent from
         // the result. The empty string that replaces it is still written, because a oneof records
         // which member is set.
         v1::GetAssemblyAttemptRequest r;
         r.set_attempt_id("x");
         r.set_workspace_assembly_id("");
         return r.SerializeAsString();
       },
       "1200"},
      {"upsert_key_mapping_ttl_is_field_6",
       [] {
         v1::UpsertKeyMappingRequest r;
         r.mutable_ttl()->set_seconds(1);
         return r.SerializeAsString();
       },
       "32020801"},
      {"resolve_generation_is_field_6",
       [] {
         v1::ResolveKeyMappingResponse r;
         r.set_generation(1);
         return r.SerializeAsString();
       },
       "3001"},
      {"swap_expected_generation_present_zero",
       [] {
         // Zero is written here because the field has presence; without it, an expected generation
         // of 0 would look the same as no expectation at all.
         v1::SwapKeyMappingRequest r;
         r.set_expected_generation(0);
         return r.SerializeAsString();
       },
       "2000"},
      {"key_generation_present_zero",
       [] {
         v1::RegisterGroupVersionSetRequest r;
         r.set_key_generation(0);
         return r.SerializeAsString();
       },
       "2800"},
      {"expected_generation_present_zero",
       [] {
         v1::KeyVersionReference r;
         r.set_expected_generation(0);
         return r.SerializeAsString();
       },
       "2000"},
      {"version_reference_empty_set_member",
       [] {
         v1::VersionReference r;
         r.mutable_explicit_version_set();
         return r.SerializeAsString();
       },
       "1200"},
      {"publish_authority_empty_lease_id",
       [] {
         v1::GroupPublishAuthority r;
         r.set_operation_lease_id("");
         return r.SerializeAsString();
       },
       "0a00"},
      {"publish_authority_empty_token",
       [] {
         v1::GroupPublishAuthority r;
         r.set_capability_token("");
         return r.SerializeAsString();
       },
       "1200"},
      {"group_realization_two_byte_tags",
       [] {
         // A one-byte tag reaches field 15 at most, because 15 * 8 + 7 = 127 fills its seven bits.
         // Field 16 with wire type 2 gives 130, sent as 82 01; fields 17 to 19 follow as 8a01,
         // 9001 and 9a01.
         v1::GetGroupRealizationResponse r;
         r.set_failure_code("c");
         r.set_failure_detail("d");
         r.set_deadline_unix_nanos(1);
         r.set_publish_authority_mode("m");
         return r.SerializeAsString();
       },
       "820101638a010164900101"
       "9a01016d"},
      {"progressive_report_field_16",
       [] {
         v1::ReportProgressiveCoverageRequest r;
         r.set_materialization_attempt_id("a");
         return r.SerializeAsString();
       },
       "82010161"},
      {"wait_timeout_1500ms",
       [] {
         // 1.5 s is split into whole seconds and nanoseconds. The inner message takes eight bytes:
         // 0801 for one second and 10 80cab5ee01 for 500000000.
         v1::RequestReplicaTransportRequest r;
         r.mutable_wait_timeout_dur()->set_seconds(1);
         r.mutable_wait_timeout_dur()->set_nanos(500000000);
         return r.SerializeAsString();
       },
       "1a0808011080cab5ee01"},
      {"node_load_ratio_negative_zero_is_sent",
       [] {
         // Whether a float without presence is sent depends on its bit pattern, not on comparison
         // with zero. Negative zero has the sign bit set, so it is written, little-endian, as
         // 00000080; the positive zero of the next case has no bits set and is left out.
         v1::ChunkLocation r;
         r.set_node_load_ratio(-0.0f);
         return r.SerializeAsString();
       },
       "3500000080"},
      {"node_load_ratio_positive_zero_is_not_sent",
       [] {
         v1::ChunkLocation r;
         r.set_node_load_ratio(0.0f);
         return r.SerializeAsString();
       },
       ""},
      {"list_replicas_pagination_field_100",
       [] {
         // Field 100 also needs a two-byte tag: 100 * 8 + 2 = 802, which is 6 * 128 + 34 and so is
         // sent as a2 06.
         v1::ListReplicasV2Request r;
         r.mutable_pagination();
         return r.SerializeAsString();
       },
       "a20600"},
      {"list_replicas_optional_filters_present_empty",
       [] {
         // memory_type is field 3 and artifact_id field 5, so the enum comes first on the wire
         // although it is set last. Both have presence, and even the zero enum value is kept.
         v1::ListReplicasV2Request r;
         r.set_artifact_id("");
         r.set_memory_type(common::v1::MEMORY_TYPE_UNSPECIFIED);
         return r.SerializeAsString();
       },
       "18002a00"},
      {"shard_status_progress_double",
       [] {
         // As with the float above, the sign bit alone makes a double count as non-zero; it lands
         // in the last of the eight little-endian bytes.
         v1::PersistenceShardStatus r;
         r.set_progress(-0.0);
         return r.SerializeAsString();
       },
       "210000000000000080"},
      {"report_progress_double",
       [] {
         v1::ReportPersistenceStatusRequest r;
         r.set_progress(-0.0);
         return r.SerializeAsString();
       },
       "290000000000000080"},
      {"outstanding_lease_states_packed",
       [] {
         // Enums pack like integers: one record of field 2, length 3, with the values 1, 2 and 3.
         mt::ListOutstandingLeasesRequest r;
         r.add_states(mt::LEASE_STATE_PENDING);
         r.add_states(mt::LEASE_STATE_ACTIVE);
         r.add_states(mt::LEASE_STATE_REVOKING);
         return r.SerializeAsString();
       },
       "1203010203"},
  };
  // The trace puts the case name into a failure message, which would otherwise show just two hex
  // strings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(absl::BytesToHexString(c.serialise()), c.hex);
  }
}

// Covers the reading side with hand-written wire bytes. The byte strings carry explicit lengths or
// are decoded from hex, so their content does not depend on where a C string would end.
TEST(GlobalStoreWireTest, ReadersKeepPresenceOpenEnumsAndUnknownFields) {
  // An absent status is STATUS_UNSPECIFIED, not success; an unnamed one is kept as its number.
  v1::WorkerHeartbeatResponse heartbeat;
  ASSERT_TRUE(heartbeat.ParseFromString(""));
  EXPECT_EQ(heartbeat.status(), v1::STATUS_UNSPECIFIED);
  // ParseFromString clears the message first, so nothing from the previous parse carries over. 08
  // 09 is field 1 with the value 9, which the enum does not name.
  ASSERT_TRUE(heartbeat.ParseFromString(std::string("\x08\x09", 2)));
  EXPECT_EQ(static_cast<int>(heartbeat.status()), 9);
  EXPECT_FALSE(v1::Status_IsValid(9));
  EXPECT_EQ(heartbeat.SerializeAsString(), std::string("\x08\x09", 2));

  // A message field read back unset keeps its presence test false.
  v1::ShardHomeLease lease;
  ASSERT_TRUE(lease.ParseFromString(std::string("\x08\x05", 2)));
  EXPECT_EQ(lease.shard_id(), 5u);
  EXPECT_FALSE(lease.has_expires_at());

  // Undeclared fields survive a parse and a new serialisation, after the declared ones.
  const std::string route_wire("\x08\x01\x38\x07", 4);  // shard_id 1, field 7 = 7
  v1::ShardHomeRoute route;
  ASSERT_TRUE(route.ParseFromString(route_wire));
  EXPECT_EQ(route.SerializeAsString(), route_wire);
  v1::GetArtifactInfoByIdRequest info;
  // Field 5 is not declared in this message. It is kept as an unknown field and moves behind
  // artifact_id when written again, so a round trip preserves the content but not the byte order.
  ASSERT_TRUE(info.ParseFromString(std::string("\x28\x01\x0a\x01\x61", 5)));  // field 5 first
  EXPECT_EQ(info.artifact_id(), "a");
  EXPECT_EQ(info.SerializeAsString(), std::string("\x0a\x01\x61\x28\x01", 5));

  // A label key twice keeps the last value; a singular field twice keeps the last value.
  v1::RegisterInstanceRequest instance;
  // Both entries have the key k (0x6b), first with the value "1", then "2".
  ASSERT_TRUE(
      instance.ParseFromString(absl::HexStringToBytes("32060a016b120131"
                                                      "32060a016b120132")));
  EXPECT_EQ(instance.labels().at("k"), "2");

  // Packed and unpacked repeated scalars are both accepted.
  v1::QueryChunkLocationsRequest chunks;
  // 1001 is a single unpacked element, and 12020203 a packed record with two more. Both forms add
  // to the same field 2, which gives three elements.
  ASSERT_TRUE(
      chunks.ParseFromString(absl::HexStringToBytes("1001"
                                                    "12020203")));
  EXPECT_EQ(chunks.chunk_indices_size(), 3);

  // A oneof keeps the last member on the wire.
  v1::VersionReference reference;
  // Field 2 arrives first and field 3 second, both empty. Parsing the second member clears the
  // first, so exactly one is left set.
  ASSERT_TRUE(
      reference.ParseFromString(absl::HexStringToBytes("1200"
                                                       "1a00")));
  EXPECT_TRUE(reference.has_key_reference());
  EXPECT_FALSE(reference.has_explicit_version_set());

  // Strings must be UTF-8; bytes need not be.
  v1::ShardHomeLease bad_lease;
  // The byte ff can never occur in UTF-8, and proto3 refuses the whole message when a string field
  // holds it. The same byte in a bytes field parses.
  EXPECT_FALSE(bad_lease.ParseFromString(std::string("\x12\x01\xff", 3)));
  v1::LeafWrite leaf;
  EXPECT_TRUE(leaf.ParseFromString(std::string("\x1a\x01\xff", 3)));
}

// Counts the message itself plus everything nested in it at any depth. A map field adds one, since
// protobuf represents its entries as a generated nested message type.
int count_messages(const Descriptor* message) {
  int n = 1;
  for (int i = 0; i < message->nested_type_count(); ++i)
    n += count_messages(message->nested_type(i));
  return n;
}

TEST(GlobalStoreSchemaTest, FileHoldsEveryMessageEnumAndService) {
  const FileDescriptor* file = v1::ShardHomeLease::descriptor()->file();
  EXPECT_EQ(file->name(), "marrowgate/global_store/v1/global_store.proto");
  EXPECT_EQ(file->package(), "marrowgate.global_store.v1");
  EXPECT_EQ(file->message_type_count(), 192);
  int messages = 0;
  int nested_enums = 0;
  int with_status = 0;
  // Goes over the top-level messages; count_messages adds the nested ones, which is why 192
  // top-level messages become 196 in all.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    messages += count_messages(message);
    nested_enums += message->enum_type_count();
    const FieldDescriptor* first = message->FindFieldByNumber(1);
    // The null test must come first, as a message need not have a field 1. enum_type() is null for
    // a field that is not an enum, and comparing descriptor pointers is enough because each type
    // has one descriptor in the generated pool.
    if (first != nullptr && first->name() == "status" &&
        first->enum_type() == v1::Status_descriptor()) {
      ++with_status;
    }
  }
  EXPECT_EQ(messages, 196);
  EXPECT_EQ(file->enum_type_count(), 21);
  EXPECT_EQ(nested_enums, 1);
  EXPECT_EQ(with_status, 63);

  const Descriptor* upsert = v1::UpsertKeyMappingRequest::descriptor();
  // Stops the test unless there is exactly one range, so reading range 0 below stays in bounds.
  // Reserving the number and the name makes protoc refuse a field that would use either.
  ASSERT_EQ(upsert->reserved_range_count(), 1);
  EXPECT_EQ(upsert->reserved_range(0)->start, 5);
  EXPECT_TRUE(upsert->IsReservedName("disk_path"));
  EXPECT_TRUE(v1::ResolveKeyMappingResponse::descriptor()->IsReservedName("disk_path"));
  EXPECT_EQ(v1::GetArtifactInfoByIdRequest::descriptor()->reserved_range_count(), 0);

  // The artifact descriptor fields keep the JSON name `descriptor` under their C++-safe name.
  for (const Descriptor* message : {v1::GetArtifactInfoByIdResponse::descriptor(),
                                    v1::UpsertArtifactMetadataRequest::descriptor(),
                                    v1::RegisterReplicaRequest::descriptor()}) {
    SCOPED_TRACE(message->name());
    const FieldDescriptor* field = message->FindFieldByName("artifact_descriptor");
    // Ends the test on a missing field, because the next line dereferences the pointer.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->json_name(), "descriptor");
  }

  const FileDescriptor* tier = mt::MemoryTierStatus::descriptor()->file();
  EXPECT_EQ(tier->message_type_count(), 15);
  EXPECT_EQ(tier->enum_type_count(), 3);
  // The memory-tier schema imports no other proto file, so adding an import fails here.
  EXPECT_EQ(tier->dependency_count(), 0);

  const FileDescriptor* agent = na::ExecutePlanRequest::descriptor()->file();
  EXPECT_EQ(agent->message_type_count(), 15);
  EXPECT_EQ(agent->enum_type_count(), 1);
}

// Pins the service names, the number and order of their calls, and selected method paths. Indices
// follow declaration order, so inserting a call in the middle shifts the later ones and fails here
// even if no path has changed.
TEST(GlobalStoreSchemaTest, ServicesHaveTheirCallsInOrderUnderTheirPaths) {
  struct Case {
    const char* service;
    int calls;
    std::vector<std::pair<int, std::string>> paths;  // index in declaration order, path
  };
  const Case cases[] = {
      {"marrowgate.global_store.v1.ClusterRuntimeService",
       33,
       {{0, "/marrowgate.global_store.v1.ClusterRuntimeService/RegisterWorker"},
        {15, "/marrowgate.global_store.v1.ClusterRuntimeService/ListReplicasV2"},
        {29, "/marrowgate.global_store.v1.ClusterRuntimeService/BatchKeepaliveShardHomeLeases"},
        {32, "/marrowgate.global_store.v1.ClusterRuntimeService/BatchGetShardHomeLeases"}}},
      {"marrowgate.global_store.v1.ArtifactCatalogService",
       18,
       {{3, "/marrowgate.global_store.v1.ArtifactCatalogService/GetArtifactIndex"},
        {4, "/marrowgate.global_store.v1.ArtifactCatalogService/GetArtifactIndexById"},
        {17, "/marrowgate.global_store.v1.ArtifactCatalogService/GetGroupRealization"}}},
      {"marrowgate.global_store.v1.AssemblyViewService",
       19,
       {{0, "/marrowgate.global_store.v1.AssemblyViewService/GetArtifactInfoById"},
        {18, "/marrowgate.global_store.v1.AssemblyViewService/ListArtifactLayouts"}}},
      {"marrowgate.global_store.v1.WorkflowOrchestrationService",
       7,
       {{0, "/marrowgate.global_store.v1.WorkflowOrchestrationService/AcquireOperationLease"},
        {6, "/marrowgate.global_store.v1.WorkflowOrchestrationService/ReportPersistenceStatus"}}},
      {"marrowgate.global_store.v1.ClusterAdminService",
       2,
       {{0, "/marrowgate.global_store.v1.ClusterAdminService/HealthCheck"},
        {1, "/marrowgate.global_store.v1.ClusterAdminService/GetServerInfo"}}},
      {"marrowgate.memory_tier.v1.MemoryTierService",
       6,
       {{0, "/marrowgate.memory_tier.v1.MemoryTierService/PublishMemoryTierStatus"},
        {5, "/marrowgate.memory_tier.v1.MemoryTierService/ListMemoryTierStatuses"}}},
      {"marrowgate.node_agent.v1.NodeAgentService",
       2,
       {{0, "/marrowgate.node_agent.v1.NodeAgentService/ExecutePlan"},
        {1, "/marrowgate.node_agent.v1.NodeAgentService/GetAgentInfo"}}},
  };
  int global_store_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    const google::protobuf::ServiceDescriptor* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(c.service);
    // These two checks are assertions because the code below uses the pointer and indexes into the
    // methods; the highest index listed for a service is one less than its call count.
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->method_count(), c.calls);
    // Adds up the calls of the services declared in the global store's own file; the memory-tier
    // and node-agent services are left out. The sum is 33 + 18 + 19 + 7 + 2 = 79.
    if (service->file() == v1::ShardHomeLease::descriptor()->file()) global_store_calls += c.calls;
    for (const auto& [index, path] : c.paths) {
      const google::protobuf::MethodDescriptor* method = service->method(index);
      // Builds the gRPC method path, a slash, the full service name, a slash and the method name,
      // from the descriptors.
      EXPECT_EQ(absl::StrCat("/", service->full_name(), "/", method->name()), path);
    }
    // Every call is unary and takes its own Request and returns its own Response, except the
    // operation calls that use the shared operation messages.
    for (int i = 0; i < service->method_count(); ++i) {
      const google::protobuf::MethodDescriptor* method = service->method(i);
      SCOPED_TRACE(method->name());
      EXPECT_FALSE(method->client_streaming() || method->server_streaming());
      // name() leaves out the package, so a shared message from another package passes as long as
      // its short name matches the call.
      EXPECT_EQ(method->input_type()->name(), method->name() + "Request");
      EXPECT_EQ(method->output_type()->name(), method->name() + "Response");
    }
  }
  EXPECT_EQ(global_store_calls, 79);
  EXPECT_EQ(v1::ShardHomeLease::descriptor()->file()->service_count(), 5);

  const google::protobuf::ServiceDescriptor* workflow =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          "marrowgate.global_store.v1.WorkflowOrchestrationService");
  // The full names show what the short-name check cannot: call 0 takes its request from the
  // operation package, call 5 from the global store's own. The loop has already checked that this
  // service exists and has seven calls, so the pointer and both indices are valid.
  EXPECT_EQ(workflow->method(0)->input_type()->full_name(),
            "marrowgate.operation.v1.AcquireOperationLeaseRequest");
  EXPECT_EQ(workflow->method(5)->input_type()->full_name(),
            "marrowgate.global_store.v1.PlanPlacementRequest");
}

}  // namespace
}  // namespace marrowgate::global_store
