// Wire facts of the shared messages that peers and stored records depend on.
#include <string>

#include "core/common/hex.h"
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/layout/v1/layout.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "marrowgate/plan/v1/plan.pb.h"
#include "marrowgate/publication/v1/publication.pb.h"
#include "marrowgate/rules/deterministic.h"

namespace marrowgate::rules {
namespace {

using common::v1::ArtifactSelection;

// Serializes through the shared deterministic routine, so the byte strings expected below pin that
// routine's output. A failed serialization is recorded with EXPECT and gives an empty string, so
// the caller carries on. The test still fails even where an empty result is what the caller
// expects.
std::string bytes_of(const google::protobuf::MessageLite& message) {
  absl::StatusOr<std::string> out = serialize_deterministically(message);
  EXPECT_TRUE(out.ok()) << out.status();
  return out.ok() ? *out : std::string();
}

// Lower-case digits, so expected literals must be written in lower case too.
std::string hex(const std::string& bytes) { return common::to_lower_hex(bytes); }

// A tag is the varint of (number << 3 | wire type), and one byte holds numbers up to 15. Field 16
// with wire type 2 gives 130, written 82 01.
TEST(WireFormatTest, HighFieldNumbersUseTwoByteTags) {
  common::v1::MemoryInfo info;
  // Calling the mutable accessor is enough to mark a submessage present. With nothing set inside,
  // it is written as its tag and a zero length.
  info.mutable_byte_space();
  info.mutable_transport();
  info.set_replica_id("r");
  // 16 byte_space, 17 transport (both empty messages), 18 replica_id.
  EXPECT_EQ(hex(bytes_of(info)),
            "820100"
            "8a0100"
            "92010172");
}

TEST(WireFormatTest, RepeatedNumbersArePackedAndUnpackedFormParses) {
  common::v1::ReplicaTransportMetadata metadata;
  metadata.add_buffer_sizes(1);
  metadata.add_buffer_sizes(300);
  // Tag 22 is field 4, length-delimited, with three payload bytes: 01 for 1 and ac 02 for 300,
  // whose low seven bits come first.
  EXPECT_EQ(hex(bytes_of(metadata)), "220301ac02");

  // The same field with tag 20 (field 4, varint) repeated before each number. A parser must accept
  // both forms, whichever one the writer uses.
  common::v1::ReplicaTransportMetadata parsed;
  ASSERT_TRUE(parsed.ParseFromString(std::string("\x20\x01\x20\xac\x02", 5)));
  EXPECT_THAT(parsed.buffer_sizes(), testing::ElementsAre(1, 300));
}

TEST(WireFormatTest, ExplicitPresenceWritesZeroValuesAndSurvivesParsing) {
  common::v1::Pagination zero_size;
  zero_size.set_page_size(0);
  common::v1::Pagination empty_token;
  empty_token.set_page_token("");
  common::v1::PageInfo zero_info;
  zero_info.set_next_page_token("");
  zero_info.set_total_size(0);
  operation::v1::OperationStatus empty_error;
  // No field of the error is set; its presence alone must reach the wire, as 2a 00.
  empty_error.mutable_error();
  plan::v1::CallContext zero_deadline;
  zero_deadline.set_deadline_ms(0);
  operation::v1::PrefetchRetentionPolicy zero_expiry;
  zero_expiry.set_expire_if_unacquired_after_ms(0);

  // The messages are borrowed: they are locals of this test or static default instances, and both
  // outlive the loop.
  struct Case {
    const char* name;
    const google::protobuf::Message* message;
    const char* want_hex;
  };
  const Case cases[] = {
      {"page_size_zero", &zero_size, "0800"},
      {"page_size_unset", &common::v1::Pagination::default_instance(), ""},
      {"page_token_empty", &empty_token, "1200"},
      {"page_info_zero", &zero_info, "0a001000"},
      {"operation_error_empty", &empty_error, "2a00"},
      {"operation_error_unset", &operation::v1::OperationStatus::default_instance(), ""},
      {"deadline_zero", &zero_deadline, "1800"},
      {"expiry_zero", &zero_expiry, "0800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = bytes_of(*c.message);
    EXPECT_EQ(hex(bytes), c.want_hex);
    // New() gives an empty message of the same concrete type, owned by the caller, so one loop
    // serves all the message types.
    std::unique_ptr<google::protobuf::Message> parsed(c.message->New());
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_EQ(bytes_of(*parsed), bytes);  // presence kept through a round trip
  }
}

// Without presence tracking, a field set to its default looks the same as one never set. Only
// operation_id (0a 01 78) and index_multihash (12 01 62) are written.
TEST(WireFormatTest, ImplicitPresenceOmitsDefaults) {
  operation::v1::OperationRef ref;
  ref.set_operation_id("x");
  ref.set_fencing_digest("");
  layout::v1::LayoutSpec spec;
  spec.set_layout_schema_version(0);
  spec.set_index_multihash("b");
  EXPECT_EQ(hex(bytes_of(ref)), "0a0178");
  EXPECT_EQ(hex(bytes_of(spec)), "120162");
}

TEST(WireFormatTest, MapEntriesAreWrittenInKeyOrderWhateverTheInsertionOrder) {
  // Each key gets one op with an empty transpose. An entry with a one-letter key has a nine-byte
  // body: three for the key, two for the value's tag and length, four for the op.
  auto view = [](std::initializer_list<const char*> keys) {
    common::v1::ViewSpec spec;
    for (const char* key : keys) (*spec.mutable_tensors())[key].add_ops()->mutable_transpose();
    return spec;
  };
  // In the prefix check below, "a" is a separate literal because a hex escape would otherwise take
  // it as another digit.
  EXPECT_EQ(bytes_of(view({"b", "a", "c"})), bytes_of(view({"c", "a", "b"})));
  // The first entry written is the smallest key.
  EXPECT_EQ(bytes_of(view({"b", "a"})).substr(0, 5), std::string("\x0a\x09\x0a\x01"
                                                                 "a",
                                                                 5));

  // Both specs hold equal entries and differ only in insertion order, so a byte difference could
  // come only from map ordering.
  layout::v1::LayoutSpec first;
  (*first.mutable_tensors())["w2"].set_overlap_mode(layout::v1::OVERLAP_MODE_DISJOINT);
  (*first.mutable_tensors())["w1"].set_overlap_mode(layout::v1::OVERLAP_MODE_REPLICATE_EQUAL);
  layout::v1::LayoutSpec second;
  (*second.mutable_tensors())["w1"].set_overlap_mode(layout::v1::OVERLAP_MODE_REPLICATE_EQUAL);
  (*second.mutable_tensors())["w2"].set_overlap_mode(layout::v1::OVERLAP_MODE_DISJOINT);
  EXPECT_EQ(bytes_of(first), bytes_of(second));

  // A token scope holding a selection with a view map gives the same bytes either way.
  common::v1::BindingCurrentValuePublicationScope scope_a;
  *scope_a.mutable_selection()->mutable_view_spec() = view({"x", "y"});
  common::v1::BindingCurrentValuePublicationScope scope_b;
  *scope_b.mutable_selection()->mutable_view_spec() = view({"y", "x"});
  EXPECT_EQ(bytes_of(scope_a), bytes_of(scope_b));
}

TEST(WireFormatTest, OpenEnumsKeepUnknownNumbers) {
  common::v1::ArtifactDescriptor descriptor;
  // 38 is field 7 as a varint. The number 3 must stay readable through the accessor and be written
  // back unchanged, not dropped or reset to zero.
  ASSERT_TRUE(descriptor.ParseFromString(std::string("\x38\x03", 2)));
  EXPECT_EQ(static_cast<int>(descriptor.id_kind()), 3);
  EXPECT_EQ(hex(bytes_of(descriptor)), "3803");

  common::v1::CapabilityTokenEnvelope envelope;
  ASSERT_TRUE(envelope.ParseFromString(std::string("\x18\x04", 2)));  // reserved audience 4
  EXPECT_EQ(static_cast<int>(envelope.audience()), 4);
  EXPECT_EQ(hex(bytes_of(envelope)), "1804");
}

TEST(WireFormatTest, UnknownFieldsSurviveAndComeLast) {
  // PlanStep step_id "s" followed by an unknown varint field 100 and an unknown field 5 string.
  const std::string in(
      "\xa0\x06\x07"
      "\x2a\x01z"
      "\x0a\x01s",
      9);
  plan::v1::PlanStep step;
  ASSERT_TRUE(step.ParseFromString(in));
  EXPECT_EQ(step.step_id(), "s");
  // The known field moves to the front although it arrived last. The unknown ones keep their
  // arrival order, 100 before 5, and are not sorted by number.
  EXPECT_EQ(hex(bytes_of(step)),
            "0a0173"
            "a00607"
            "2a017a");
}

TEST(WireFormatTest, TokenTagIsWrittenLastAfterFencing) {
  common::v1::CapabilityTokenEnvelope envelope;
  envelope.set_token_version(1);
  envelope.set_issuer_daemon_id("d");
  envelope.set_audience(common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF);
  envelope.set_scope("s");
  envelope.set_expires_at_ms(5);
  envelope.mutable_queue_epoch()->set_queue_epoch(2);
  // Taken before auth_tag is set, so these 16 bytes are what the finished token must begin with.
  const std::string unsigned_bytes = bytes_of(envelope);
  EXPECT_EQ(hex(unsigned_bytes),
            "0801"
            "120164"
            "1805"
            "220173"
            "2805"
            "52021002");

  envelope.set_auth_tag(std::string(32, '\x7f'));
  const std::string token = bytes_of(envelope);
  // The tag field adds two tag bytes (a2 06, field 100), one length byte (20, which is 32) and the
  // 32 bytes themselves: 16 + 35 = 51. ASSERT stops here on a mismatch, because the substr offsets
  // below rely on this size.
  ASSERT_EQ(token.size(), unsigned_bytes.size() + 3 + 32);
  EXPECT_EQ(token.substr(0, unsigned_bytes.size()), unsigned_bytes);
  EXPECT_EQ(hex(token.substr(unsigned_bytes.size(), 3)), "a20620");
  EXPECT_EQ(token.substr(token.size() - 32), std::string(32, '\x7f'));
}

TEST(WireFormatTest, RetiredNumbersAndNamesStayReserved) {
  const google::protobuf::Descriptor* info = common::v1::MemoryInfo::descriptor();
  // Protobuf reserves numbers and names separately, so each list needs its own check. Reusing a
  // number would make old bytes parse as a different field.
  for (int number : {8, 9, 14}) {
    SCOPED_TRACE(number);
    EXPECT_TRUE(info->IsReservedNumber(number));
  }
  for (const char* name : {"remote_memory_keys", "buffer_sizes", "verification_json"}) {
    EXPECT_TRUE(info->IsReservedName(name)) << name;
  }
  const google::protobuf::EnumDescriptor* audience = common::v1::CapabilityAudience_descriptor();
  // Reservation binds the schema, not the parser: an envelope carrying audience 4 still parses, as
  // OpenEnumsKeepUnknownNumbers shows.
  EXPECT_TRUE(audience->IsReservedNumber(4));
  EXPECT_TRUE(audience->IsReservedName("CAPABILITY_AUDIENCE_TARGET_PUBLICATION"));
  // Left unassigned, not reserved: a later revision may use them.
  EXPECT_FALSE(publication::v1::ServingAdmissionFacts::descriptor()->IsReservedNumber(2));
}

}  // namespace
}  // namespace marrowgate::rules
