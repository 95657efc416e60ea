/*
 * Drives the simulated NCCL through its function table, then checks how the library loader picks a
 * shared object. Fixture tests build a clique with make_clique, issue calls for all ranks from one
 * thread inside a group, and call sync_all before reading buffers, since a successful group_end
 * only queues the copies. Index i names the same member in comms_, streams_ and buffers_, and is
 * also its device ordinal. Failure cases separate errors returned by the call itself from those
 * that appear only at the group's end.
 */
#include <cstring>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/nccl_api.h"
#include "core/cuda/nccl_fake.h"
#include "gtest/gtest.h"

namespace marrowgate::cuda {
namespace {

// A clique of the simulated NCCL over devices {0 .. n-1}, one stream and one buffer per member.
class FakeNcclTest : public testing::Test {
 public:
  // The backend choice has to be in the environment before nccl_api() is asked for a table. The
  // call list is process-wide, so it is cleared to keep earlier tests out of this one's counts.
  void SetUp() override {
    setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
    absl::StatusOr<const NcclApi*> api = nccl_api();
    ASSERT_TRUE(api.ok()) << api.status();
    api_ = *api;
    fake_nccl::clear_calls();
  }
  // Streams and allocations are released with their own device current, mirroring make_clique.
  // Tests that never build a clique leave comms_ empty and skip the loop.
  void TearDown() override {
    for (size_t i = 0; i < comms_.size(); ++i) {
      EXPECT_EQ(api_->comm_destroy(comms_[i]), kNcclSuccess);
      ASSERT_TRUE(set_device(static_cast<int>(i)).ok());
      EXPECT_TRUE(stream_destroy(streams_[i]).ok());
      EXPECT_TRUE(free(buffers_[i]).ok());
    }
  }

  // Needs n simulated devices. The ASSERTs return from this helper only, so the calling test
  // carries on after a failure here.
  void make_clique(int n, size_t bytes) {
    std::vector<int> devices;
    for (int i = 0; i < n; ++i) devices.push_back(i);
    comms_.resize(n);
    ASSERT_EQ(api_->comm_init_all(comms_.data(), n, devices.data()), kNcclSuccess);
    for (int i = 0; i < n; ++i) {
      // The stream and the allocation belong to the current device, so this must come first; a
      // buffer on another device would be refused for rank i.
      ASSERT_TRUE(set_device(i).ok());
      cudaStream_t s = nullptr;
      ASSERT_TRUE(stream_create_with_flags(&s, cudaStreamNonBlocking).ok());
      streams_.push_back(s);
      void* p = nullptr;
      ASSERT_TRUE(malloc(&p, bytes).ok());
      // Simulated device memory can be written directly by the host. The zeros let tests recognise
      // bytes that no copy reached.
      std::memset(p, 0, bytes);
      buffers_.push_back(static_cast<char*>(p));
    }
  }
  void sync_all() {
    for (cudaStream_t s : streams_) ASSERT_TRUE(stream_synchronize(s).ok());
  }
  // Reads the buffer as it is now, without waiting, so call sync_all first. The explicit length
  // keeps zero bytes in the result.
  std::string bytes_of(int i, size_t n) { return std::string(buffers_[i], n); }

  const NcclApi* api_ = nullptr;
  std::vector<ncclComm_t> comms_;
  std::vector<cudaStream_t> streams_;
  std::vector<char*> buffers_;
};

TEST_F(FakeNcclTest, BroadcastInAGroupCopiesTheRootToEveryRank) {
  make_clique(3, 64);
  std::memcpy(buffers_[1], "root bytes!", 11);
  // Nested groups run at the outermost end.
  ASSERT_EQ(api_->group_start(), kNcclSuccess);
  ASSERT_EQ(api_->group_start(), kNcclSuccess);
  for (int r = 0; r < 3; ++r) {
    // Every rank names the root's buffer as its send buffer, though for ranks 0 and 2 it lies on
    // another device; only the receive side has to be their own. The data lands at offset 16, so
    // bytes 16 to 26 are the ones checked.
    ASSERT_EQ(api_->broadcast(buffers_[1], buffers_[r] + 16, 11, kNcclUint8, 1, comms_[r],
                              streams_[r]),
              kNcclSuccess);
  }
  ASSERT_EQ(api_->group_end(), kNcclSuccess);
  sync_all();
  EXPECT_EQ(bytes_of(0, 27).substr(16), std::string(11, '\0'));  // the outer group is open
  ASSERT_EQ(api_->group_end(), kNcclSuccess);
  sync_all();
  for (int r = 0; r < 3; ++r) EXPECT_EQ(bytes_of(r, 27).substr(16), "root bytes!") << r;
}

// Receives of 1 MiB or more are copied in slices at once, as stream copies are: each lands whole
// at its offset, the bytes around it untouched (the root broadcasts in place).
TEST_F(FakeNcclTest, LargeBroadcastsLandWholeOnEveryRank) {
  constexpr size_t kBuffer = 4 << 20;
  make_clique(3, kBuffer);
  // The sizes lie on both sides of the 1 MiB slicing threshold: 1048575 bytes stays just below it,
  // and 3145735 is above it and no multiple of 1 MiB, leaving an uneven remainder.
  for (size_t n : {(size_t{1} << 20) - 1, (size_t{3} << 20) + 7}) {
    SCOPED_TRACE(n);
    std::string sent(n, '\0');
    // The payload varies with position, so it can expose a slice copied to the wrong offset, which
    // a constant fill would hide.
    for (size_t i = 0; i < n; ++i) sent[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Refilled for each size, because the previous round's payload would otherwise spoil the guard
    // bytes around the new one.
    for (int r = 0; r < 3; ++r) std::memset(buffers_[r], 0x5a, kBuffer);
    std::memcpy(buffers_[0], sent.data(), n);
    ASSERT_EQ(api_->group_start(), kNcclSuccess);
    for (int r = 0; r < 3; ++r) {
      // The other ranks receive at an odd offset, with three guard bytes in front and the rest of
      // the buffer as guard behind.
      char* recv = r == 0 ? buffers_[0] : buffers_[r] + 3;
      ASSERT_EQ(api_->broadcast(buffers_[0], recv, n, kNcclUint8, 0, comms_[r], streams_[r]),
                kNcclSuccess);
    }
    ASSERT_EQ(api_->group_end(), kNcclSuccess);
    sync_all();
    // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of payload.
    EXPECT_TRUE(bytes_of(0, n) == sent);
    for (int r = 1; r < 3; ++r) {
      EXPECT_EQ(bytes_of(r, 3), std::string(3, 0x5a)) << r;
      EXPECT_TRUE(bytes_of(r, n + 3).substr(3) == sent) << r;
      // For n = 1048575 the guard tail is 4194304 - 1048575 - 3 = 3145726 bytes.
      EXPECT_EQ(bytes_of(r, kBuffer).substr(n + 3), std::string(kBuffer - n - 3, 0x5a)) << r;
    }
  }
}

TEST_F(FakeNcclTest, SendsPairWithReceivesInPostingOrder) {
  make_clique(2, 64);
  std::memcpy(buffers_[0], "firstsecond", 11);
  ASSERT_EQ(api_->group_start(), kNcclSuccess);
  ASSERT_EQ(api_->send(buffers_[0], 5, kNcclUint8, 1, comms_[0], streams_[0]), kNcclSuccess);
  ASSERT_EQ(api_->send(buffers_[0] + 5, 6, kNcclUint8, 1, comms_[0], streams_[0]), kNcclSuccess);
  // The first receive takes the higher offset, so pairing by address instead of posting order
  // would be caught. The lengths 5 and 6 differ too, so a swapped pairing would also break the
  // equal-count rule.
  ASSERT_EQ(api_->recv(buffers_[1] + 40, 5, kNcclUint8, 0, comms_[1], streams_[1]), kNcclSuccess);
  ASSERT_EQ(api_->recv(buffers_[1] + 20, 6, kNcclUint8, 0, comms_[1], streams_[1]), kNcclSuccess);
  ASSERT_EQ(api_->group_end(), kNcclSuccess);
  sync_all();
  EXPECT_EQ(std::string(buffers_[1] + 40, 5), "first");
  EXPECT_EQ(std::string(buffers_[1] + 20, 6), "second");
}

// A group that does not pair up fails at its end and moves nothing.
TEST_F(FakeNcclTest, GroupsThatDoNotMatchFailBeforeAnyByteMoves) {
  make_clique(2, 64);
  std::memcpy(buffers_[0], "payload", 7);
  struct Case {
    const char* name;
    void (*issue)(FakeNcclTest&);
  };
  const Case cases[] = {
      {"count_mismatch",
       [](FakeNcclTest& t) {
         // Results are ignored here because each call is valid alone; the 7 against 6 bytes only
         // shows once group_end matches the two.
         t.api_->send(t.buffers_[0], 7, kNcclUint8, 1, t.comms_[0], t.streams_[0]);
         t.api_->recv(t.buffers_[1], 6, kNcclUint8, 0, t.comms_[1], t.streams_[1]);
       }},
      {"unmatched_send",
       [](FakeNcclTest& t) {
         t.api_->send(t.buffers_[0], 7, kNcclUint8, 1, t.comms_[0], t.streams_[0]);
       }},
      {"broadcast_of_one_rank",
       [](FakeNcclTest& t) {
         t.api_->broadcast(t.buffers_[0], t.buffers_[0], 7, kNcclUint8, 0, t.comms_[0],
                           t.streams_[0]);
       }},
      {"shared_stream",
       [](FakeNcclTest& t) {
         // Peers and counts agree, so the one broken rule is that both ranks use streams_[0].
         t.api_->send(t.buffers_[0], 7, kNcclUint8, 1, t.comms_[0], t.streams_[0]);
         t.api_->recv(t.buffers_[1], 7, kNcclUint8, 0, t.comms_[1], t.streams_[0]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(api_->group_start(), kNcclSuccess);
    c.issue(*this);
    EXPECT_EQ(api_->group_end(), kNcclInvalidUsage);
    sync_all();
    // Rank 1's buffer stays zero from make_clique through all the cases, so a byte moved by an
    // earlier case would show here too.
    EXPECT_EQ(bytes_of(1, 7), std::string(7, '\0'));
  }
  // The failed groups left nothing open on this thread.
  EXPECT_EQ(api_->group_end(), kNcclInvalidUsage);
}

TEST_F(FakeNcclTest, BuffersOutsideTheirDevicesAllocationAreRefused) {
  make_clique(2, 64);
  char host[8] = {};
  struct Case {
    const char* name;
    const void* buffer;
    size_t count;
    int rank;
  };
  // With 64-byte buffers, offset 60 plus 8 ends at 68. The second buffer is a valid allocation,
  // but on device 1 while rank 0 lives on device 0.
  const Case cases[] = {
      {"past_the_end", buffers_[0] + 60, 8, 0},
      {"other_device", buffers_[1], 8, 0},
      {"host_memory", host, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(api_->group_start(), kNcclSuccess);
    EXPECT_EQ(api_->send(c.buffer, c.count, kNcclUint8, 1, comms_[c.rank], streams_[c.rank]),
              kNcclInvalidArgument);
    // The failed call fails its group's end too.
    EXPECT_EQ(api_->group_end(), kNcclInvalidArgument);
  }
  // Sent outside a group, this would also fail as an unmatched send with kNcclInvalidUsage; the
  // result shows that the type is checked first.
  EXPECT_EQ(api_->send(buffers_[0], 8, 0 /* not bytes */, 1, comms_[0], streams_[0]),
            kNcclInvalidArgument);
}

TEST_F(FakeNcclTest, CliquesNeedDistinctDevicesAndInjectedFailuresAreReturned) {
  // The live count is process-wide, so the test compares against a starting value instead of zero.
  const size_t before = fake_nccl::live_comm_count();
  ncclComm_t comms[2] = {};
  const int same[2] = {1, 1};
  EXPECT_EQ(api_->comm_init_all(comms, 2, same), kNcclInvalidUsage);
  const int valid[2] = {0, 1};
  fake_nccl::fail_next("ncclCommInitAll", kNcclSystemError);
  EXPECT_EQ(api_->comm_init_all(comms, 2, valid), kNcclSystemError);
  EXPECT_EQ(fake_nccl::live_comm_count(), before);
  // rfind with position 0 is a prefix test, leaving the rest of the text free.
  EXPECT_EQ(nccl_error_text(*api_, kNcclSystemError).rfind("unhandled system error", 0), 0u);

  make_clique(2, 64);
  EXPECT_EQ(fake_nccl::live_comm_count(), before + 2);
  std::vector<std::string> ops;
  for (const fake_nccl::Call& c : fake_nccl::calls()) ops.push_back(c.op);
  // Refused and injected failures are recorded like successes: the duplicate devices, the injected
  // error and make_clique's call make three.
  EXPECT_EQ(ops, (std::vector<std::string>{"ncclCommInitAll", "ncclCommInitAll", "ncclCommInitAll"}));
}

TEST(NcclLibraryTest, LoadsEveryEntryOrSaysWhatIsMissing) {
  // The first name cannot be opened, so success shows that the loader moves on to the next
  // candidate.
  NcclLibrary stub({"libmarrowgate-no-such-nccl.so", MG_NCCL_STUB});
  absl::StatusOr<const NcclApi*> api = stub.api();
  ASSERT_TRUE(api.ok()) << api.status();
  ncclComm_t comms[2] = {};
  const int devices[2] = {0, 1};
  EXPECT_EQ((*api)->comm_init_all(comms, 2, devices), 77);  // the stub's answer
  EXPECT_EQ(nccl_error_text(**api, 77), "stub nccl result");

  // A library that opens but lacks an entry gives a different code from one that cannot be opened,
  // and the message names the entry.
  NcclLibrary partial({MG_NCCL_STUB_PARTIAL});
  EXPECT_EQ(partial.api().status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_NE(partial.api().status().message().find("ncclRecv"), std::string::npos);

  NcclLibrary missing({"libmarrowgate-no-such-nccl.so"});
  EXPECT_EQ(missing.api().status().code(), absl::StatusCode::kUnavailable);
}

}  // namespace
}  // namespace marrowgate::cuda
