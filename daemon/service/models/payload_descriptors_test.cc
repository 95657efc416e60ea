/*
 * Exercises the payload descriptor builders and the code that fills a materialization reply from
 * them. The first group of tests calls the two builders directly, on the literal index kIndex and
 * on plan records made by record(). The second group works one level up: it checks which source
 * supplies the index text, then fills whole responses and reads back their payloads, subset and
 * ticket. kIndex is shared by both groups, and its name order differs from its byte order so that
 * a result left unsorted would fail. The source test also writes a real index directory, because
 * the disk fallback reads from the file system.
 */
#include "daemon/service/models/payload_descriptors.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "daemon/service/models/target_layout_model.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace view = store::materialization::view;

// b lies before a in the byte space, though after it in name order.
constexpr char kIndex[] =
    R"({"a": [100, 8, [2], [1], "torch.float32", 0],
        "b": [0, 6, [3], [1], "torch.float16", 4]})";

// The names come back as a copy, so nothing refers into the set, which is a temporary in some
// calls.
std::vector<std::string> names_of(const PayloadDescriptorSet& set) { return set.tensor_names; }

// Covers the sort, the choice of names and the copied fields. Names are given in an order that the
// sort has to undo, and the missing-name case compares the whole status, code and text together.
TEST(PayloadDescriptorsTest, FromCanonicalIndexInByteOrder) {
  absl::StatusOr<PayloadDescriptorSet> all =
      build_payload_descriptors_from_canonical_index(kIndex, {}, "GPU-1");
  // ASSERT rather than EXPECT: dereferencing a StatusOr that holds an error ends the process, so
  // the test has to stop here first.
  ASSERT_TRUE(all.ok()) << all.status();
  // b starts at byte 0 and a at byte 100, so b comes first although a precedes it in the JSON.
  EXPECT_EQ(names_of(*all), (std::vector<std::string>{"b", "a"}));
  const v2::TensorPayloadDescriptor& b = all->descriptors[0];
  EXPECT_EQ(b.buffer_offset(), 0u);
  EXPECT_EQ(b.byte_length(), 6u);  // as written, not recomputed from shape x dtype
  EXPECT_EQ(b.storage_offset(), 4u);
  EXPECT_EQ(b.dtype(), "torch.float16");
  EXPECT_EQ(b.device_uuid(), "GPU-1");
  EXPECT_THAT(b.shape(), ElementsAre(3));

  // Asking for a and then b still yields b and then a: the request decides which tensors are
  // described, the offset decides their order.
  const std::vector<std::string> requested = {"a", "b"};
  absl::StatusOr<PayloadDescriptorSet> some =
      build_payload_descriptors_from_canonical_index(kIndex, requested, "");
  ASSERT_TRUE(some.ok()) << some.status();
  EXPECT_EQ(names_of(*some), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(some->descriptors[0].device_uuid().empty());

  // Two descriptors for the same tensor have equal offsets and so no defined order between them;
  // the count is what can be checked.
  const std::vector<std::string> twice = {"a", "a"};
  EXPECT_EQ(build_payload_descriptors_from_canonical_index(kIndex, twice, "")->descriptors.size(),
            2u);
  const std::vector<std::string> missing = {"c"};
  EXPECT_EQ(build_payload_descriptors_from_canonical_index(kIndex, missing, "").status(),
            absl::NotFoundError("requested tensor 'c' missing from canonical index"));
  // Longer arrays are accepted here (the index parser refuses them).
  EXPECT_TRUE(build_payload_descriptors_from_canonical_index(
                  R"({"a": [0, 1, [1], [1], "torch.int8", 0, "extra"]})", {}, "")
                  .ok());
}

// Numbers written as floats without a fraction are the whole numbers they are, as the model
// parser reads them.
TEST(PayloadDescriptorsTest, WholeFloatsAreReadAsWholeNumbers) {
  // Each numeric position is written with a decimal point, including the items inside shape and
  // stride. The values agree with one another: 2 x 3 one-byte elements make 6 bytes, and a row
  // stride of 3 is the row length.
  absl::StatusOr<PayloadDescriptorSet> set = build_payload_descriptors_from_canonical_index(
      R"({"t": [8.0, 6.0, [2.0, 3.0], [3.0, 1.0], "torch.int8", 4.0]})", {}, "");
  ASSERT_TRUE(set.ok()) << set.status();
  ASSERT_EQ(set->descriptors.size(), 1u);
  const v2::TensorPayloadDescriptor& d = set->descriptors[0];
  EXPECT_EQ(d.buffer_offset(), 8u);
  EXPECT_EQ(d.byte_length(), 6u);
  EXPECT_EQ(d.storage_offset(), 4u);
  // The repeated fields are copied into plain vectors so that they can be compared with a vector
  // in one step.
  EXPECT_EQ(std::vector<int64_t>(d.shape().begin(), d.shape().end()),
            (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(std::vector<int64_t>(d.stride().begin(), d.stride().end()),
            (std::vector<int64_t>{3, 1}));
}

TEST(PayloadDescriptorsTest, HostileIndexesAreRefused) {
  // Two rows sit on integer limits. In end_past_2_64 the offset is 2^64 - 1, so adding the size 1
  // would wrap to 0 in 64 bits. In dim_past_int64 the extent is 2^63, which read as a signed
  // 64-bit value becomes negative and is refused like the -1 of negative_dim.
  const struct {
    const char* name;
    // A std::string and not a literal pointer, because the deep-nesting row is joined together at
    // run time.
    std::string text;
    absl::StatusCode code;
    // Matching a part of the message lets a row name just the field at fault, or leave open the
    // parser's own wording after the colon.
    std::string message;  // substring
  } cases[] = {
      {"empty", "", absl::StatusCode::kInvalidArgument,
       "canonical index JSON is required for descriptor building"},
      {"not_json", "{", absl::StatusCode::kInvalidArgument,
       "Failed to parse canonical index JSON for descriptors: "},
      {"array", "[]", absl::StatusCode::kInvalidArgument, "canonical index JSON must be an object"},
      // A caller's or the store's index is held to the document bounds before it is parsed.
      {"nested_too_deep",
       R"({"t": [0, 1, )" + std::string(100000, '[') + std::string(100000, ']') +
           R"(, [1], "torch.int8", 0]})",
       absl::StatusCode::kInvalidArgument,
       "canonical index JSON nests containers deeper than 64 levels"},
      {"short", R"({"t": [0, 1, [1], [1], "torch.int8"]})", absl::StatusCode::kInvalidArgument,
       "canonical index entry for t must be array [offset,size,shape,stride,dtype,storage]"},
      {"negative_offset", R"({"t": [-8, 1, [1], [1], "torch.int8", 0]})",
       absl::StatusCode::kInvalidArgument, "offset"},
      {"fractional_size", R"({"t": [0, 1.5, [1], [1], "torch.int8", 0]})",
       absl::StatusCode::kInvalidArgument, "size"},
      {"fractional_shape", R"({"t": [0, 1, [1.5], [1], "torch.int8", 0]})",
       absl::StatusCode::kInvalidArgument, "shape"},
      {"negative_storage", R"({"t": [0, 1, [1], [1], "torch.int8", -1]})",
       absl::StatusCode::kInvalidArgument, "storage_offset"},
      {"end_past_2_64", R"({"t": [18446744073709551615, 1, [1], [1], "torch.int8", 0]})",
       absl::StatusCode::kInvalidArgument, "offset + size"},
      {"negative_dim", R"({"t": [0, 1, [-1], [1], "torch.int8", 0]})",
       absl::StatusCode::kInvalidArgument, "shape"},
      {"fractional_stride", R"({"t": [0, 1, [1], [0.5], "torch.int8", 0]})",
       absl::StatusCode::kInvalidArgument, "stride"},
      {"dim_past_int64", R"({"t": [0, 1, [9223372036854775808], [1], "torch.int8", 0]})",
       absl::StatusCode::kInvalidArgument, "shape"},
      {"dtype_number", R"({"t": [0, 1, [1], [1], 7, 0]})", absl::StatusCode::kInvalidArgument,
       "dtype"},
      {"shape_string", R"({"t": [0, 1, "x", [1], "torch.int8", 0]})",
       absl::StatusCode::kInvalidArgument, "shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No names are requested, so the builder goes through the index members themselves and has to
    // meet the bad entry.
    absl::Status status = build_payload_descriptors_from_canonical_index(c.text, {}, "").status();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message));
  }
}

// Builds one plan record. The dtype stays torch.float16 and the strides stay 1 whatever the
// arguments are, so a test that passes element_size 4 shows that the byte length follows
// element_size and not the dtype's name.
view::TensorTransform record(std::string name, uint64_t offset, std::vector<int64_t> shape,
                             uint64_t element_size) {
  view::TensorTransform r;
  r.name = std::move(name);
  r.dst_offset = offset;
  // Not zero, so a descriptor that failed to carry the field over would show the protobuf default
  // and be noticed.
  r.storage_offset = 1;
  r.dst_shape = std::move(shape);
  // Sized from r.dst_shape, not from shape, whose contents were moved away on the line before.
  r.dst_stride = std::vector<int64_t>(r.dst_shape.size(), 1);
  r.dtype = "torch.float16";
  r.element_size = element_size;
  return r;
}

TEST(PayloadDescriptorsTest, FromTransformPlan) {
  // The records are listed with the higher offset first, 64 before 0, so the plan order cannot
  // pass for the sorted order. The lengths are 2 x 3 x 2 = 12 bytes for a and 1 x 4 = 4 bytes for
  // b.
  const std::vector<view::TensorTransform> plan = {record("a", 64, {2, 3}, 2),
                                                   record("b", 0, {}, 4)};
  absl::StatusOr<PayloadDescriptorSet> all =
      build_payload_descriptors_from_transform_plan(plan, {}, "GPU-1");
  ASSERT_TRUE(all.ok()) << all.status();
  EXPECT_EQ(names_of(*all), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(all->descriptors[0].byte_length(), 4u);   // empty shape: one element
  EXPECT_EQ(all->descriptors[1].byte_length(), 12u);  // always shape x element size
  EXPECT_EQ(all->descriptors[1].storage_offset(), 1u);

  const std::vector<std::string> want_a = {"a"};
  EXPECT_EQ(names_of(*build_payload_descriptors_from_transform_plan(plan, want_a, "")),
            (std::vector<std::string>{"a"}));
  // One known and one unknown name: a single missing tensor fails the whole call instead of giving
  // a shorter list.
  const std::vector<std::string> want_c = {"a", "c"};
  EXPECT_EQ(build_payload_descriptors_from_transform_plan(plan, want_c, "").status(),
            absl::NotFoundError("requested tensor 'c' missing from view transform"));
  const std::vector<view::TensorTransform> zero = {record("z", 0, {2}, 0)};
  EXPECT_EQ(build_payload_descriptors_from_transform_plan(zero, {}, "").status(),
            absl::InvalidArgumentError("Invalid element_size_bytes for tensor z"));
  // The two records overflow at different steps. For h the element count itself is 2^32 x 2^32 =
  // 2^64. For g the count 2^62 still fits, and multiplying by the element size 8 gives 2^65.
  const std::vector<view::TensorTransform> huge = {record("h", 0, {1ll << 32, 1ll << 32}, 1),
                                                   record("g", 0, {1ll << 62}, 8)};
  for (const view::TensorTransform& r : huge) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(build_payload_descriptors_from_transform_plan({r}, {}, "").status().code(),
              absl::StatusCode::kOutOfRange);
  }
}

// Can be run again over an earlier result: create_directories accepts an existing directory, and
// the stream truncates the old file.
std::filesystem::path write_index_dir(const std::string& name, const std::string& text) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / name;
  std::filesystem::create_directories(dir);
  // The stream is a temporary that closes at the end of this statement, so the text is written out
  // before a caller gets the path.
  std::ofstream(dir / "tensor_index.json") << text;
  return dir;
}

TEST(ResponseIndexTest, WhereTheIndexTextComesFrom) {
  // The disk's index is read through the index parser, which holds every tensor to its bytes.
  const std::filesystem::path dir = write_index_dir(
      "disk_index", R"({"a": [100, 8, [2], [1], "torch.float32", 0],
                        "b": [0, 10, [3], [1], "torch.float16", 4]})");
  int engine_calls = 0;
  absl::StatusOr<std::string> engine_answer =
      std::string(R"({"e": [0, 1, [1], [1], "torch.int8", 0]})");
  // Captures by reference, so assigning engine_answer later changes what the same engine returns.
  // The check on id proves that the request's selection id is used, since the response below
  // carries a different one.
  CanonicalIndexLookup engine = [&](std::string_view id) -> absl::StatusOr<std::string> {
    ++engine_calls;
    EXPECT_EQ(id, "mi2:sel:x");
    return engine_answer;
  };
  v2::MaterializeReplicaRequest request;
  request.mutable_selection()->set_artifact_id("mi2:sel:x");
  v2::MaterializeReplicaResponse response;
  response.set_artifact_id("mi2:resp:y");
  response.set_disk_path(dir.string());

  // The engine knows the artifact: the disk is not read.
  EXPECT_EQ(*resolve_response_canonical_index_json(response, request, engine), *engine_answer);
  // The engine fails: the disk decides.
  engine_answer = absl::NotFoundError("local canonical index not found");
  absl::StatusOr<std::string> from_disk =
      resolve_response_canonical_index_json(response, request, engine);
  ASSERT_TRUE(from_disk.ok()) << from_disk.status();
  // torch.float16 occurs in the disk text and not in the engine's earlier answer, which identifies
  // the source.
  EXPECT_THAT(*from_disk, HasSubstr("torch.float16"));
  // With no path left to fall back on, the engine's own error comes through unchanged.
  response.clear_disk_path();
  EXPECT_EQ(resolve_response_canonical_index_json(response, request, engine).status(),
            absl::NotFoundError("local canonical index not found"));
  // View bytes win over everything.
  response.set_view_index_bytes("{}");
  EXPECT_EQ(*resolve_response_canonical_index_json(response, request, engine), "{}");
  // The three calls are the success, the disk fallback and the failure without a path. The view
  // bytes were returned without asking the engine.
  EXPECT_EQ(engine_calls, 3);

  // Neither an id nor a path is set. If the engine were asked all the same, the id check inside
  // the lambda would fail.
  v2::MaterializeReplicaResponse bare;
  EXPECT_EQ(
      resolve_response_canonical_index_json(bare, v2::MaterializeReplicaRequest(), engine).status(),
      absl::NotFoundError("canonical index JSON unavailable for materialization response"));
  EXPECT_EQ(read_disk_canonical_index_json("").status(), absl::NotFoundError("disk_path is empty"));
}

TEST(ResponseIndexTest, FillsIndexDescriptorsSubsetAndTicket) {
  const std::vector<std::string> requested = {"a", "b"};
  v2::MaterializeReplicaResponse response;
  // Any value but the default zero will do: it makes the later comparison with the ticket's status
  // show a real copy. It has to be set before the fill.
  response.set_status(v2::MaterializeReplicaStatus(1));
  // The input holds views, spans and a pointer, not copies, so requested has to be a named vector
  // that outlives the call.
  ResponseIndexInput input{.index_json = kIndex,
                           .tensor_names = requested,
                           .wait_for_completion = false,
                           .descriptor_device_uuid = "GPU-1",
                           .view_subset_hash = "subset",
                           .replica_uuid = "r-1",
                           .ticket_device_uuid = "GPU-1"};
  ASSERT_TRUE(fill_materialize_replica_response_index(&response, input).ok());
  EXPECT_EQ(response.canonical_index_bytes(), kIndex);
  EXPECT_EQ(response.generation(), canonical_index_generation(kIndex));
  ASSERT_EQ(response.payloads_size(), 2);
  EXPECT_EQ(response.payloads(0).name(), "b");
  EXPECT_EQ(response.view_subset().subset_hash(), "subset");
  EXPECT_THAT(response.view_subset().tensor_names(), ElementsAre("b", "a"));  // by offset
  EXPECT_EQ(response.ticket().replica_uuid(), "r-1");
  EXPECT_EQ(response.ticket().status(), response.status());
  EXPECT_EQ(response.ticket().device_uuid(), "GPU-1");
  // The time comes from a clock, so the test can ask no more than that it was set.
  EXPECT_GT(response.ticket().created_at().seconds(), 0);

  // Waiting calls get no ticket; a plan that is not an identity gives its descriptors.
  view::CompactViewPlan plan;
  plan.transform.tensors = {record("a", 0, {5}, 2)};
  v2::MaterializeReplicaResponse waited;
  const std::vector<std::string> only_a = {"a"};
  ResponseIndexInput wait_input{.index_json = kIndex,
                                .tensor_names = only_a,
                                .wait_for_completion = true,
                                .replica_uuid = "r-1",
                                .view_plan = &plan,
                                .descriptors_from_plan = true};
  ASSERT_TRUE(fill_materialize_replica_response_index(&waited, wait_input).ok());
  // replica_uuid was given here too, so it is the waiting alone that keeps the ticket out.
  EXPECT_FALSE(waited.has_ticket());
  ASSERT_EQ(waited.payloads_size(), 1);
  EXPECT_EQ(waited.payloads(0).byte_length(), 10u);   // from the plan, not the index's 8
  EXPECT_EQ(waited.payloads(0).buffer_offset(), 0u);  // the view offset, not the index's 100

  // A failure keeps the index bytes and generation already written.
  v2::MaterializeReplicaResponse failed;
  const std::vector<std::string> missing = {"c"};
  ResponseIndexInput bad{.index_json = kIndex, .tensor_names = missing};
  EXPECT_EQ(fill_materialize_replica_response_index(&failed, bad).code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(failed.canonical_index_bytes(), kIndex);
  EXPECT_NE(failed.generation(), 0u);
  // No partial payload list is left behind by the failed lookup.
  EXPECT_EQ(failed.payloads_size(), 0);
}

}  // namespace
}  // namespace marrowgate::daemon
