/*
 * Pins, case by case, the refusals, fallbacks and exact error texts of the byte artifact rules.
 * Protobuf messages written as text are parsed and handed to the rule functions, and the returned
 * status, enum or message is compared with the expected one. Most tests walk a local table and put
 * the row in a SCOPED_TRACE, so a failure says which row broke. Tests share just two constants, an
 * accepted id and a digest, and can run in any order. Later expectations within a test often build
 * on objects changed a few lines earlier, so their order matters there.
 */
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"

namespace marrowgate::daemon::wire {
namespace {

using testing::parse_text;

// Has the five parts after the prefix that the id test accepts. The selection and shard tests
// reuse it as their well-formed id, so changing its form would break them too.
constexpr char kId[] = "cgid:byte_artifact~ns~eng~model~layout~key";
// SHA-256("abc").
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ByteArtifactIdTest, FormAndSelection) {
  struct Case {
    const char* id;
    bool valid;
  };
  // Five or six parts after the kind are accepted and four are refused, so a longer id must not be
  // rejected just for its count. An empty part is refused even when the count is right, and so is
  // another kind or another id scheme.
  const Case cases[] = {
      {kId, true},
      {"cgid:byte_artifact~ns~eng~model~v1~layout~key", true},
      {"cgid:byte_artifact~ns~eng~model~key", false},
      {"cgid:byte_artifact~ns~~model~layout~key", false},
      {"cgid:byte_artifact~ns~eng~model:v1~layout~key", false},  // not a valid cgid
      {"cgid:other~ns~eng~model~layout~key", false},
      {"mi2:abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_byte_artifact_id(c.id), c.valid);
  }
  // The same selection is checked before and after a tensor name is added: the id stays good, so
  // the second result can come only from the tensor name. A byte artifact is selected whole.
  common::v1::ArtifactSelection selection;
  selection.set_artifact_id(kId);
  EXPECT_TRUE(validate_byte_artifact_selection(selection).ok());
  selection.add_tensor_names("t");
  EXPECT_EQ(validate_byte_artifact_selection(selection).code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(validate_byte_artifact_selection(common::v1::ArtifactSelection()).message(),
            "artifact_id is required");
}

TEST(PutInvariantTest, ModesAndDigests) {
  // The length 3 and the digest both describe the body "abc", so an invariant giving the same
  // layout, length and digest must be accepted.
  const BodyDescriptor strict{"L", 3, v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256, "sha256",
                              kAbcDigest};
  // Differs from the strict descriptor in the mode alone and still carries the real digest. A
  // loose row with digest "00" therefore really disagrees with the stored digest.
  BodyDescriptor loose = strict;
  loose.verification_mode = v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY;
  std::string upper = kAbcDigest;
  // Digits pass through toupper unchanged; only the letters a to f change. The first row pairs
  // this with "SHA256" to show that letter case counts in neither the algorithm name nor the hex.
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  struct Case {
    const char* name;
    std::string invariant;
    const BodyDescriptor* payload;
    bool valid;
  };
  // An invariant that leaves the mode out is read as strict, so it needs both algorithm and
  // digest. In the loose mode the digest may be missing or wrong: "00" against the real digest
  // still passes. The algorithm is still checked there, so "md5" is refused. The invariant's mode
  // must also equal the payload's mode, as a loose invariant against the strict body fails.
  const std::vector<Case> cases = {
      {"strict_upper_case",
       R"(layout_id: "L" byte_length: 3 payload_digest_alg: "SHA256" payload_digest_hex: ")" +
           upper + "\"",
       &strict, true},
      {"unspecified_reads_strict",
       std::string(
           R"(layout_id: "L" byte_length: 3 payload_digest_alg: "sha256" payload_digest_hex: ")") +
           kAbcDigest + "\"",
       &strict, true},
      {"alg_without_digest", R"(layout_id: "L" byte_length: 3 payload_digest_alg: "sha256")",
       &strict, false},
      {"strict_without_digest", R"(layout_id: "L" byte_length: 3)", &strict, false},
      {"loose_without_digest",
       R"(layout_id: "L" byte_length: 3 verification_mode: BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY)",
       &loose, true},
      {"loose_digest_is_advisory",
       R"(layout_id: "L" byte_length: 3 verification_mode: BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY
          payload_digest_alg: "sha256" payload_digest_hex: "00")",
       &loose, true},
      {"loose_other_alg",
       R"(layout_id: "L" byte_length: 3 verification_mode: BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY
          payload_digest_alg: "md5" payload_digest_hex: "00")",
       &loose, false},
      {"mode_differs",
       R"(layout_id: "L" byte_length: 3 verification_mode: BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY)",
       &strict, false},
      {"length_differs", R"(layout_id: "L" byte_length: 4)", &loose, false},
      {"no_layout", R"(byte_length: 3)", &loose, false},
      {"strict_wrong_digest",
       R"(layout_id: "L" byte_length: 3 payload_digest_alg: "sha256" payload_digest_hex: "00")",
       &strict, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status s =
        check_put_invariant(parse_text<v2::PutIfAbsentInvariant>(c.invariant), *c.payload);
    EXPECT_EQ(s.ok(), c.valid) << s;
    // Every refused row must carry the same code. The join check further down refuses with a
    // different one, and this is what keeps the two apart.
    if (!s.ok()) {
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    }
  }
  // The same text as the row "strict_wrong_digest". Against a new payload that mismatch is an
  // invalid argument; against a stored body it is a failed precondition with one fixed message.
  const auto other = parse_text<v2::PutIfAbsentInvariant>(
      R"(layout_id: "L" byte_length: 3 payload_digest_alg: "sha256" payload_digest_hex: "00")");
  const absl::Status join = check_join_stored_body(other, strict);
  EXPECT_EQ(join.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(join.message(), "put_if_absent invariant mismatch");
}

// The flag passed to put_payload_source decides what an item with no payload means: with true it
// falls back to the source layout, with false it is an error. It does not excuse an item that sets
// both payload fields.
TEST(PutPayloadSourceTest, ExactlyOnePlace) {
  auto client =
      parse_text<v2::BatchPutIfAbsentFromRegionItem>(R"(inline_payload: "a" payload_ref: "r")");
  EXPECT_EQ(put_payload_source(client, true).status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(*put_payload_source(v2::BatchPutIfAbsentFromRegionItem(), true),
            PutPayloadSource::kSourceLayout);
  EXPECT_FALSE(put_payload_source(v2::BatchPutIfAbsentFromRegionItem(), false).ok());

  // The home side takes no such flag: an item without a payload is refused, and the message lists
  // all three places one could come from.
  EXPECT_EQ(home_put_payload_source(v2::HomeBatchPutIfAbsentItem()).status().message(),
            "inline_payload, payload_ref, or batch_payload_slice is required");
  EXPECT_EQ(
      home_put_payload_source(parse_text<v2::HomeBatchPutIfAbsentItem>(
                                  R"(payload_ref: "r" batch_payload_slice { transport_id: "t" })"))
          .status()
          .message(),
      "inline_payload, payload_ref, and batch_payload_slice are mutually exclusive");
  // A slice names a transport or is no slice at all.
  EXPECT_EQ(
      home_put_payload_source(parse_text<v2::HomeBatchPutIfAbsentItem>("batch_payload_slice { }"))
          .status()
          .message(),
      "inline_payload, payload_ref, or batch_payload_slice is required");
  // The slice has an offset but no transport id, so it does not count as a source. Inline is then
  // the single source, not one of two that exclude each other.
  EXPECT_EQ(*home_put_payload_source(parse_text<v2::HomeBatchPutIfAbsentItem>(
                R"(inline_payload: "a" batch_payload_slice { offset: 1 })")),
            HomePutPayloadSource::kInline);
  EXPECT_EQ(*home_put_payload_source(parse_text<v2::HomeBatchPutIfAbsentItem>(
                R"(batch_payload_slice { transport_id: "t" })")),
            HomePutPayloadSource::kBatchSlice);
}

TEST(RegionLayoutTest, Rules) {
  // The VRAM storage sits on device 1, the ordinal that the loop below puts in the context when a
  // uuid is given.
  const std::string gpu_storage =
      R"(storages { storage_id: "s" device_id: 1 storage_length: 64
                    region_ref { region_id: "region:1" memory_kind: REGION_MEMORY_KIND_VRAM } })";
  // The host storage uses device -1 and shared host memory, and is expected to pass only with an
  // empty device uuid.
  const std::string host_storage =
      R"(storages { storage_id: "h" device_id: -1 storage_length: 64
                    region_ref { region_id: "region:2" memory_kind: REGION_MEMORY_KIND_HOST_SHARED } })";
  // Prefixed to the layouts so that they state the offsets kind. The row "alias_kind" leaves it
  // out, and is refused although the rest equals the accepted "single_without_offsets_exact".
  const std::string kinds = "tensor_spec_kind: TENSOR_SPEC_KIND_OFFSETS ";
  // Item a takes bytes 0 to 8 and item b bytes 8 to 24, which fits the 64 byte storage. The first
  // row spells out exactly these offsets.
  const std::vector<RegionItem> two = {{"a", 8}, {"b", 16}};
  struct Case {
    const char* name;
    std::string layout;
    std::vector<RegionItem> items;
    const char* device_uuid;
    // Chooses the class that the context's callback reports for host regions: allocator when true,
    // scratch when false.
    bool allocator;
    bool valid;
  };
  // Offsets may be left out only for a single item that fills the whole storage: 64 of 64 passes,
  // 8 of 64 fails, and two items fail. When offsets are given, their names must match the
  // requested items in both directions and the lengths must be equal, so 9 against 8 fails. In an
  // allocator region the offsets also need slot fields, which count by presence: index 0 with
  // generation 0 is accepted.
  const std::vector<Case> cases = {
      {"gpu_two_items",
       kinds + gpu_storage +
           R"(offsets { name: "a" storage_id: "s" logical_length: 8 }
              offsets { name: "b" storage_id: "s" storage_offset: 8 logical_length: 16 })",
       two, "GPU-1", false, true},
      {"gpu_without_uuid",
       kinds + gpu_storage + R"(offsets { name: "a" storage_id: "s" logical_length: 8 })",
       {{"a", 8}},
       "",
       false,
       false},
      {"single_without_offsets_exact", kinds + gpu_storage, {{"a", 64}}, "GPU-1", false, true},
      {"single_without_offsets_short", kinds + gpu_storage, {{"a", 8}}, "GPU-1", false, false},
      {"two_items_without_offsets", kinds + gpu_storage, two, "GPU-1", false, false},
      {"offset_not_requested",
       kinds + gpu_storage + R"(offsets { name: "c" storage_id: "s" logical_length: 8 })",
       {{"a", 8}},
       "GPU-1",
       false,
       false},
      {"offset_missing_for_item",
       kinds + gpu_storage + R"(offsets { name: "a" storage_id: "s" logical_length: 8 })", two,
       "GPU-1", false, false},
      {"length_differs",
       kinds + gpu_storage + R"(offsets { name: "a" storage_id: "s" logical_length: 9 })",
       {{"a", 8}},
       "GPU-1",
       false,
       false},
      {"host_with_uuid", kinds + host_storage, {{"a", 64}}, "GPU-1", false, false},
      {"host_plain", kinds + host_storage, {{"a", 64}}, "", false, true},
      {"allocator_without_slots",
       kinds + host_storage + R"(offsets { name: "a" storage_id: "h" logical_length: 64 })",
       {{"a", 64}},
       "",
       true,
       false},
      {"allocator_with_slots",
       kinds + host_storage +
           R"(offsets { name: "a" storage_id: "h" logical_length: 64 slot_index: 0 slot_generation: 0 })",
       {{"a", 64}},
       "",
       true,
       true},
      {"mixed_kinds", kinds + gpu_storage + host_storage, {{"a", 8}}, "GPU-1", false, false},
      {"alias_kind", gpu_storage, {{"a", 64}}, "GPU-1", false, false},
      {"storage_without_region",
       kinds +
           R"(storages { storage_id: "s" device_id: 1 storage_length: 8 cuda_ipc_handle: "h" })",
       {{"a", 8}},
       "GPU-1",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionLayoutContext context;
    context.device_uuid = c.device_uuid;
    // The ordinal is set only together with a uuid, so the host rows run with neither. The value 1
    // matches the device_id of the GPU storage.
    if (!std::string(c.device_uuid).empty()) context.device_ordinal = 1;
    // A local copy that the lambda captures by value, so the callback holds its own flag and no
    // reference to the table row.
    const bool allocator = c.allocator;
    // The region id is ignored: one answer serves every host region of a row, since a row tests
    // one class at a time.
    context.host_region_class = [allocator](absl::string_view) {
      return std::optional<v2::HostSharedRegionClass>(allocator
                                                          ? v2::HOST_SHARED_REGION_CLASS_ALLOCATOR
                                                          : v2::HOST_SHARED_REGION_CLASS_SCRATCH);
    };
    const absl::Status s =
        validate_region_layout(parse_text<v2::TargetLayout>(c.layout), c.items, context);
    EXPECT_EQ(s.ok(), c.valid) << s;
  }
}

TEST(BatchItemStatusTest, StatusMapping) {
  struct Case {
    absl::Status status;
    v2::BatchItemStatus item;
  };
  // Several codes are folded together. A denied permission becomes a failed precondition, a passed
  // deadline becomes unavailable, and data loss becomes an internal error. Not found is reported
  // as a miss, which a caller can tell from a failure.
  const Case cases[] = {
      {absl::OkStatus(), v2::BATCH_ITEM_STATUS_OK},
      {absl::InvalidArgumentError("x"), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT},
      {absl::PermissionDeniedError("x"), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION},
      {absl::NotFoundError("x"), v2::BATCH_ITEM_STATUS_MISS},
      {absl::DeadlineExceededError("x"), v2::BATCH_ITEM_STATUS_UNAVAILABLE},
      {absl::DataLossError("x"), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    EXPECT_EQ(batch_item_outcome("id", c.status).status(), c.item);
  }
  // Zero is an error for a touch. A put treats a zero ttl as no ttl, as the row
  // "new_with_zero_ttl" shows.
  EXPECT_EQ(validate_touch_ttl(0).message(), "ttl_ms must be > 0");
}

TEST(ShardIdTest, LittleEndianDigestPrefixModuloCount) {
  // SHA-256("abc") begins ba 78 16 bf 8f 01 cf ea: read little-endian 0xeacf018fbf1678ba.
  EXPECT_EQ(*shard_id_for_artifact("abc", UINT64_MAX), 0xeacf018fbf1678baull % UINT64_MAX);
  // The remainder here is 874. Reading the bytes in the other order would give a different shard,
  // and every daemon has to compute the same one.
  EXPECT_EQ(*shard_id_for_artifact("abc", 1000), 0xeacf018fbf1678baull % 1000);
  // A count of zero must be caught before the modulo, where it would be a division by zero.
  EXPECT_EQ(shard_id_for_artifact("abc", 0).status().code(), absl::StatusCode::kFailedPrecondition);
}

TEST(HomeShardIdsTest, IdsBelongToTheFenceShardAndAnswersAreMatched) {
  // Taken from the function itself, so the checks below hold for whatever shard the id falls in.
  const uint64_t shard = *shard_id_for_artifact(kId, 16);
  EXPECT_TRUE(check_home_artifact_id(kId, shard, 16).ok());
  // The modulo keeps the neighbouring shard inside 0 to 15. The refusal is then about ownership,
  // not about a shard number out of range.
  EXPECT_EQ(check_home_artifact_id(kId, (shard + 1) % 16, 16).message(),
            "artifact_id does not belong to fence.shard_id");
  EXPECT_EQ(check_home_artifact_id("mi2:x", shard, 16).code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(check_home_artifact_id(kId, shard, 0).code(), absl::StatusCode::kFailedPrecondition);

  // The answers are out of request order and name both ids twice. For a the first answer has no
  // slot and the second has slot 0; for b the first is a miss and the second a hit with slot 3.
  // The differences show which answer was taken.
  google::protobuf::RepeatedPtrField<v2::BatchItemOutcome> answers;
  *answers.Add() =
      parse_text<v2::BatchItemOutcome>(R"(artifact_id: "b" status: BATCH_ITEM_STATUS_MISS)");
  *answers.Add() =
      parse_text<v2::BatchItemOutcome>(R"(artifact_id: "a" status: BATCH_ITEM_STATUS_OK)");
  *answers.Add() = parse_text<v2::BatchItemOutcome>(
      R"(artifact_id: "a" status: BATCH_ITEM_STATUS_OK slot_index: 0)");
  *answers.Add() = parse_text<v2::BatchItemOutcome>(
      R"(artifact_id: "b" status: BATCH_ITEM_STATUS_OK slot_index: 3)");
  // Every item of a repeated id takes the first outcome of that id, however many the home gave.
  const auto matched = match_home_outcomes({"a", "b", "a", "a", "c"}, answers);
  // An assertion, because the lines below index up to 4 and must not run on a shorter result.
  ASSERT_EQ(matched.size(), 5u);
  // The three requests for a share one answer. They are not handed the two answers in turn, so
  // none of them may show the slot index of the second.
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(matched[i].artifact_id(), "a");
    EXPECT_EQ(matched[i].status(), v2::BATCH_ITEM_STATUS_OK);
    EXPECT_FALSE(matched[i].has_slot_index());
  }
  // The later hit for b does not replace the earlier miss.
  EXPECT_EQ(matched[1].status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_FALSE(matched[1].has_slot_index());
  // Nothing answered c. Its item still gets an outcome, an internal error, so the result keeps one
  // entry per request in request order.
  EXPECT_EQ(matched[4].status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(matched[4].message(), "missing home outcome");

  google::protobuf::RepeatedPtrField<v2::BatchItemOutcome> slotted;
  *slotted.Add() = parse_text<v2::BatchItemOutcome>(
      R"(artifact_id: "a" status: BATCH_ITEM_STATUS_OK slot_index: 0)");
  // The slot index is 0, so presence has to be tested: the value alone would look the same as an
  // unset field.
  EXPECT_TRUE(match_home_outcomes({"a"}, slotted)[0].has_slot_index());  // copied whole
  // With no answers at all the item is still filled in, and the optional third argument replaces
  // the default message.
  EXPECT_EQ(match_home_outcomes({"a"}, {}, "missing home item")[0].message(), "missing home item");
}

TEST(RouteFenceTest, FormRefusalsAndRedirects) {
  struct Case {
    const char* fence;
    const char* error;
  };
  // Each row adds one field to the row before, which fixes the order of the checks: generation,
  // holder, then routing epoch. The last row passes without a shard_id, so an unset shard, which
  // reads as 0, is not refused here.
  const Case forms[] = {
      {"", "fence.lease_generation must be > 0"},
      {"lease_generation: 1", "fence.holder_daemon_id is required"},
      {R"(lease_generation: 1 holder_daemon_id: "d")", "fence.routing_epoch must be > 0"},
      {R"(lease_generation: 1 holder_daemon_id: "d" routing_epoch: 1)", ""},
  };
  for (const Case& c : forms) {
    SCOPED_TRACE(c.fence);
    // An OK status has an empty message, so an empty expected text means the fence is accepted.
    EXPECT_EQ(std::string(validate_route_fence(parse_text<v2::RouteFence>(c.fence)).message()),
              c.error);
  }

  const auto fence = parse_text<v2::RouteFence>(
      R"(shard_id: 3 lease_generation: 5 holder_daemon_id: "home" routing_epoch: 2)");
  // The braces give this daemon's own routing epoch, id and lease generation. An empty optional
  // means no refusal; the lines below change one value each to reach each text.
  EXPECT_EQ(fence_refusal(fence, {2, "home", 5}), std::nullopt);
  EXPECT_EQ(fence_refusal(fence, {3, "home", 5}), "fence routing_epoch mismatch");
  EXPECT_EQ(fence_refusal(fence, {2, "other", 5}), "fence holder is not this daemon");
  EXPECT_EQ(fence_refusal(fence, {2, "home", 4}), "stale shard lease fence");
  // Without a local generation there is nothing the fence could match, so the answer is the same
  // as for a different generation.
  EXPECT_EQ(fence_refusal(fence, {2, "home", std::nullopt}), "stale shard lease fence");
  // One refusal is spread over the whole batch: every id gets its own outcome with the same status
  // and message.
  const auto refused = refused_outcomes({"a", "b"}, "fence holder is not this daemon");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1].status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(refused[1].message(), "fence holder is not this daemon");

  // A redirect is followed only when the shard equals the fence's shard, both flags are true and
  // the epoch agrees. Each of the next three lines breaks one of the first three conditions and
  // gets an ignore.
  EXPECT_EQ(*redirect_action(3, &fence, true, true, 2), RedirectAction::kFollow);
  EXPECT_EQ(*redirect_action(4, &fence, true, true, 2), RedirectAction::kIgnore);
  EXPECT_EQ(*redirect_action(3, &fence, false, true, 2), RedirectAction::kIgnore);
  EXPECT_EQ(*redirect_action(3, &fence, true, false, 2), RedirectAction::kIgnore);
  // A different epoch is an error and not an ignore, so callers must check the status before they
  // read the action.
  EXPECT_EQ(redirect_action(3, &fence, true, true, 9).status().message(),
            "home routing_epoch mismatch");
}

TEST(BatchPayloadManifestTest, ChecksInOrder) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* error;
  };
  // The rows mostly break one rule at a time. In "duplicate" the entries are packed correctly as 0
  // to 4 and 4 to 8 with total 8, so only the repeated id can be refused. Packing leaves no gap: a
  // first entry at offset 1 fails. The total must be met exactly, so 5 of 4 is too much and 4 of 8
  // too little, each with its own message.
  const Case cases[] = {
      {"one_entry", R"(total_size: 4 entries { artifact_id: "a" length: 4 })", ""},
      {"zero_total", R"(entries { artifact_id: "a" length: 4 })",
       "batch payload manifest total_size must be > 0"},
      {"no_entries", "total_size: 4", "batch payload manifest requires at least one entry"},
      {"no_id", "total_size: 4 entries { length: 4 }",
       "batch payload manifest entry artifact_id is required"},
      {"duplicate",
       R"(total_size: 8 entries { artifact_id: "a" length: 4 } entries { artifact_id: "a" offset: 4 length: 4 })",
       "batch payload manifest contains duplicate artifact_id"},
      {"zero_length", R"(total_size: 4 entries { artifact_id: "a" })",
       "batch payload manifest entry length must be > 0"},
      {"alg_only", R"(total_size: 4 entries { artifact_id: "a" length: 4 digest_alg: "sha256" })",
       "batch payload manifest entry digest_alg and digest_hex must both be set"},
      {"offset_one", R"(total_size: 4 entries { artifact_id: "a" offset: 1 length: 4 })",
       "batch payload manifest entries must be densely packed and offset-ordered"},
      {"past_total", R"(total_size: 4 entries { artifact_id: "a" length: 5 })",
       "batch payload manifest entry exceeds total_size"},
      {"short_of_total", R"(total_size: 8 entries { artifact_id: "a" length: 4 })",
       "batch payload manifest total_size does not match packed entry lengths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status s =
        validate_batch_payload_manifest(parse_text<v2::BatchPayloadManifest>(c.manifest));
    EXPECT_EQ(std::string(s.message()), c.error);
  }
}

TEST(BatchPayloadSliceTest, SliceMustMatchAManifestEntry) {
  // In the first transport a covers bytes 0 to 4 and b bytes 4 to 12. The second has an empty id,
  // and the third repeats the first id with a manifest that has no entries.
  google::protobuf::RepeatedPtrField<v2::BatchPayloadTransport> transports;
  *transports.Add() = parse_text<v2::BatchPayloadTransport>(
      R"(transport_id: "batch-transport-1" grpc_chunk_ref { protocol_version: 1 }
         manifest { total_size: 12 entries { artifact_id: "a" length: 4 }
                    entries { artifact_id: "b" offset: 4 length: 8 } })");
  *transports.Add() =
      parse_text<v2::BatchPayloadTransport>(R"(transport_id: "" grpc_chunk_ref { })");
  *transports.Add() = parse_text<v2::BatchPayloadTransport>(
      R"(transport_id: "batch-transport-1" manifest { total_size: 1 })");
  const BatchTransportIndex index = index_batch_transports(transports);
  // The empty id is left out and the repeated id adds nothing. That b resolves below shows the
  // first transport was kept, since the later one has no entry to find.
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(batch_transport_id(1), "batch-transport-1");

  auto slice =
      parse_text<v2::BatchPayloadSlice>(R"(transport_id: "batch-transport-1" offset: 4 length: 8)");
  EXPECT_TRUE(resolve_batch_slice(index, "b", slice, SliceReader::kHomePut).ok());
  slice.set_length(4);  // inside the payload, but no entry has this length
  EXPECT_EQ(resolve_batch_slice(index, "b", slice, SliceReader::kHomePut).status().message(),
            "batch transport manifest entry is missing");
  // The same mismatch is worded differently for each reader. Both texts are pinned, so the reader
  // argument must be passed correctly.
  EXPECT_EQ(resolve_batch_slice(index, "b", slice, SliceReader::kRequesterGet).status().message(),
            "batch transport slice does not match manifest");
  slice.set_transport_id("");
  EXPECT_EQ(resolve_batch_slice(index, "b", slice, SliceReader::kHomePut).status().message(),
            "batch transport is missing");
  // The slice ends at 4 + 8 = 12, one byte past a payload of 11.
  EXPECT_EQ(check_slice_in_payload(parse_text<v2::BatchPayloadSlice>("offset: 4 length: 8"), 11)
                .message(),
            "batch transport payload is truncated");
}

// An unchecked manifest may name an id twice: a slice finds the first entry at its exact range,
// whichever entry comes first, and a missing entry is reported before a missing kind.
TEST(BatchPayloadSliceTest, ASliceFindsTheFirstEntryAtItsExactRange) {
  // The digest_hex values are plain labels that tell the entries apart. Resolving a slice does not
  // check them, which is why such text works here.
  google::protobuf::RepeatedPtrField<v2::BatchPayloadTransport> transports;
  *transports.Add() = parse_text<v2::BatchPayloadTransport>(
      R"(transport_id: "t" grpc_chunk_ref { protocol_version: 1 }
         manifest { total_size: 16 entries { artifact_id: "a" length: 4 digest_hex: "first" }
                    entries { artifact_id: "a" length: 4 digest_hex: "second" }
                    entries { artifact_id: "a" offset: 4 length: 4 digest_hex: "third" }
                    entries { artifact_id: "b" offset: 8 length: 8 } })");
  *transports.Add() = parse_text<v2::BatchPayloadTransport>(
      R"(transport_id: "kindless" manifest { total_size: 4 entries { artifact_id: "a" length: 4 } })");
  // The resolved transport is later compared by address with an element of this field, so the
  // index refers to the messages without copying them. The field must outlive the index and stay
  // unchanged while it is used.
  const BatchTransportIndex index = index_batch_transports(transports);
  struct Case {
    const char* name;
    const char* artifact_id;
    const char* slice;
    const char* want;  // the entry's digest_hex, or the refusal
  };
  // Both id and exact range must match. Bytes 4 to 8 belong to a, so b is refused there, and bytes
  // 8 to 12 lie inside b's entry but are not the whole of it. On "kindless", b fails for the
  // missing entry and a, whose entry exists, fails for the missing kind.
  const Case cases[] = {
      {"duplicate entries", "a", R"(transport_id: "t" length: 4)", "first"},
      {"same id, later range", "a", R"(transport_id: "t" offset: 4 length: 4)", "third"},
      {"other id at that range", "b", R"(transport_id: "t" offset: 4 length: 4)",
       "batch transport manifest entry is missing"},
      {"range inside an entry", "b", R"(transport_id: "t" offset: 8 length: 4)",
       "batch transport manifest entry is missing"},
      {"entry without digest", "b", R"(transport_id: "t" offset: 8 length: 8)", ""},
      {"no entry before no kind", "b", R"(transport_id: "kindless" length: 4)",
       "batch transport manifest entry is missing"},
      {"no kind", "a", R"(transport_id: "kindless" length: 4)",
       "batch transport kind is unsupported"},
      {"no transport", "a", R"(transport_id: "other" length: 4)", "batch transport is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ResolvedBatchSlice> resolved = resolve_batch_slice(
        index, c.artifact_id, parse_text<v2::BatchPayloadSlice>(c.slice), SliceReader::kHomePut);
    if (!resolved.ok()) {
      EXPECT_EQ(resolved.status().code(), absl::StatusCode::kFailedPrecondition);
      EXPECT_EQ(resolved.status().message(), c.want);
      // A refused result holds no value, so the pointer checks below must be skipped.
      continue;
    }
    // Rows that resolve all name "t", the first transport added.
    EXPECT_EQ(resolved->transport, &transports.Get(0));
    EXPECT_EQ(resolved->entry->digest_hex(), c.want);
  }
}

TEST(CommunicatorSourceTest, ConsumerChecks) {
  const std::string manifest =
      R"(manifest { total_size: 12 entries { artifact_id: "a" length: 12 } })";
  const auto base = parse_text<v2::BatchPayloadTransport>(manifest);
  // These are the facts a token would carry: 12 bytes, the digest of this very manifest, and the
  // consumer "me". The digest is computed, so editing the manifest text keeps the two in step.
  BatchPayloadScopeFacts scope{12, *batch_manifest_digest_hex(base.manifest()), "me"};
  EXPECT_EQ(scope.manifest_digest_hex.size(), 64u);
  struct Case {
    const char* name;
    const char* source;
    const char* error;
  };
  // The buffers add up to 4 + 8 = 12, the same as the total and the scope. No consumer is named,
  // and the row passes although the scope says "me", so an unset consumer is accepted.
  const char* kValid =
      R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_host: "h" producer_port: 9
          remote_memory_keys: ["k1", "k2"] buffer_sizes: [4, 8] total_payload_bytes: 12)";
  // In "size_vs_token" the source agrees with itself at 13 and fails only against the scope's 12.
  // In "buffers_overflow" the sizes 18446744073709551615 and 13 wrap around to exactly 12 in 64
  // bits, so a plain unsigned sum would look right. The sum has to notice the overflow.
  const Case cases[] = {
      {"valid", kValid, ""},
      {"three_keys_two_sizes",
       R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_port: 9
          remote_memory_keys: ["k1", "k2", "k3"] buffer_sizes: [4, 8] total_payload_bytes: 12)",
       "communicator_source remote_memory_keys and buffer_sizes must match"},
      {"no_keys",
       R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_port: 9 total_payload_bytes: 12)",
       "communicator_source remote_memory_keys and buffer_sizes must match"},
      {"no_ref",
       R"(producer_daemon_id: "p" producer_port: 9
          remote_memory_keys: ["k"] buffer_sizes: [12] total_payload_bytes: 12)",
       "communicator_source batch_payload_ref is required"},
      {"no_producer",
       R"(batch_payload_ref: "t" producer_port: 9
          remote_memory_keys: ["k"] buffer_sizes: [12] total_payload_bytes: 12)",
       "communicator_source producer_daemon_id is required"},
      {"no_port", R"(batch_payload_ref: "t" producer_daemon_id: "p")",
       "communicator_source producer_port is required"},
      // A port is 16 bits: a wider value names no port, it is not cut down to one.
      {"port_65536",
       R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_port: 65536
          remote_memory_keys: ["k"] buffer_sizes: [12] total_payload_bytes: 12)",
       "communicator_source producer_port must be at most 65535"},
      {"port_70000",
       R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_port: 70000
          remote_memory_keys: ["k"] buffer_sizes: [12] total_payload_bytes: 12)",
       "communicator_source producer_port must be at most 65535"},
      {"port_65535",
       R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_port: 65535
          remote_memory_keys: ["k"] buffer_sizes: [12] total_payload_bytes: 12)",
       ""},
      {"no_total",
       R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_port: 9
          remote_memory_keys: ["k"] buffer_sizes: [12])",
       "communicator_source total_payload_bytes must be > 0"},
      {"size_vs_token",
       R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_port: 9
          remote_memory_keys: ["k"] buffer_sizes: [13] total_payload_bytes: 13)",
       "communicator_source total_payload_bytes mismatch"},
      {"other_consumer",
       R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_port: 9 consumer_daemon_id: "you"
          remote_memory_keys: ["k"] buffer_sizes: [12] total_payload_bytes: 12)",
       "communicator_source consumer_daemon_id mismatch"},
      {"buffers_short",
       R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_host: "h" producer_port: 9
          remote_memory_keys: ["k"] buffer_sizes: [11] total_payload_bytes: 12)",
       "communicator_source buffer_sizes do not match total_payload_bytes"},
      {"buffers_overflow",
       R"(batch_payload_ref: "t" producer_daemon_id: "p" producer_host: "h" producer_port: 9
          remote_memory_keys: ["k1", "k2"] buffer_sizes: [18446744073709551615, 13]
          total_payload_bytes: 12)",
       "communicator_source buffer_sizes do not match total_payload_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row, so no source is carried over into the next one.
    auto transport = base;
    *transport.mutable_communicator_source() =
        parse_text<v2::BatchPayloadCommunicatorSource>(c.source);
    absl::Status s = validate_communicator_source(transport, scope);
    // The buffer sum is a separate check, run only after the source passed the first one.
    // Otherwise its result would hide the earlier error.
    if (s.ok()) s = check_communicator_source_buffers(transport.communicator_source());
    EXPECT_EQ(std::string(s.message()), c.error);
    // The row name selects the code check: a new row whose name starts with "buffers_" must fail
    // with a failed precondition.
    if (absl::StartsWith(c.name, "buffers_")) {
      EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
    }
  }
  // The manifest and its digest come before the kind: a transport of another kind is refused
  // for its manifest first, for its kind only once the manifest is the token's.
  auto chunk_form = base;
  chunk_form.mutable_grpc_chunk_ref()->set_batch_payload_ref("t");
  EXPECT_EQ(validate_communicator_source(chunk_form, scope),
            absl::InvalidArgumentError("batch transport communicator_source is required"));
  auto chunk_broken = chunk_form;
  // Breaks the manifest itself, so its own error must win over both the digest mismatch and the
  // wrong kind.
  chunk_broken.mutable_manifest()->set_total_size(0);
  EXPECT_EQ(validate_communicator_source(chunk_broken, scope).message(),
            "batch payload manifest total_size must be > 0");
  auto chunk_other_manifest = chunk_form;
  // The renamed entry leaves the manifest well formed, still 12 of 12 bytes, but changes its
  // digest. The result is data loss, not an invalid argument.
  chunk_other_manifest.mutable_manifest()->mutable_entries(0)->set_artifact_id("b");
  EXPECT_EQ(validate_communicator_source(chunk_other_manifest, scope),
            absl::DataLossError("batch transport manifest digest mismatch"));

  auto valid = base;
  *valid.mutable_communicator_source() = parse_text<v2::BatchPayloadCommunicatorSource>(kValid);
  // A token whose scope names another digest, or none, binds no manifest of this transport.
  for (const std::string& digest : {std::string(64, '0'), std::string()}) {
    SCOPED_TRACE(digest);
    BatchPayloadScopeFacts other_digest = scope;
    other_digest.manifest_digest_hex = digest;
    EXPECT_EQ(validate_communicator_source(valid, other_digest),
              absl::DataLossError("batch transport manifest digest mismatch"));
  }
  // A size or consumer the token does not name is not compared.
  auto other = valid;
  other.mutable_communicator_source()->set_consumer_daemon_id("you");
  other.mutable_communicator_source()->set_total_payload_bytes(12);
  // Zero and the empty string stand for facts the token does not name. The consumer "you" would be
  // refused under the scope "me", yet passes here. The digest has to stay, since an empty one is
  // refused as shown above.
  EXPECT_TRUE(
      validate_communicator_source(other, BatchPayloadScopeFacts{0, scope.manifest_digest_hex, ""})
          .ok());
}

TEST(BodyExpiryTest, PutAndTouch) {
  const absl::Time now = absl::FromUnixSeconds(100);
  const absl::Time later = absl::FromUnixSeconds(500);
  struct Case {
    const char* name;
    std::optional<absl::Time> current;
    bool created;
    std::optional<uint64_t> ttl_ms;
    std::optional<absl::Time> want;
  };
  // With now at 100 s, a ttl of 5000 ms gives 105 s. Joining an existing body may only extend its
  // life: 101 moves to 105, 500 stays, and a body without expiry does not gain one. The largest
  // ttl must end at the infinite future, because a wrapped sum could give a time in the past.
  const Case cases[] = {
      {"new_without_ttl", std::nullopt, true, std::nullopt, std::nullopt},
      {"new_with_zero_ttl", std::nullopt, true, 0, std::nullopt},
      {"new_with_ttl", std::nullopt, true, 5000, absl::FromUnixSeconds(105)},
      {"joined_without_expiry_keeps_none", std::nullopt, false, 5000, std::nullopt},
      {"joined_moves_later", absl::FromUnixSeconds(101), false, 5000, absl::FromUnixSeconds(105)},
      {"joined_keeps_later_expiry", later, false, 5000, later},
      {"joined_without_ttl_unchanged", later, false, std::nullopt, later},
      {"huge_ttl_saturates", std::nullopt, true, UINT64_MAX, absl::InfiniteFuture()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expiry_after_put(c.current, c.created, c.ttl_ms, now), c.want);
  }
  // A touch follows the same rules as a joined put: no expiry stays none, an earlier one moves out
  // and a later one is kept.
  EXPECT_EQ(expiry_after_touch(std::nullopt, 5000, now), std::nullopt);
  EXPECT_EQ(expiry_after_touch(absl::FromUnixSeconds(101), 5000, now), absl::FromUnixSeconds(105));
  EXPECT_EQ(expiry_after_touch(later, 5000, now), later);
}

TEST(BatchPackingTest, PacksByItemsAndBytes) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    BatchPackingLimits limits;
    // Holds indices into sizes, not the sizes themselves, so a body that was left out shows up as
    // a gap.
    std::vector<std::vector<size_t>> packs;
  };
  // The limits are, in order, a switch that must be nonzero, a byte limit and an item limit, where
  // 0 means no limit. With 10 bytes, 4 + 4 fits and a third 4 would make 12, so it opens a new
  // pack; 5 + 5 fits exactly. The body of 20 can never fit and is skipped without closing the open
  // pack, so bodies 0 and 2 still travel together.
  const Case cases[] = {
      {"transports_off", {1, 2}, {0, 0, 0}, {}},
      {"no_limits", {1, 2, 3}, {1, 0, 0}, {{0, 1, 2}}},
      {"item_limit", {1, 2, 3}, {1, 0, 2}, {{0, 1}, {2}}},
      {"byte_limit_closes_before_overflow", {4, 4, 4}, {1, 10, 0}, {{0, 1}, {2}}},
      {"oversized_body_left_out", {4, 20, 4}, {1, 10, 0}, {{0, 2}}},
      {"exact_fit", {5, 5, 1}, {1, 10, 0}, {{0, 1}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_batch_packs(c.sizes, c.limits), c.packs);
  }

  const BatchTransportSupport home{2, true, true};
  v2::GetServerConfigResponse config;
  config.set_batch_transport_protocol_version(2);
  config.set_batch_payload_communicator_source_enabled(true);
  config.set_batch_payload_host_memory_export_enabled(true);
  // The home's support, the flag and the requester's support must all agree. The next lines
  // withdraw the flag and then lower the requester's version to 1 while its other settings stay
  // on; either is enough to refuse.
  EXPECT_TRUE(use_communicator_source(home, true, requester_support(config)));
  EXPECT_FALSE(use_communicator_source(home, false, requester_support(config)));
  config.set_batch_transport_protocol_version(1);
  EXPECT_FALSE(use_communicator_source(home, true, requester_support(config)));
  // Nothing has set this field yet, so it reads false. It is turned on just below to show that the
  // setting is passed through.
  EXPECT_FALSE(requester_support(config).grpc_chunk_ref_enabled);
  config.set_batch_payload_grpc_chunk_ref_enabled(true);
  config.set_batch_payload_segmented_communicator_export_enabled(true);
  EXPECT_TRUE(requester_support(config).grpc_chunk_ref_enabled);
  EXPECT_TRUE(requester_support(config).segmented_communicator_export_enabled);

  // The lengths 4, 8 and 1 are packed without gaps at offsets 0, 4 and 12, which makes the total
  // 13.
  auto manifest = build_batch_payload_manifest(
      {{"a", 4, "sha256", "ab"}, {"b", 8, "sha256", ""}, {"c", 1, "", ""}});
  ASSERT_TRUE(manifest.ok()) << manifest.status();
  EXPECT_EQ(manifest->total_size(), 13u);
  EXPECT_EQ(manifest->entries(2).offset(), 12u);
  // Entry b was given an algorithm without a digest, and the builder drops the algorithm. Kept, it
  // would fail the manifest rule that both must be set.
  EXPECT_EQ(manifest->entries(1).digest_alg(), "");  // both or neither
  // An empty list is refused while building, in line with the manifest rule that asks for at least
  // one entry.
  EXPECT_FALSE(build_batch_payload_manifest({}).ok());
}

}  // namespace
}  // namespace marrowgate::daemon::wire
