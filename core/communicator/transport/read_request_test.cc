/*
 * Drives the reader-side request with no network: the tests stand in for the caller, the posting
 * path, the pollers and competing completers by calling its hooks directly, then read the outcome
 * through the future or the callbacks. Completion happens at most once per request and its future
 * can be taken only once, so scenarios needing a clean state build their own request. The
 * profiling switch is process-wide and sampled at construction, so tests that turn it on turn it
 * off again before they go on; otherwise later tests would create profiled requests.
 */
#include "core/communicator/transport/read_request.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/communicator/transport/partition_tensor.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::transport {
namespace {

// `bytes` sizes the local tensor, and the request takes its total from that. The remaining
// arguments are fixed and independent of it: base offset 4096, sequence number 7 and rail 65535,
// meaning none.
std::shared_ptr<ReadRequest> tensor_read(uint64_t bytes = 4096) {
  auto tensor = std::make_shared<PartitionTensor>("dst", nullptr, bytes, 0, nullptr);
  return std::make_shared<ReadRequest>("w", "127.0.0.1", 7000, tensor, 4096, 7, 65535);
}

TEST(ReadRequestTest, NamesAndSizes) {
  auto read = tensor_read(100);
  // The 4096 here is the base offset in the remote tensor, not the read's size, which is 100.
  EXPECT_EQ(read->request_name(), "w:4096#7");
  EXPECT_EQ(read->peer_address(), "127.0.0.1:7000");
  EXPECT_EQ(read->total_bytes, 100u);
  EXPECT_EQ(read->kind, ReadRequest::kTensorRead);

  auto plan = std::make_shared<PreparedReadPlan>();
  plan->device_name = "mlx5_1";
  plan->total_bytes = 1 << 20;
  // The rail passed here is 1 while the plan's own `rail_id` stays 0, so the result's rail below
  // can only have come from this argument; the device name comes from the plan.
  ReadRequest plan_read("plan", "10.0.0.2", 7001, plan, 12, 1);
  EXPECT_EQ(plan_read.request_name(), "read_plan#12");
  EXPECT_EQ(plan_read.seq, 12u);
  EXPECT_EQ(plan_read.total_bytes, 1u << 20);
  // Completing before the future is taken loses nothing: the promise keeps the result until
  // `get_future` is called.
  plan_read.complete(absl::OkStatus());
  const ReadResult result = plan_read.get_future().get();
  EXPECT_EQ(result.device_name, "mlx5_1");
  EXPECT_EQ(result.key, "plan");
  EXPECT_EQ(result.rail, 1);
}

TEST(ReadRequestTest, CompletesExactlyOnceUnderConcurrentCompleters) {
  auto read = tensor_read();
  std::atomic<int> done_runs{0};
  std::atomic<int> complete_runs{0};
  read->set_on_done([&] { ++done_runs; });
  read->set_callbacks(nullptr, [&](const absl::Status&) { ++complete_runs; });
  auto future = read->get_future();

  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const absl::Status status =
          i == 0 ? absl::OkStatus() : absl::InternalError(std::to_string(i));
      // `complete` returns true when the request was already completed, so false marks the one
      // thread that won.
      if (!read->complete(status)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(done_runs.load(), 1);
  EXPECT_EQ(complete_runs.load(), 1);
  EXPECT_TRUE(read->is_completed());
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Which of the eight statuses won depends on thread timing, so the value is dropped; only the
  // single completion is checked.
  future.get();

  // Later completions change nothing and run nothing; a late on_done runs at once.
  EXPECT_TRUE(read->complete(absl::CancelledError("late")));
  EXPECT_EQ(complete_runs.load(), 1);
  bool late = false;
  read->set_on_done([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(ReadRequestTest, FirstStatusIsTheResult) {
  auto read = tensor_read();
  auto future = read->get_future();
  EXPECT_FALSE(read->complete(absl::NotFoundError("gone")));
  EXPECT_TRUE(read->complete(absl::OkStatus()));
  EXPECT_EQ(future.get().status.code(), absl::StatusCode::kNotFound);
}

TEST(ReadRequestTest, UnitsCompleteWindowsInPostingOrder) {
  auto read = tensor_read(60);
  std::vector<uint64_t> progress;
  std::vector<int> windows_done;
  read->set_callbacks(
      [&](uint64_t done, uint64_t total) {
        EXPECT_EQ(total, 60u);
        progress.push_back(done);
      },
      nullptr);
  read->set_window_done_callback(
      [&](const ReadWindowRecord& w) { windows_done.push_back(w.window_id); });
  // Window 1 waits for two units and window 2 for one. The ids noted below, one per unit, tell
  // each completion which window to count down, and the lengths tell it how many bytes to report.
  read->add_window({1, 0, {0, 10}, 2, true});
  read->add_window({2, 1, {30}, 1, false});
  for (int id : {1, 1, 2}) read->note_posted_window(id);
  for (int length : {10, 20, 30}) read->record_posted_length(length);
  read->add_posted_units(3);

  // Passing 0 bytes makes the request use the recorded lengths: this unit reports 10 and leaves
  // window 1 with one unit pending.
  EXPECT_FALSE(read->complete_unit(0));
  EXPECT_TRUE(windows_done.empty());
  read->set_posting_done();
  // Two of three units are done, 10 + 20 = 30 bytes. Window 1 is finished, but posted work
  // remains, so the answer is still false although posting has ended.
  EXPECT_FALSE(read->complete_unit(0));
  EXPECT_EQ(windows_done, (std::vector<int>{1}));
  EXPECT_TRUE(read->complete_unit(0));
  EXPECT_EQ(windows_done, (std::vector<int>{1, 2}));
  EXPECT_EQ(progress, (std::vector<uint64_t>{10, 30, 60}));

  // A transport that counts bytes itself passes them and never sets posting done.
  auto mtcp = tensor_read(8);
  // All 8 bytes have arrived, yet the answer is false because posting was never declared done.
  EXPECT_FALSE(mtcp->complete_unit(8));
  EXPECT_EQ(mtcp->progress_bytes(), 8u);
}

// A failed request completes only once none of its expected reads can still land, and takes no
// reads after that.
TEST(ReadRequestTest, ReadFailuresWaitForTheOutstandingReads) {
  using State = ReadRequest::ReadsState;
  const absl::Status lost = absl::InternalError("lost");
  enum Op { kExpect, kExpectRefused, kFinishOk, kFinishError, kCancel, kFail };
  // One scripted call and the completion state required right after it; `n` is used only by the
  // expect and cancel operations.
  struct Step {
    Op op;
    int n;
    bool completed_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    State last;  // what the last finish_read answered
  };
  // A failure completes the request in whichever call brings the outstanding count to zero. With 3
  // expected, one landing and then 2 cancelled leaves 0, so the cancel completes it and the last
  // `finish_read` answer stays kPending. Cancelling 2 first leaves 1, so the read that lands
  // afterwards completes it and answers kFailed, even though its own status is OK.
  const Case cases[] = {
      {"all_fine",
       {{kExpect, 2, false}, {kFinishOk, 0, false}, {kFinishOk, 0, false}},
       State::kDrained},
      {"error_then_the_last_read",
       {{kExpect, 2, false}, {kFinishError, 0, false}, {kFinishOk, 0, true}},
       State::kFailed},
      {"refused_after_one_landed",
       {{kExpect, 3, false}, {kFinishOk, 0, false}, {kCancel, 2, true}},
       State::kPending},
      {"refused_before_any_landed",
       {{kExpect, 3, false}, {kCancel, 2, false}, {kFinishOk, 0, true}},
       State::kFailed},
      {"failure_with_nothing_in_flight", {{kFail, 0, true}}, State::kPending},
      {"no_reads_once_a_failure_completed_it",
       {{kFail, 0, true}, {kExpectRefused, 1, true}},
       State::kPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tensor_read();
    std::future<ReadResult> future = r->get_future();
    State last = State::kPending;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      switch (step.op) {
        case kExpect:
          EXPECT_TRUE(r->expect_reads(step.n));
          break;
        case kExpectRefused:
          EXPECT_FALSE(r->expect_reads(step.n));
          break;
        case kFinishOk:
          last = r->finish_read(absl::OkStatus());
          break;
        case kFinishError:
          last = r->finish_read(lost);
          break;
        case kCancel:
          r->cancel_expected_reads(step.n, lost);
          break;
        case kFail:
          r->fail_reads(lost);
          break;
      }
      EXPECT_EQ(r->is_completed(), step.completed_after);
    }
    EXPECT_EQ(last, c.last);
    // In the all-fine case the reads drain without completing the request, so its future is not
    // ready and `get` would block.
    if (r->is_completed()) {
      ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      EXPECT_EQ(future.get().status, lost);  // success stays the transport's to report
    }
  }
}

TEST(ReadRequestTest, ProfileSwitchAppliesToRequestsCreatedAfterIt) {
  struct Case {
    const char* value;
    bool want;
  };
  // Matching is exact, not case-insensitive: "on", "ON" and "True" are accepted while "On" is not.
  // Null stands for an unset variable.
  const Case cases[] = {{"on", true},  {"ON", true},   {"1", true},  {"True", true},
                        {"On", false}, {"yes", false}, {"2", false}, {nullptr, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(parse_rdma_read_profile(c.value), c.want) << (c.value ? c.value : "unset");
  }

  set_rdma_read_profile_enabled(false);
  auto quiet = tensor_read();
  set_rdma_read_profile_enabled(true);
  auto profiled = tensor_read();
  // The switch is off again before any hook runs, so what gets counted depends on the value each
  // request took at creation.
  set_rdma_read_profile_enabled(false);
  for (auto* read : {quiet.get(), profiled.get()}) {
    read->note_response_units(3);
    read->note_posted(2);
    read->note_completion();
    read->note_chunk(4);
    read->note_time_us(9);
    read->complete(absl::OkStatus());
  }
  const ReadResult off = quiet->get_future().get();
  EXPECT_FALSE(quiet->profile);
  EXPECT_EQ(off.posted_wrs + off.completions + off.response_units + off.reported_us, 0u);
  const ReadResult on = profiled->get_future().get();
  // One call counts as one event however many units it carries, here 3.
  EXPECT_EQ(on.response_events, 1u);
  EXPECT_EQ(on.response_units, 3u);
  EXPECT_EQ(on.posted_wrs, 2u);
  EXPECT_EQ(on.completions, 1u);
  EXPECT_EQ(on.chunk_units, 4u);
  EXPECT_EQ(on.reported_us, 9u);
  // Equality is allowed because both stamps can fall within the same microsecond.
  EXPECT_GE(on.last_completion_us, on.first_post_us);
}

TEST(ReadRequestTest, ACompletionStampedBeforeTheFirstPostGivesNoPostToCompletionTime) {
  set_rdma_read_profile_enabled(true);
  auto read = tensor_read();
  set_rdma_read_profile_enabled(false);
  read->note_completion();
  // Wait (on the clock, not a sleep) until the next stamp must land on a later microsecond.
  const auto stamped = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - stamped < std::chrono::microseconds(2)) {
  }
  read->note_posted(1);
  read->complete(absl::OkStatus());
  const ReadResult result = read->get_future().get();
  EXPECT_GT(result.first_post_us, result.last_completion_us);
  // The stamps are unsigned, so a plain subtraction would wrap: completion at 1 and post at 3
  // would give 18446744073709551614 instead of 0.
  EXPECT_EQ(result.post_to_last_completion_us, 0u);
}

TEST(ReadRequestTest, ClockHooksOnManyThreadsGiveCostsWithinTheRequestsLife) {
  // Pollers and receive threads lap the request's stopwatch at once: every cost is an interval
  // of the request's life (never a wrapped difference), and only the marks called are set.
  const uint64_t born = misc::now_us();
  auto read = tensor_read();
  auto untouched = tensor_read();
  untouched->mark_response();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&read] {
      for (int i = 0; i < 2000; ++i) {
        read->mark_response();
        read->mark_read_cost();
        read->mark_queue_cost();
        read->mark_regmr_cost();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // `born` was read before the request existed and this is read after the threads joined, so the
  // span encloses every marked interval.
  const uint64_t life = misc::now_us() - born;
  read->complete(absl::OkStatus());
  untouched->complete(absl::OkStatus());
  const ReadResult r = read->get_future().get();
  for (const uint64_t cost :
       {r.request_cost_us, r.read_cost_us, r.rdma_queue_cost_us, r.rdma_regmr_cost_us}) {
    EXPECT_LE(cost, life);
  }
  const ReadResult u = untouched->get_future().get();
  EXPECT_LE(u.request_cost_us, life);
  EXPECT_EQ(u.read_cost_us, 0u);
  EXPECT_EQ(u.rdma_queue_cost_us, 0u);
  EXPECT_EQ(u.rdma_regmr_cost_us, 0u);
}

TEST(ReadRequestTest, ResultMembersKeepTheirOrderAndDefaults) {
  // Designated initialisers compile only in declaration order.
  const ReadResult set{.reported_us = 1,
                       .spare_number = 2,
                       .rail = 3,
                       .device_name = "mlx5_0",
                       .spare_text = "x",
                       .key = "k"};
  EXPECT_EQ(set.spare_number, 2u);
  const ReadResult fresh;
  EXPECT_EQ(fresh.spare_number, 0u);
  EXPECT_EQ(fresh.rail, 65535);
  EXPECT_TRUE(fresh.spare_text.empty());
}

TEST(ReadRequestTest, FailedReadFutureIsReadyWithInternal) {
  auto future = failed_read_future("failed to read tensor through un-initiated engine");
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const ReadResult result = future.get();
  // Compares code and message together, so the text must reach the caller unchanged.
  EXPECT_EQ(result.status,
            absl::InternalError("failed to read tensor through un-initiated engine"));
  EXPECT_EQ(result.rail, 65535);
  EXPECT_TRUE(result.key.empty());
}

}  // namespace
}  // namespace marrowgate::communicator::transport
