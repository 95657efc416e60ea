/*
 * Checks the progress lines by counting substrings in captured log output, and the source table by
 * watching keep-alives through weak pointers. No test sleeps: setting next_log_ms to 0 makes the
 * next progress line due at once.
 */
#include "core/communicator/engine/transfer_progress.h"

#include <memory>
#include <string>

#include "core/common/memory/testing/log_capture.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;

// Equals kProgressMinBytes (2^26), so it is the smallest total that gets a state.
constexpr uint64_t k64MiB = uint64_t{64} << 20;

TEST(TransferProgressTest, StartsOnlyFrom64MiB) {
  LogCapture log;
  EXPECT_EQ(start_transfer_progress("k", "r", "p", "target", "mtcp", k64MiB - 1), nullptr);
  EXPECT_EQ(log.count("[xfer_progress]"), 0);
  auto state = start_transfer_progress("k", "r", "p", "target", "mtcp", k64MiB);
  ASSERT_NE(state, nullptr);
  // 64 MiB is exactly 0.0625 GiB, which three decimals print as 0.062.
  EXPECT_EQ(log.count("[xfer_progress] side=target transport=mtcp state=start peer=p request=r "
                      "total_gib=0.062"),
            1);
}

TEST(TransferProgressTest, OneProgressLinePerSecondAndOneFinalLine) {
  auto state = start_transfer_progress("k", "r", "p", "source", "mtcp", k64MiB);
  LogCapture log;
  EXPECT_EQ(advance_transfer_progress(state, 1 << 20), uint64_t{1} << 20);
  EXPECT_EQ(log.count("state=progress"), 0);  // within the first second
  state->next_log_ms.store(0);                // the second has passed
  advance_transfer_progress(state, 1 << 20);
  // The call before it claimed the line and moved next_log_ms a second ahead, so this one finds
  // nothing due.
  advance_transfer_progress(state, 1 << 20);  // right after: no second line
  EXPECT_EQ(log.count("state=progress"), 1);
  // The counter now stands at 3 + 64 = 67 MiB. Passing the total returns before the time check, so
  // no progress line is written here.
  EXPECT_EQ(advance_transfer_progress(state, k64MiB), k64MiB);  // capped at the total
  finish_transfer_progress(state, absl::OkStatus());
  finish_transfer_progress(state, absl::OkStatus());
  EXPECT_EQ(log.count("state=done"), 1);
  // Full although 67 MiB were counted, because the finish clips the count to the total before
  // drawing.
  EXPECT_EQ(log.count("bar=[##################] 100.0%"), 1);
  EXPECT_EQ(advance_transfer_progress(state, 5), k64MiB);  // finished: nothing changes
}

TEST(TransferProgressTest, ShortensLongTexts) {
  LogCapture log;
  const std::string request80(80, 'r');
  const std::string request81(81, 's');
  auto whole = start_transfer_progress("k", request80, "p", "target", "mtcp", k64MiB);
  auto cut = start_transfer_progress("k", request81, "p", "target", "mtcp", k64MiB);
  // The trailing space matters: it shows that the request ends there, uncut at exactly 80
  // characters.
  EXPECT_EQ(log.count("request=" + request80 + " "), 1);
  EXPECT_EQ(log.count("request=" + std::string(77, 's') + "... "), 1);
  // Not hex digits: a long run of them is a key's random part and logged as "<random>".
  finish_transfer_progress(whole, absl::InternalError(std::string(200, 'x')));
  EXPECT_EQ(log.count("state=failed"), 1);
  // The error limit is 120: 117 characters plus the ellipsis. The newline shows that the error
  // ends the line.
  EXPECT_EQ(log.count("error=" + std::string(117, 'x') + "...\n"), 1);
}

// The request and the error name the tensor key: both are logged as keys are, random part hidden.
TEST(TransferProgressTest, KeysInTheLinesKeepTheirRandomPartOut) {
  const std::string random = "2c7afccac927c94526545b27b2b03e28";
  LogCapture log;
  auto state = start_transfer_progress("k", "t-" + random + ":0#1", "p", "source", "mtcp", k64MiB);
  state->next_log_ms.store(0);
  advance_transfer_progress(state, 1 << 20);
  finish_transfer_progress(state, absl::NotFoundError("tensor not found: t-" + random));
  // Three lines carry the request: start, progress and failed. The text around the random part,
  // "t-" and ":0#1", is kept.
  EXPECT_EQ(log.count("request=t-<random>:0#1 "), 3) << log.text();
  EXPECT_EQ(log.count("error=tensor not found: t-<random>\n"), 1) << log.text();
  EXPECT_EQ(log.count(random), 0) << log.text();
}

TEST(TransferProgressTest, SourceTableReplacesAndEnds) {
  SourceTransferTable table;
  LogCapture log;
  auto keep1 = std::make_shared<int>(1);
  std::weak_ptr<int> weak1 = keep1;
  // Moving the pointer in leaves the table as sole owner, so weak1 expires exactly when the table
  // lets go.
  auto first = table.begin("req", "peer", "mtcp", k64MiB, std::move(keep1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(table.find(make_transfer_key("req", "peer")), first);
  auto second = table.begin("req", "peer", "mtcp", k64MiB, std::make_shared<int>(2));
  EXPECT_TRUE(weak1.expired());  // the older keep-alive is dropped
  // Written by the second begin, which finishes the first state with ABORTED.
  EXPECT_EQ(log.count("state=failed"), 1);
  EXPECT_EQ(log.count("error=replaced by newer source transfer"), 1);
  table.end("req@peer", absl::OkStatus());
  EXPECT_EQ(log.count("state=done"), 1);
  EXPECT_EQ(table.find("req@peer"), nullptr);
  table.end("req@peer", absl::OkStatus());  // nothing left: no-op
  EXPECT_EQ(log.count("state=done"), 1);

  // A small transfer keeps only its keep-alive, until it ends.
  auto small = std::make_shared<int>(3);
  std::weak_ptr<int> weak_small = small;
  // 10 bytes are below the minimum, so there is no state to return, yet the keep-alive is stored
  // under "s@peer".
  EXPECT_EQ(table.begin("s", "peer", "mtcp", 10, std::move(small)), nullptr);
  EXPECT_FALSE(weak_small.expired());
  table.end("s@peer", absl::OkStatus());
  EXPECT_TRUE(weak_small.expired());
}

}  // namespace
}  // namespace marrowgate::communicator::engine
