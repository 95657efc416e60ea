/*
 * Tests how a payload is served and reassembled in chunks and how the form of a home get item is
 * chosen. The window cases are a table run against chunk_window. The reader cases drive one
 * ChunkedPayloadRead step by step, because each accepted chunk moves the offset and limit that the
 * next step expects. Error texts are compared in full, so rewording a rule's message fails here.
 */
#include "marrowgate/daemon/v2/rules/payload_chunk_rules.h"

#include <string>

#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"

namespace marrowgate::daemon::wire {
namespace {

using testing::parse_text;

// An offset equal to the size is a valid empty read at the end, while one past it is OutOfRange. A
// request limit of 0 falls back to the configured one, and a nonzero limit wins even when larger:
// 50 against a configured 8 yields 50. kMaxChunkResponseBytes bounds a limit of 1 << 39 and also
// stands in when both limits are 0.
TEST(ChunkWindowTest, OffsetsLimitsAndEof) {
  struct Case {
    const char* name;
    uint64_t size, offset, max_bytes, configured;
    absl::StatusCode code;
    uint64_t length;
    bool eof;
  };
  // The error row leaves out length and eof; they are zero-filled and not compared, as the loop
  // moves on after an error.
  const Case cases[] = {
      {"offset_at_size", 10, 10, 4, 8, absl::StatusCode::kOk, 0, true},
      {"offset_past_size", 10, 11, 4, 8, absl::StatusCode::kOutOfRange},
      {"zero_max_uses_configured", 100, 0, 0, 8, absl::StatusCode::kOk, 8, false},
      {"zero_max_rest_shorter", 5, 0, 0, 8, absl::StatusCode::kOk, 5, true},
      {"max_larger_than_rest", 10, 6, 100, 0, absl::StatusCode::kOk, 4, true},
      {"max_above_configured_is_served", 100, 0, 50, 8, absl::StatusCode::kOk, 50, false},
      {"max_past_the_message_cap", 1ull << 40, 0, 1ull << 39, 8, absl::StatusCode::kOk,
       kMaxChunkResponseBytes, false},
      {"nothing_configured", 1ull << 40, 0, 0, 0, absl::StatusCode::kOk, kMaxChunkResponseBytes,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = chunk_window(PayloadRefKind::kPayloadRef, c.size, c.offset, c.max_bytes, c.configured);
    ASSERT_EQ(w.status().code(), c.code);
    if (!w.ok()) {
      EXPECT_EQ(w.status().message(), "payload_ref offset exceeds payload size");
      continue;
    }
    EXPECT_EQ(w->length, c.length);
    EXPECT_EQ(w->eof, c.eof);
  }
  // The start of the message follows the kind of reference; offset 2 in a payload of size 1 is
  // past the end.
  EXPECT_EQ(chunk_window(PayloadRefKind::kBatchPayloadRef, 1, 2, 0, 0).status().message(),
            "batch_payload_ref offset exceeds payload size");
}

TEST(ChunkedPayloadReadTest, AssemblesChunksAndRefusesBadResponses) {
  // The destination's last byte is a guard: a chunk longer than wanted never reaches it.
  std::string destination(6, '.');
  ChunkedPayloadRead read(PayloadRefKind::kPayloadRef, /*start=*/2, /*wanted=*/5, /*total=*/10,
                          destination.data());
  EXPECT_EQ(read.next_offset(), 2u);
  // The caller's 3 is below the 5 bytes still wanted, so it stands.
  EXPECT_EQ(read.next_max_bytes(3), 3u);
  ASSERT_TRUE(read.accept("abc", 10, false).ok());
  EXPECT_EQ(read.next_offset(), 5u);
  // With 0 the caller sets no limit, and the reader asks for what remains: 5 - 3 = 2.
  EXPECT_EQ(read.next_max_bytes(0), 2u);
  ASSERT_TRUE(read.accept("defgh", 10, true).ok());  // more than wanted: only two bytes kept
  EXPECT_TRUE(read.done());
  EXPECT_EQ(read.got(), 5u);
  EXPECT_EQ(destination, "abcde.");

  std::string scratch(4, '\0');
  // A refused chunk leaves the reader as it was, so one object can go through several failures and
  // still report 0 bytes.
  ChunkedPayloadRead bad(PayloadRefKind::kBatchPayloadRef, 0, 4, 4, scratch.data());
  EXPECT_EQ(bad.accept("ab", 5, false),
            absl::DataLossError("batch_payload_ref total_size mismatch"));
  // An empty chunk that does not end the payload makes no progress, and a fetch loop that took it
  // could repeat the same offset forever.
  EXPECT_EQ(bad.accept("", 4, false),
            absl::DataLossError("batch_payload_ref fetch returned empty non-terminal chunk"));
  EXPECT_EQ(bad.got(), 0u);
  // This overload takes a whole response: its MISS status becomes NotFound and its message is
  // carried over.
  const auto miss = parse_text<v2::FetchBatchPayloadRefChunkResponse>(
      R"(status: BATCH_ITEM_STATUS_MISS message: "batch_payload_ref expired")");
  const absl::Status s = bad.accept(miss);
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(s.message(), "batch_payload_ref expired");

  // The reader accepts an early end after 2 of 4 bytes; it is check_whole_body_read that reports
  // the shortfall.
  ChunkedPayloadRead early(PayloadRefKind::kPayloadRef, 0, 4, 4, scratch.data());
  ASSERT_TRUE(early.accept("ab", 4, true).ok());
  EXPECT_EQ(check_whole_body_read(early, 4),
            absl::DataLossError("payload_ref fetch terminated before expected size"));
  // With 0 as the second argument the same reader gets the empty-payload error, although it holds
  // 2 bytes.
  EXPECT_EQ(check_whole_body_read(early, 0),
            absl::DataLossError("payload_ref fetch returned empty payload"));

  // An empty request is reported for payload_ref, which fixes the order of the two checks.
  EXPECT_EQ(validate_fetch_request(v2::FetchPayloadRefChunkRequest()).message(),
            "payload_ref is required");
  EXPECT_EQ(
      validate_fetch_request(parse_text<v2::FetchPayloadRefChunkRequest>(R"(payload_ref: "t")"))
          .message(),
      "artifact_id is required");
}

// Presence is enough for the slice, so an empty one still wins over inline bytes. A MISS yields
// kNone even when the item carries bytes.
TEST(HomeGetItemTest, TheSliceThenTheInlineBytesThenTheReferenceDecide) {
  const struct {
    const char* item;
    HomeGetPayloadForm form;
  } cases[] = {
      {R"(status: BATCH_ITEM_STATUS_OK payload_ref: "t")", HomeGetPayloadForm::kPayloadRef},
      {R"(status: BATCH_ITEM_STATUS_OK inline_payload: "x")", HomeGetPayloadForm::kInline},
      {R"(status: BATCH_ITEM_STATUS_OK payload_ref: "t" inline_payload: "x")",
       HomeGetPayloadForm::kInline},
      {R"(status: BATCH_ITEM_STATUS_OK batch_payload_slice {} inline_payload: "x")",
       HomeGetPayloadForm::kBatchSlice},
      {R"(status: BATCH_ITEM_STATUS_OK batch_payload_slice {} payload_ref: "t")",
       HomeGetPayloadForm::kBatchSlice},
      {R"(status: BATCH_ITEM_STATUS_OK batch_payload_slice {})", HomeGetPayloadForm::kBatchSlice},
      {"status: BATCH_ITEM_STATUS_MISS", HomeGetPayloadForm::kNone},
      {R"(status: BATCH_ITEM_STATUS_MISS inline_payload: "x")", HomeGetPayloadForm::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    absl::StatusOr<HomeGetPayloadForm> form =
        home_get_payload_form(parse_text<v2::HomeBatchGetItem>(c.item));
    ASSERT_TRUE(form.ok()) << form.status();
    EXPECT_EQ(*form, c.form);
  }
  // An OK item without a payload is an error, whereas a MISS without one is an ordinary kNone.
  EXPECT_EQ(home_get_payload_form(parse_text<v2::HomeBatchGetItem>("status: BATCH_ITEM_STATUS_OK"))
                .status()
                .message(),
            "home get returned no payload");
}

}  // namespace
}  // namespace marrowgate::daemon::wire
